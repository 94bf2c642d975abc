// A batch's entries of both streams merged into the order they were sent.
#include "rowkeeper/loop/sent_order.hpp"
#include "rowkeeper/rows/json_decode.hpp"
#include "rowkeeper/stream_ids.hpp"

#include <cstdint>
#include <utility>

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

nb::object carried_key(const ReplyEntry &e) { return entry_key(e.stream, nb::object(e.entry[0])); }

// Whether a stream entry is the trainer's skill boundary (its data read as
// process_message reads it); anything unreadable is not.
bool is_skill_boundary(const ReplyEntry &e) {
    try {
        static PyObject *data_key = PyBytes_FromString("data");
        nb::object text = lookup(nb::object(e.entry[1]), data_key);
        nb::object data = json_loads_utf8(text.is_valid() ? text : nb::object(nb::str("{}")));
        if (!PyDict_Check(data.ptr())) return false;
        nb::object type = get_or_none(data, K("type"));
        return PyUnicode_Check(type.ptr()) &&
               PyUnicode_CompareWithASCIIString(type.ptr(), "skill_training_started") == 0;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// One stream's entries of a batch: their places among the batch's entries,
// in stream order.
struct StreamRun {
    nb::object text;
    bool input = false;
    std::vector<size_t> at;
    size_t delivered = 0;  // of them, from the reply (the held-back ones come first)
    size_t next = 0;       // the next to merge
};

// A reply lists each stream's entries in turn, but what a trainer sends on
// both streams (a skill's last steps, its training result, then the next
// skill's boundary and steps) must be handled in the order the server took
// it in.  The streams' entries are merged by the time in their ids, each
// stream's kept in its order.  Within one millisecond the ids cannot order
// two streams: a training result there comes after the input stream's steps
// and before a skill boundary (it closes the cycle of those steps, and that
// skill).
//
// A stream that filled the read's count may have older entries still
// unread: the entries merged after its last one are held back
// (`_carried_entries`, held as the processor's so that no claim takes them)
// and handled with a later batch, once that stream has been read past them
// or to its end.  A reply that is not well formed, or an id that is no
// stream id, keeps the reply's order (after the entries held back).
}  // namespace

ReplyEntries in_sent_order(nb::handle self, nb::handle items, long count) {
    ReplyEntries out;
    out.entries.reserve(32);
    nb::object carried = self.attr(K("_carried_entries"));
    const size_t held_back = (size_t) length(carried);
    if (held_back > 0) {
        nb::object held = self.attr(K("_held_entries"));
        for (nb::handle c : carried) {
            ReplyEntry e{nb::object(c[0]), nb::object(c[1])};
            if (PySet_Discard(held.ptr(), carried_key(e).ptr()) < 0) throw nb::python_error();
            out.entries.push_back(std::move(e));
        }
        self.attr(K("_carried_entries")) = nb::list();
    }
    // Whether more than one stream's entries are in the batch: only then is
    // there anything to merge.
    bool several = held_back > 0;
    nb::handle first_stream;
    if (!items.is_none()) {
        for (nb::handle item : items) {
            if (!is_pair(item)) {
                out.malformed = "malformed stream reply item: %R", out.bad = nb::borrow(item);
                return out;
            }
            nb::object stream = item[0];
            bool first = true;
            for (nb::handle entry : nb::object(item[1])) {
                if (!is_pair(entry)) {
                    out.malformed = "malformed stream entry: %R", out.bad = nb::borrow(entry);
                    return out;
                }
                if (first) {
                    first = false;
                    if (!first_stream.is_valid()) first_stream = stream;
                    else if (!stream.is(first_stream)) several = true;
                }
                out.entries.push_back(ReplyEntry{stream, nb::borrow(entry)});
                ++out.delivered;
            }
        }
    }
    if (!several) return out;
    std::vector<StreamRun> runs;
    nb::object input_topic = self.attr(K("input_topic"));
    nb::handle last_stream;
    size_t last_run = 0;
    for (size_t i = 0; i < out.entries.size(); ++i) {
        ReplyEntry &e = out.entries[i];
        unsigned long long seq;
        if (!parse_stream_id(nb::object(e.entry[0]), e.ms, seq)) return out;
        if (!e.stream.is(last_stream)) {
            nb::object text = stream_text(e.stream);
            last_run = runs.size();
            for (size_t r = 0; r < runs.size(); ++r)
                if (runs[r].text.equal(text)) last_run = r;
            if (last_run == runs.size()) runs.push_back(StreamRun{text, text.equal(input_topic)});
            last_stream = e.stream;
        }
        runs[last_run].at.push_back(i);
        if (i >= held_back) ++runs[last_run].delivered;
    }
    if (runs.size() < 2) return out;
    // The earliest head first; on a tie of the input stream with another, a
    // skill boundary there waits for the other.
    auto head = [&](const StreamRun &r) -> const ReplyEntry & { return out.entries[r.at[r.next]]; };
    auto first_of = [&](StreamRun *p, StreamRun *q) {
        const ReplyEntry &a = head(*p), &b = head(*q);
        if (a.ms != b.ms) return b.ms < a.ms ? q : p;
        if (p->input == q->input) return p;
        StreamRun *input = p->input ? p : q, *other = p->input ? q : p;
        return is_skill_boundary(head(*input)) ? other : input;
    };
    std::vector<ReplyEntry> merged;
    merged.reserve(out.entries.size());
    // Where the first stream that filled the count ends in the merge.
    size_t horizon = SIZE_MAX;
    for (;;) {
        StreamRun *pick = nullptr;
        for (StreamRun &r : runs)
            if (r.next < r.at.size()) pick = pick ? first_of(pick, &r) : &r;
        if (!pick) break;
        merged.push_back(std::move(out.entries[pick->at[pick->next++]]));
        if (count > 0 && horizon == SIZE_MAX && pick->next == pick->at.size() && (long) pick->delivered >= count)
            horizon = merged.size();
    }
    if (horizon < merged.size()) {
        nb::object held = self.attr(K("_held_entries"));
        nb::list kept;
        for (size_t i = horizon; i < merged.size(); ++i) {
            kept.append(nb::make_tuple(merged[i].stream, merged[i].entry));
            if (PySet_Add(held.ptr(), carried_key(merged[i]).ptr()) < 0) throw nb::python_error();
        }
        self.attr(K("_carried_entries")) = kept;
        merged.resize(horizon);
    }
    out.entries = std::move(merged);
    return out;
}

}  // namespace rowkeeper
