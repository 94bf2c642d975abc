// The order in which a batch read from both streams is handled.
#pragma once

#include "rowkeeper/rowkeeper.hpp"

#include <vector>

namespace rowkeeper {

struct ReplyEntry {
    nb::object stream, entry;
    unsigned long long ms = 0;
};

// A batch's entries in the order they are handled, and what stops it early:
// a malformed item or entry is reported once the entries before it are
// handled.
struct ReplyEntries {
    std::vector<ReplyEntry> entries;
    long delivered = 0;  // the reply's own entries
    const char *malformed = nullptr;
    nb::object bad;
};

// The entries of a read's reply `items` (with those held back from earlier
// batches) in the order the server took them in; `count` is the read's count
// (0: nothing was read).
ReplyEntries in_sent_order(nb::handle self, nb::handle items, long count);

}  // namespace rowkeeper
