// A batch's entries of both streams merged into the order they were sent.
#include "rowkeeper/loop/sent_order.hpp"
#include "rowkeeper/rows/json_decode.hpp"
#include "rowkeeper/stream_ids.hpp"

#include <cstdint>
#include <utility>

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

nb::object carried_key(nb::handle stream, nb::handle entry) { return entry_key(stream, nb::object(entry[0])); }

// Whether a stream entry is the trainer's skill boundary (its data read as
// process_message reads it); anything unreadable is not.
bool is_skill_boundary(nb::handle entry) {
    try {
        static PyObject *data_key = PyBytes_FromString("data");
        nb::object text = lookup(nb::object(entry[1]), data_key);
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

// A source of the merge: one stream's entries of the reply (their places
// among the reply's entries, in stream order), or the entries held back
// from earlier batches (`_carried_entries`, already in sent order; each
// held as (stream, entry, ms of its id), so that its id is read once).
struct Source {
    bool carried = false;
    nb::object text;  // a reply run's stream
    std::vector<size_t> at;
    size_t next = 0, size = 0;  // the next to merge, of `size`
    bool filled = false;        // a reply run that filled the read's count
    // The next entry's: the time in its id, and whether its stream is the input stream.
    unsigned long long ms = 0;
    bool input = false;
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
// or to its end.  Until then the next reads ask only for the streams that
// hold nothing back (streams_to_read), so what is held back stays within one
// read's count, and each entry held back is merged once: a batch that does
// not reach the first of them leaves them as they are.  A reply that is not
// well formed, or an id that is no stream id, keeps the reply's order (after
// the entries held back).
class Merge {
public:
    Merge(nb::handle self, std::vector<ReplyEntry> &reply, long count)
        : reply_(reply),
          carried_(self.attr(K("_carried_entries"))),
          held_(self.attr(K("_held_entries"))),
          input_topic_(self.attr(K("input_topic"))) {
        if (!PyList_Check(carried_.ptr())) {
            carried_ = nb::steal(PySequence_List(carried_.ptr()));
            if (!carried_.is_valid()) throw nb::python_error();
            self.attr(K("_carried_entries")) = carried_;
        }
        const size_t held_back = (size_t) PyList_GET_SIZE(carried_.ptr());
        if (held_back > 0) {
            sources_.push_back(Source{true});
            sources_.back().size = held_back;
            refresh(sources_.back());
        }
        nb::handle last_stream;
        size_t last = 0;
        for (size_t i = 0; i < reply_.size(); ++i) {
            const ReplyEntry &e = reply_[i];
            if (!e.stream.is(last_stream)) {
                nb::object text = stream_text(e.stream);
                last = sources_.size();
                for (size_t r = 0; r < sources_.size(); ++r)
                    if (!sources_[r].carried && sources_[r].text.equal(text)) last = r;
                if (last == sources_.size()) {
                    sources_.push_back(Source{false, text});
                    sources_.back().input = text.equal(input_topic_);
                }
                last_stream = e.stream;
            }
            sources_[last].at.push_back(i);
        }
        for (Source &s : sources_) {
            if (s.carried) continue;
            s.size = s.at.size();
            s.filled = count > 0 && (long) s.size >= count;
            s.ms = reply_[s.at[0]].ms;
        }
    }

    // The batch's entries in sent order, up to what is held back; what is
    // held back is left in `_carried_entries`.
    std::vector<ReplyEntry> run(nb::handle self) {
        std::vector<ReplyEntry> merged;
        merged.reserve(reply_.size() + 8);
        nb::list kept;  // entries held back anew, in sent order
        bool past = false;  // past the end of a stream that filled the count
        for (;;) {
            Source *pick = nullptr;
            bool replied = false;
            for (Source &s : sources_) {
                if (s.next >= s.size) continue;
                pick = pick ? first_of(pick, &s) : &s;
                replied = replied || !s.carried;
            }
            // What was held back before and is not reached stays as it is.
            if (!pick || (past && !replied)) break;
            if (pick->carried) {
                nb::object item = nb::borrow(PyList_GET_ITEM(carried_.ptr(), (Py_ssize_t) pick->next));
                const unsigned long long ms = pick->ms;
                ++pick->next;
                refresh(*pick);
                if (past) {
                    kept.append(item);
                    continue;
                }
                nb::object stream = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
                nb::object entry = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
                if (PySet_Discard(held_.ptr(), carried_key(stream, entry).ptr()) < 0) throw nb::python_error();
                merged.push_back(ReplyEntry{std::move(stream), std::move(entry), ms});
                continue;
            }
            ReplyEntry &e = reply_[pick->at[pick->next++]];
            if (pick->next < pick->size) pick->ms = reply_[pick->at[pick->next]].ms;
            if (past) {
                nb::object ms = nb::steal(PyLong_FromUnsignedLongLong(e.ms));
                if (!ms.is_valid()) throw nb::python_error();
                if (PySet_Add(held_.ptr(), carried_key(e.stream, e.entry).ptr()) < 0) throw nb::python_error();
                kept.append(nb::make_tuple(e.stream, e.entry, ms));
                continue;
            }
            merged.push_back(std::move(e));
            if (pick->filled && pick->next == pick->size) past = true;
        }
        const Py_ssize_t taken = sources_.empty() || !sources_[0].carried ? 0 : (Py_ssize_t) sources_[0].next;
        if (kept.size() == 0) {
            if (taken > 0 && PyList_SetSlice(carried_.ptr(), 0, taken, nullptr) < 0) throw nb::python_error();
        } else {
            const Py_ssize_t n = PyList_GET_SIZE(carried_.ptr()), k = PyList_GET_SIZE(kept.ptr());
            nb::object rest = nb::steal(PyList_GetSlice(carried_.ptr(), taken, n));
            if (!rest.is_valid() || PyList_SetSlice(kept.ptr(), k, k, rest.ptr()) < 0) throw nb::python_error();
            self.attr(K("_carried_entries")) = kept;
        }
        return merged;
    }

private:
    // The next held-back entry's time and stream.
    void refresh(Source &s) {
        if (s.next >= s.size) return;
        PyObject *item = PyList_GET_ITEM(carried_.ptr(), (Py_ssize_t) s.next);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3)
            orv::raise(PyExc_RuntimeError, "malformed held-back entry: %R", item);
        s.ms = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(item, 2));
        if (s.ms == (unsigned long long) -1 && PyErr_Occurred()) throw nb::python_error();
        s.input = stream_text(PyTuple_GET_ITEM(item, 0)).equal(input_topic_);
    }

    nb::handle head_entry(const Source &s) const {
        if (s.carried) return PyTuple_GET_ITEM(PyList_GET_ITEM(carried_.ptr(), (Py_ssize_t) s.next), 1);
        return reply_[s.at[s.next]].entry;
    }

    // The earliest head first; on a tie of the input stream with another, a
    // skill boundary there waits for the other.  Among the entries of one
    // stream, those held back come first.
    Source *first_of(Source *p, Source *q) const {
        if (p->ms != q->ms) return q->ms < p->ms ? q : p;
        if (p->input == q->input) return p;
        Source *input = p->input ? p : q, *other = p->input ? q : p;
        return is_skill_boundary(head_entry(*input)) ? other : input;
    }

    std::vector<ReplyEntry> &reply_;
    nb::object carried_, held_, input_topic_;
    std::vector<Source> sources_;
};

// Every entry held back goes before the reply's (in the reply's order).
void release_all(nb::handle self, std::vector<ReplyEntry> &out) {
    nb::object carried = self.attr(K("_carried_entries"));
    if (length(carried) == 0) return;
    nb::object held = self.attr(K("_held_entries"));
    for (nb::handle c : carried) {
        nb::object stream = c[0], entry = c[1];
        if (PySet_Discard(held.ptr(), carried_key(stream, entry).ptr()) < 0) throw nb::python_error();
        out.push_back(ReplyEntry{std::move(stream), std::move(entry)});
    }
    self.attr(K("_carried_entries")) = nb::list();
}

}  // namespace

