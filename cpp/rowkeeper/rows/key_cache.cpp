// The decoder's string cache and key order, one of each for the process.
#include "rowkeeper/rows/key_cache.hpp"

namespace rowkeeper {

// Shared by every processor on purpose: bounded tables of immutable str whose contents never change a result.
KeyCache g_key_cache;
KeyOrder g_key_order;

}  // namespace rowkeeper
