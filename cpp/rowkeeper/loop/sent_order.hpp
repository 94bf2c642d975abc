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
// batches that are due) in the order the server took them in; `count` is the
// read's count (0: nothing was read).  What is newer than a stream's unread
// entries is held back in `_carried_entries`.
ReplyEntries in_sent_order(nb::handle self, nb::handle items, long count);

// The streams the next group read asks for: those with entries held back
// are left out until those are handled (see in_sent_order).
nb::dict streams_to_read(nb::handle self);

// Handles a batch put in sent order (in_sent_order) and returns how many
// entries its reply delivered; `read_started` as for handle_batch.  The loop
// and the shutdown's final read order a batch before they start the next
// read, so that the next read knows what is held back.
Coro handle_entries(nb::object self, ReplyEntries batch, bool read_started);

}  // namespace rowkeeper