ReplyEntries in_sent_order(nb::handle self, nb::handle items, long count) {
    ReplyEntries out;
    std::vector<ReplyEntry> reply;
    reply.reserve(32);
    // Whether more than one stream's entries are in the batch, counting
    // those held back: only then is there anything to merge.
    bool several = length(self.attr(K("_carried_entries"))) > 0;
    nb::handle first_stream;
    if (!items.is_none()) {
        for (nb::handle item : items) {
            if (!is_pair(item)) {
                out.malformed = "malformed stream reply item: %R", out.bad = nb::borrow(item);
                break;
            }
            nb::object stream = item[0];
            bool first = true;
            for (nb::handle entry : nb::object(item[1])) {
                if (!is_pair(entry)) {
                    out.malformed = "malformed stream entry: %R", out.bad = nb::borrow(entry);
                    break;
                }
                if (first) {
                    first = false;
                    if (!first_stream.is_valid()) first_stream = stream;
                    else if (!stream.is(first_stream)) several = true;
                }
                reply.push_back(ReplyEntry{stream, nb::borrow(entry)});
            }
            if (out.malformed) break;
        }
    }
    out.delivered = (long) reply.size();
    if (!several) {
        out.entries = std::move(reply);
        return out;
    }
    bool ordered = !out.malformed;
    for (size_t i = 0; ordered && i < reply.size(); ++i) {
        unsigned long long seq;
        ordered = parse_stream_id(nb::object(reply[i].entry[0]), reply[i].ms, seq);
    }
    if (!ordered) {
        release_all(self, out.entries);
        for (ReplyEntry &e : reply) out.entries.push_back(std::move(e));
        return out;
    }
    Merge merge(self, reply, count);
    out.entries = merge.run(self);
    return out;
}

nb::dict streams_to_read(nb::handle self) {
    nb::list topics = read_topics(self);
    nb::dict streams;
    nb::object carried = self.attr(K("_carried_entries"));
    if (length(carried) == 0) {
        for (nb::handle topic : topics) streams[topic] = ">";
        return streams;
    }
    const size_t n = topics.size();
    std::vector<nb::object> texts;
    for (nb::handle topic : topics) texts.push_back(stream_text(topic));
    std::vector<char> waits(n, 0);
    size_t waiting = 0;
    for (nb::handle item : carried) {
        nb::object text = stream_text(nb::object(item[0]));
        for (size_t i = 0; i < n; ++i)
            if (!waits[i] && texts[i].equal(text)) waits[i] = 1, ++waiting;
        if (waiting == n) break;
    }
    for (size_t i = 0; i < n; ++i)
        if (!waits[i] || waiting == n) streams[topics[i]] = ">";
    return streams;
}

}  // namespace rowkeeper
