// Who holds which entry of the group: the take-over of pending entries (at
// start and in the loop's periodic round), and the check, before writing,
// of which entries are still this consumer's.
#include "rowkeeper/rowkeeper.hpp"
#include "rowkeeper/stream_ids.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace rowkeeper {

#define K(name) ORV_STR(name)

// Claim requests per stream in one periodic round (100 entries each).
constexpr long kClaimCallsPerRound = 10;

// A name as the server sends it back: bytes (text is encoded as UTF-8).
static nb::object as_bytes(nb::handle v) {
    if (PyBytes_Check(v.ptr())) return nb::borrow(v);
    nb::object text = PyUnicode_Check(v.ptr()) ? nb::borrow(v) : nb::str(v);
    PyObject *b = PyUnicode_AsUTF8String(text.ptr());
    if (!b) throw nb::python_error();
    return nb::steal(b);
}

static bool set_has(nb::handle set, nb::handle key) {
    int r = PySet_Contains(set.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

static long long as_long_long(nb::handle v, long long fallback) {
    if (v.is_none()) return fallback;
    long long r = PyLong_AsLongLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// Acknowledges the entries `keys` of `topic` that a published table file of
// the output folder already holds (written before their acknowledgement was
// lost, or before the group delivered them again); returns their keys.
// `what` says how they came, in the log line.
static Coro acknowledge_published(nb::object self, nb::object topic, nb::list keys, const char *what) {
    nb::object written = nb::steal(PySet_New(nullptr));
    if (!written.is_valid()) throw nb::python_error();
    if (keys.size() == 0) co_return written;
    nb::object published = published_among(self, keys);
    nb::list ids, rest;
    for (nb::handle key : keys) {
        if (!set_has(published, key)) {
            rest.append(key);
            continue;
        }
        if (PySet_Add(written.ptr(), key.ptr()) < 0) throw nb::python_error();
        ids.append(nb::handle(PyTuple_GET_ITEM(key.ptr(), 1)));
    }
    // Those a part of another historian's folder holds, as the group was told.
    Coro elsewhere = parts_published_elsewhere(self, rest, what);
    nb::object in_parts = co_await std::move(elsewhere);
    if (_PySet_Update(written.ptr(), in_parts.ptr()) < 0) throw nb::python_error();
    if (ids.size() == 0) co_return written;
    // Only under a name still this process's (see name_held): otherwise
    // they are left pending (and not written again here).
    if (!name_held(self)) {
        Coro confirm = confirm_consumer_name(self);
        nb::object held = co_await std::move(confirm);
        if (!orv::truthy(held)) co_return written;
    }
    nb::object args = nb::steal(PyList_AsTuple(ids.ptr()));
    if (!args.is_valid()) throw nb::python_error();
    nb::object aw = self.attr(K("redis_client")).attr(K("xack"))(topic, self.attr(K("consumer_group")), *args);
    co_await std::move(aw);
    orv::raise_if_cancelling();
    note_acknowledged(self, stream_text(topic), ids);
    logger.info("[Rowkeep] %d entries %s on '%s' are in tables written before; acknowledged them",
                (Py_ssize_t) ids.size(), nb::str(what), topic);
    Coro floor = record_floor(self);
    co_await std::move(floor);
    co_return written;
}

// Handles claimed entries like new ones, in their order; the buffer is
// drained whenever it reaches its bound, so a long backlog is written
// instead of dropped.  Entries a published table already holds are
// acknowledged instead.  Returns how many were handled.
static Coro handle_claimed(nb::object self, nb::object topic, nb::object claimed) {
    nb::object entries = nb::steal(PySequence_List(claimed.ptr()));
    if (!entries.is_valid()) throw nb::python_error();
    nb::list fresh;
    for (nb::handle entry : entries) {
        if (!is_pair(entry) || nb::object(entry[1]).is_none()) continue;  // deleted from the stream meanwhile
        nb::object key = entry_key(topic, nb::object(entry[0]));
        if (!is_held(self, key)) fresh.append(key);
    }
    Coro known = acknowledge_published(self, topic, fresh, "taken over");
    nb::object written = co_await std::move(known);
    long taken = 0;
    for (nb::handle entry : entries) {
        // The rest is the name's holder's once the name is lost.
        if (name_lost(self)) break;
        if (!is_pair(entry)) continue;
        nb::object fields = entry[1];
        if (fields.is_none()) continue;  // deleted from the stream meanwhile
        nb::object id = entry[0];
        nb::object key = entry_key(topic, id);
        if (is_held(self, key) || set_has(written, key)) continue;
        ++taken;
        // Its former holder may still hold it: its part keeps its record.
        if (PySet_Add(nb::object(self.attr(K("_taken_over_entries"))).ptr(), key.ptr()) < 0)
            throw nb::python_error();
        Py_ssize_t limit = nb::cast<Py_ssize_t>(self.attr(K("MAX_PENDING_ROWS")));
        if (length(self.attr(K("_pending_rows"))) >= limit) {
            nb::object drain = self.attr(K("_drain_pending"))();
            co_await std::move(drain);
            orv::raise_if_cancelling();
        }
        nb::object handle = self.attr(K("_handle_entry"))(topic, id, fields);
        co_await std::move(handle);
        orv::raise_if_cancelling();
        // One no row holds (acknowledged as handled) is done with.
        if (!is_held(self, key) && PySet_Discard(nb::object(self.attr(K("_taken_over_entries"))).ptr(), key.ptr()) < 0)
            throw nb::python_error();
    }
    co_return nb::int_(taken);
}

// Claims the entries of `consumer` pending on `topic` for at least
// `min_idle_ms` and handles each like a new one, in stream order, skipping
// the entries this process holds.  `max_calls` bounds the list requests (0:
// to the end of the list); the scan then goes on from where it stopped at
// the next call.  Returns how many entries were handled.
static Coro claim_from(nb::object self, nb::object topic, nb::object consumer, long long min_idle_ms,
                       long max_calls) {
    constexpr long kPage = 100;
    nb::object client = self.attr(K("redis_client"));
    nb::object group = self.attr(K("consumer_group")), me = self.attr(K("consumer_name"));
    nb::object cursors = self.attr(K("_claim_cursors"));
    nb::object where = nb::make_tuple(stream_text(topic), consumer);
    nb::object start = nb::str("-");
    if (max_calls > 0) {
        nb::object saved = lookup(cursors, where);
        if (saved.is_valid()) start = saved;
    }
    nb::object idle_arg = min_idle_ms > 0 ? nb::object(nb::int_(min_idle_ms)) : nb::none();
    long taken = 0, calls = 0;
    // A reader that lost the group's role takes nothing more.
    while (!reader_role_lost(self)) {
        nb::object aw = client.attr(K("xpending_range"))(topic, group, start, "+", kPage,
                                                          nb::arg("consumername") = consumer,
                                                          nb::arg("idle") = idle_arg);
        nb::object reply = co_await std::move(aw);
        orv::raise_if_cancelling();
        ++calls;
        nb::object page = nb::steal(PySequence_List(reply.ptr()));
        if (!page.is_valid()) throw nb::python_error();
        Py_ssize_t n = PyList_GET_SIZE(page.ptr());
        nb::list ids;
        long long least_idle = -1;
        for (nb::handle e : page) {
            nb::object id = get_or_none(e, K("message_id"));
            if (id.is_none() || is_held(self, entry_key(topic, id))) continue;
            ids.append(id);
            long long idle = as_long_long(get_or_none(e, K("time_since_delivered")), 0);
            if (least_idle < 0 || idle < least_idle) least_idle = idle;
        }
        if (n > 0) {
            nb::object last = get_or_none(nb::handle(PyList_GET_ITEM(page.ptr(), n - 1)), K("message_id"));
            if (!last.is_none()) start = nb::str("(") + nb::str(decoded(last));
        }
        if (ids.size() > 0) {
            note_delivered(self, topic, nb::handle(PyList_GET_ITEM(ids.ptr(), ids.size() - 1)));
            // At least as idle as the list showed them: an entry another
            // processor claimed meanwhile is left to it.
            long long claim_idle = least_idle > min_idle_ms ? least_idle : min_idle_ms;
            aw = client.attr(K("xclaim"))(topic, group, me, claim_idle, ids);
            nb::object claimed = co_await std::move(aw);
            orv::raise_if_cancelling();
            Coro handle = handle_claimed(self, topic, claimed);
            nb::object count = co_await std::move(handle);
            taken += nb::cast<long>(count);
            if (name_lost(self)) break;
        }
        if (n < kPage) {
            start = nb::str("-");
            break;
        }
        if (max_calls > 0 && calls >= max_calls) break;
    }
    if (max_calls > 0) cursors[where] = start;
    co_return nb::int_(taken);
}

// Takes over the entries pending in the group that no live processor holds:
// those of consumers that are gone (heartbeat lapsed; for one that keeps
// none, idle for CLAIM_MIN_IDLE_S),
// and this consumer's own that this
// process does not hold (left by an earlier process of the same name, or
// read in a reply that was lost).  Another processor alive in the group
// keeps what it holds.  At start every such entry is taken; later only own
// entries idle for CLAIM_MIN_IDLE_S, and at most a bounded number of list
// requests per stream and consumer, going on where the last round stopped.
static Coro claim_entries(nb::object self, bool at_start) {
    nb::object client = self.attr(K("redis_client"));
    if (client.is_none()) not_connected();
    nb::list topics = read_topics(self);
    nb::object group = self.attr(K("consumer_group"));
    nb::object me = as_bytes(self.attr(K("consumer_name")));
    long long idle_ms = (long long) (nb::cast<double>(self.attr(K("CLAIM_MIN_IDLE_S"))) * 1000.0);
    long max_calls = at_start ? 0 : kClaimCallsPerRound;

    nb::list consumers_of, others;
    nb::object seen = nb::steal(PySet_New(nullptr));
    if (!seen.is_valid()) throw nb::python_error();
    for (nb::handle topic : topics) {
        nb::object aw = client.attr(K("xinfo_consumers"))(topic, group);
        nb::object consumers = co_await std::move(aw);
        orv::raise_if_cancelling();
        consumers = nb::steal(PySequence_List(consumers.ptr()));
        if (!consumers.is_valid()) throw nb::python_error();
        for (nb::handle c : consumers) {
            nb::object name = get_or_none(c, K("name"));
            if (name.is_none() || as_long_long(get_or_none(c, K("pending")), 0) <= 0) continue;
            name = as_bytes(name);
            if (name.equal(me) || set_has(seen, name)) continue;
            if (PySet_Add(seen.ptr(), name.ptr()) < 0) throw nb::python_error();
            others.append(name);
        }
        consumers_of.append(consumers);
    }
    // Consumers whose heartbeat is there are alive, those whose heartbeat
    // lapsed are gone; the others (of a processor that keeps none) are
    // judged by their idle time.
    Coro ask = judge_consumers(self, others);
    nb::object judged = co_await std::move(ask);
    orv::raise_if_cancelling();
    nb::object live = judged.is_none() ? judged : nb::object(judged[0]);
    nb::object gone = judged.is_none() ? judged : nb::object(judged[1]);

    // The group's reader is the one consumer that writes: what a live
    // historian standing by still holds (left when it lost the role) is
    // taken once idle for CLAIM_MIN_IDLE_S, as a consumer without a
    // heartbeat's is.
    nb::object role = self.attr(K("_reader_role"));
    const bool reads_as_reader = !role.is_none() && orv::truthy(role);
    for (size_t i = 0; i < topics.size() && !reader_role_lost(self); ++i) {
        nb::object topic = topics[i];
        for (nb::handle c : nb::object(consumers_of[i])) {
            nb::object raw = get_or_none(c, K("name"));
            if (raw.is_none() || as_long_long(get_or_none(c, K("pending")), 0) <= 0) continue;
            nb::object name = as_bytes(raw);
            long long min_idle = 0;
            if (name.equal(me)) {
                min_idle = at_start ? 0 : idle_ms;
            } else if (!live.is_none() && set_has(live, name) && !reads_as_reader) {
                continue;
            } else if (gone.is_none() || !set_has(gone, name)) {
                if (as_long_long(get_or_none(c, K("idle")), 0) < idle_ms) continue;
                min_idle = idle_ms;
            }
            if (name_lost(self)) co_return nb::none();
            Coro claim = claim_from(self, topic, raw, min_idle, max_calls);
            nb::object count = co_await std::move(claim);
            long taken = nb::cast<long>(count);
            if (taken && at_start) logger.info("[Rowkeep] Took over %d pending entries of '%s'", taken, topic);
            else if (taken) logger.info("[Rowkeep] Claimed %d idle pending entries of '%s'", taken, topic);
        }
    }
    // A gone consumer leaves the list of those keeping a heartbeat.
    if (!gone.is_none() && length(gone) > 0) {
        nb::object names = nb::steal(PySequence_Tuple(gone.ptr()));
        if (!names.is_valid()) throw nb::python_error();
        nb::object aw = client.attr(K("srem"))(consumers_key(self), *names);
        co_await std::move(aw);
        orv::raise_if_cancelling();
    }
    co_return nb::none();
}

// Without a heartbeat of its own, claims one held entry per stream to this
// consumer again.  The group's consumer list then shows this consumer as
// just active (a read that delivers nothing does not count on every
// server), so that peers, which then judge it by its idle time, leave what
// it holds alone.
static Coro keep_consumer_fresh(nb::object self) {
    if (orv::truthy(self.attr(K("_heartbeat_ok")))) co_return nb::none();
    nb::object held = self.attr(K("_held_entries"));
    if (length(held) == 0) co_return nb::none();
    nb::list topics = read_topics(self);
    std::vector<nb::object> texts, ids(topics.size());
    for (nb::handle topic : topics) texts.push_back(stream_text(topic));
    size_t found = 0;
    for (nb::handle key : held) {
        if (!PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 2) continue;
        for (size_t i = 0; i < texts.size(); ++i) {
            if (ids[i].is_valid()) continue;
            int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(key.ptr(), 0), texts[i].ptr(), Py_EQ);
            if (same < 0) throw nb::python_error();
            if (same) {
                ids[i] = nb::borrow(PyTuple_GET_ITEM(key.ptr(), 1));
                ++found;
            }
        }
        if (found == texts.size()) break;
    }
    nb::object client = self.attr(K("redis_client"));
    if (client.is_none()) not_connected();
    for (size_t i = 0; i < ids.size(); ++i) {
        if (!ids[i].is_valid()) continue;
        nb::list one;
        one.append(ids[i]);
        nb::object aw = client.attr(K("xclaim"))(topics[i], self.attr(K("consumer_group")),
                                                 self.attr(K("consumer_name")), 0, one, nb::arg("justid") = true);
        co_await std::move(aw);
        orv::raise_if_cancelling();
    }
    co_return nb::none();
}

// The loop's periodic work: acknowledgements to retry, rows dropped and not
// yet reported, this consumer shown active, and entries left in the group
// by consumers that are gone or by a read reply lost on the way.
Coro periodic_claim(nb::object self) {
    nb::object err;
    try {
        Coro acks = retry_acknowledgements(self);
        co_await std::move(acks);
        orv::raise_if_cancelling();
        report_dropped_rows(self, false);
        Coro remade = check_group_generation(self);
        co_await std::move(remade);
        orv::raise_if_cancelling();
        Coro fresh = keep_consumer_fresh(self);
        co_await std::move(fresh);
        orv::raise_if_cancelling();
        Coro claim = claim_entries(self, false);
        co_await std::move(claim);
        orv::raise_if_cancelling();
        Coro floor = record_floor(self);
        co_await std::move(floor);
        Coro told = forget_told_parts(self);
        co_await std::move(told);
        Coro handled = forget_handled_parts(self);
        co_await std::move(handled);
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid()) logger.warning("[Rowkeep] Could not claim idle pending entries: %s", err);
    co_return nb::none();
}

// --- the check before writing ---

namespace {

// The entries of one stream among those about to be written: their ids and
// the range they span.
struct StreamRange {
    nb::object stream;  // text
    nb::list ids;
    nb::object oldest, newest;
    unsigned long long lo_ms = 0, lo_seq = 0, hi_ms = 0, hi_seq = 0;
    void add(nb::handle id) {
        ids.append(id);
        unsigned long long m, s;
        if (!parse_stream_id(id, m, s)) return;
        if (!oldest.is_valid() || m < lo_ms || (m == lo_ms && s < lo_seq)) {
            oldest = nb::borrow(id);
            lo_ms = m;
            lo_seq = s;
        }
        if (!newest.is_valid() || m > hi_ms || (m == hi_ms && s > hi_seq)) {
            newest = nb::borrow(id);
            hi_ms = m;
            hi_seq = s;
        }
    }
};

std::vector<StreamRange> ranges_of(nb::handle keys) {
    std::vector<StreamRange> ranges;
    for (nb::handle key : keys) {
        if (!PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 2) continue;
        nb::handle stream = PyTuple_GET_ITEM(key.ptr(), 0), id = PyTuple_GET_ITEM(key.ptr(), 1);
        group_of(ranges, stream, [&] { return StreamRange{nb::borrow(stream), nb::list()}; }).add(id);
    }
    return ranges;
}

}  // namespace

// One entry of the pending list: its id as numbers and its consumer
// (borrowed from the reply page that holds it).
struct PendingEntry {
    unsigned long long ms, seq;
    PyObject *owner;
    bool operator<(const PendingEntry &o) const { return ms < o.ms || (ms == o.ms && seq < o.seq); }
};

// The id and consumer of one entry of a pending-list reply: a list of [id,
// consumer, idle, deliveries], or a mapping when a client parsed it.
static bool pending_entry(nb::handle e, PyObject *&id, PyObject *&owner) {
    if (PyList_Check(e.ptr()) && PyList_GET_SIZE(e.ptr()) >= 2) {
        id = PyList_GET_ITEM(e.ptr(), 0);
        owner = PyList_GET_ITEM(e.ptr(), 1);
        return true;
    }
    if (PyTuple_Check(e.ptr()) && PyTuple_GET_SIZE(e.ptr()) >= 2) {
        id = PyTuple_GET_ITEM(e.ptr(), 0);
        owner = PyTuple_GET_ITEM(e.ptr(), 1);
        return true;
    }
    if (PyDict_Check(e.ptr())) {
        id = PyDict_GetItemWithError(e.ptr(), K("message_id").ptr());
        if (!id && PyErr_Occurred()) throw nb::python_error();
        owner = PyDict_GetItemWithError(e.ptr(), K("consumer").ptr());
        if (!owner && PyErr_Occurred()) throw nb::python_error();
        return id && owner;
    }
    return false;
}

// Two bytes objects of the same bytes.
static bool same_bytes_object(PyObject *a, PyObject *b) {
    return PyBytes_GET_SIZE(a) == PyBytes_GET_SIZE(b) &&
           std::memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), (size_t) PyBytes_GET_SIZE(a)) == 0;
}

// Whether a consumer name from a reply is `me` (bytes).
static bool is_me(PyObject *owner, nb::handle me) {
    if (PyBytes_CheckExact(owner)) return same_bytes_object(owner, me.ptr());
    return as_bytes(owner).equal(me);
}

// `owner` as held in `seen`: `me` itself for this consumer's name, else the
// first one of the same name, kept there (names are few: the consumers).
static PyObject *held_once(std::vector<nb::object> &seen, PyObject *owner, nb::handle me) {
    if (owner == Py_None) return owner;
    if (is_me(owner, me)) return me.ptr();
    for (const nb::object &o : seen) {
        PyObject *held = o.ptr();
        if (held == owner) return held;
        if (PyBytes_CheckExact(held) && PyBytes_CheckExact(owner) && same_bytes_object(held, owner)) return held;
        if (PyUnicode_CheckExact(held) && PyUnicode_CheckExact(owner) && PyUnicode_Compare(held, owner) == 0)
            return held;
    }
    seen.push_back(nb::borrow(owner));
    return owner;
}

// Which entries of a batch are no longer this consumer's, asked of the
// group at once: `holders[i]` is set for `ids[i]` to the name of the
// consumer that holds it when another does, to None when it is pending
// nowhere, and left as it is (Ellipsis) when it is pending as this consumer's.
// Read from the pending list over the batch's range: one request, more
// only when others' entries fill the page.  The reply is taken as the
// server sends it (a list of [id, consumer, idle, deliveries] per entry),
// without the client's mapping per entry, and ids are compared as the
// numbers they are.
static Coro not_own_in_range(nb::object self, nb::object stream, nb::list ids, nb::object oldest, nb::object newest,
                             nb::object me, nb::list holders) {
    nb::object client = self.attr(K("redis_client"));
    nb::object group = self.attr(K("consumer_group"));
    // The consumers' names the entries point to, each held once: a page
    // goes as soon as it is read, so that a long batch's pending list is
    // not kept (nor walked by the garbage collector) entry by entry.
    std::vector<nb::object> holders_seen;
    std::vector<PendingEntry> pending;
    nb::dict by_text;  // entries whose ids are no stream ids, by their text
    // Pages of a bounded size: a long batch never asks the server for one
    // reply of its whole length.
    const Py_ssize_t page = std::min<Py_ssize_t>(2 * (Py_ssize_t) ids.size() + 64, 10000);
    nb::object start = oldest;
    for (;;) {
        // No cancel check here: the shutdown's own drain (started by the
        // loop's cancel) checks too.  The command named as bytes is
        // returned unparsed; parsed, it comes as one mapping per entry.
        nb::object aw = client.attr(K("execute_command"))(nb::bytes("XPENDING"), stream, group, start, newest,
                                                         page, nb::arg("parse_detail") = true);
        nb::object reply = co_await std::move(aw);
        nb::object listed = nb::steal(PySequence_List(reply.ptr()));
        if (!listed.is_valid()) throw nb::python_error();
        reply = nb::object();
        PyObject *last = nullptr;
        for (nb::handle e : listed) {
            PyObject *id, *owner;
            if (!pending_entry(e, id, owner) || id == Py_None) continue;
            last = id;
            owner = held_once(holders_seen, owner, me);
            PendingEntry entry{0, 0, owner};
            if (parse_stream_id(id, entry.ms, entry.seq)) pending.push_back(entry);
            else by_text[decoded(id)] = nb::borrow(owner);
        }
        if (PyList_GET_SIZE(listed.ptr()) < page || !last) break;
        // The next page starts after this one's last entry; a server that
        // answers the same page again has told all it will.
        nb::object next = nb::str("(") + nb::str(decoded(last));
        if (next.equal(start)) break;
        start = next;
    }
    // The server lists entries in id order; sorted again only when it did not.
    if (!std::is_sorted(pending.begin(), pending.end())) std::sort(pending.begin(), pending.end());
    for (Py_ssize_t i = 0; i < (Py_ssize_t) ids.size(); ++i) {
        nb::handle id = ids[i];
        PyObject *owner = nullptr;
        PendingEntry key{0, 0, nullptr};
        if (parse_stream_id(id, key.ms, key.seq)) {
            auto at = std::lower_bound(pending.begin(), pending.end(), key);
            if (at != pending.end() && at->ms == key.ms && at->seq == key.seq) owner = at->owner;
        } else {
            owner = PyDict_GetItemWithError(by_text.ptr(), decoded(id).ptr());
            if (!owner && PyErr_Occurred()) throw nb::python_error();
        }
        if (!owner || owner == Py_None) PyList_SetItem(holders.ptr(), i, Py_NewRef(Py_None));
        else if (owner != me.ptr() && !is_me(owner, me))
            PyList_SetItem(holders.ptr(), i, as_bytes(owner).release().ptr());
    }
    co_return nb::none();
}

// Whether stream id `id` is at or before `upto` (false when either is no id).
static bool at_or_before(nb::handle id, nb::handle upto) {
    unsigned long long im, is, um, us;
    if (!parse_stream_id(id, im, is) || !parse_stream_id(upto, um, us)) return false;
    return im < um || (im == um && is <= us);
}

static void add_key(nb::handle set, nb::handle stream, nb::handle id) {
    if (PySet_Add(set.ptr(), nb::make_tuple(stream, id).ptr()) < 0) throw nb::python_error();
}

// Of the entries `nowhere` of `stream`, pending nowhere in the group, those
// acknowledged since this process read them go into `lost`, and so do those
// held here when the group was lost that the stream still holds (the group
// made again starts before them, and delivers them again); the others are
// returned: the stream has lost them, and this process alone has them.
static Coro only_held_here(nb::object self, nb::object stream, nb::list nowhere, nb::object lost) {
    nb::object from_lost = self.attr(K("_lost_group_entries"));
    nb::list held_when_lost, only_here;
    Py_ssize_t gone = 0, again = 0;
    for (nb::handle id : nowhere) {
        if (set_has(from_lost, nb::make_tuple(stream, id))) {
            held_when_lost.append(id);
        } else {
            ++gone;
            add_key(lost, stream, id);
        }
    }
    if (gone)
        logger.warning("[Rowkeep] %d entries of '%s' this historian was about to write are no longer pending in the "
                       "group; not written",
                       gone, stream);
    if (held_when_lost.size() == 0) co_return only_here;
    Coro in_stream = entries_in_stream(self, stream, held_when_lost);
    nb::object found = co_await std::move(in_stream);
    for (Py_ssize_t i = 0; i < (Py_ssize_t) held_when_lost.size(); ++i) {
        nb::handle id = held_when_lost[i];
        if (!orv::truthy(nb::object(found[i]))) {
            only_here.append(id);
        } else {
            ++again;
            add_key(lost, stream, id);
        }
    }
    if (again)
        logger.warning("[Rowkeep] %d entries of '%s' held here when the consumer group was lost are still in the "
                       "stream; left for the group to deliver again",
                       again, stream);
    co_return only_here;
}

// Keeps in `_lost_group_entries` only what this process still holds.
static void trim_lost_group(nb::handle self) {
    nb::object lost = self.attr(K("_lost_group_entries"));
    if (PySet_GET_SIZE(lost.ptr()) == 0) return;
    nb::object kept = nb::steal(PyNumber_InPlaceAnd(lost.ptr(), nb::object(self.attr(K("_held_entries"))).ptr()));
    if (!kept.is_valid()) throw nb::python_error();
}

Coro entries_not_own(nb::object self, nb::object keys) {
    nb::object lost = nb::steal(PySet_New(nullptr));
    if (!lost.is_valid()) throw nb::python_error();
    nb::object client = self.attr(K("redis_client"));
    if (client.is_none() || keys.is_none()) co_return lost;
    std::vector<StreamRange> ranges = ranges_of(keys);
    if (ranges.empty()) co_return lost;
    nb::object me = as_bytes(self.attr(K("consumer_name")));
    nb::object err;
    try {
        trim_lost_group(self);
        bool looked = false;
        for (StreamRange &r : ranges) {
            if (!r.oldest.is_valid()) continue;
            const Py_ssize_t n = (Py_ssize_t) r.ids.size();
            nb::list holders = nb::steal<nb::list>(PyList_New(n));
            if (!holders.is_valid()) throw nb::python_error();
            for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(holders.ptr(), i, Py_NewRef(Py_Ellipsis));
            Coro ask = not_own_in_range(self, r.stream, r.ids, r.oldest, r.newest, me, holders);
            co_await std::move(ask);
            // Those of its own the group may have delivered again (none
            // once a group made again has delivered past what it had).
            nb::object upto = lookup(self.attr(K("_redelivered_upto")), r.stream);
            const bool maybe_again = upto.is_valid() && at_or_before(r.oldest, upto);
            // A historian that lost the group's reader role leaves its own
            // to the reader, which takes them over.
            const bool role_lost = reader_role_lost(self);
            Py_ssize_t others = 0, left_to_reader = 0;
            nb::list nowhere, again;
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *holder = PyList_GET_ITEM(holders.ptr(), i);
                nb::handle id = PyList_GET_ITEM(r.ids.ptr(), i);
                if (holder == Py_Ellipsis && role_lost) {
                    ++left_to_reader;
                    add_key(lost, r.stream, id);
                } else if (holder == Py_Ellipsis) {
                    if (maybe_again && at_or_before(id, upto)) again.append(id);
                } else if (holder == Py_None) {
                    nowhere.append(id);
                } else {
                    ++others;
                    add_key(lost, r.stream, id);
                }
            }
            if (others)
                logger.warning("[Rowkeep] %d entries of '%s' this historian was about to write are now held by "
                               "another consumer; left to it",
                               others, r.stream);
            if (left_to_reader)
                logger.info("[Rowkeep] %d entries of '%s' this historian held are left pending to the group's reader",
                            left_to_reader, r.stream);
            // Pending nowhere: acknowledged since this process read them,
            // unless the group was lost meanwhile (its generation moved).
            nb::list only_here;
            if (nowhere.size() > 0) {
                if (!looked) {
                    looked = true;
                    Coro look = check_group_generation(self);
                    co_await std::move(look);
                }
                Coro sort_out = only_held_here(self, r.stream, nowhere, lost);
                nb::object sorted_out = co_await std::move(sort_out);
                only_here = nb::borrow<nb::list>(sorted_out);
            }
            // What this process alone has, and what the group may have
            // delivered again, is written unless a published table holds it.
            nb::list known;
            for (nb::handle id : only_here) known.append(nb::make_tuple(r.stream, id));
            for (nb::handle id : again) known.append(nb::make_tuple(r.stream, id));
            if (known.size() == 0) continue;
            Coro published = acknowledge_published(self, r.stream, known, "delivered again or held from a lost group");
            nb::object written = co_await std::move(published);
            if (_PySet_Update(lost.ptr(), written.ptr()) < 0) throw nb::python_error();
            Py_ssize_t from_memory = 0;
            for (nb::handle id : only_here)
                if (!set_has(written, nb::make_tuple(r.stream, id))) ++from_memory;
            if (from_memory)
                logger.warning("[Rowkeep] %d entries of '%s' held here are no longer in the stream nor in a "
                               "published table; written from what this historian holds",
                               from_memory, r.stream);
        }
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid()) {
        // Where the group cannot tell, what this process holds is written
        // (nothing, by a historian that lost the group's reader role).
        logger.warning("[Rowkeep] Could not check which entries are still this consumer's before writing them: %s",
                       err);
        co_return nb::steal(PySet_New(reader_role_lost(self) ? keys.ptr() : nullptr));
    }
    co_return lost;
}

Coro take_over_pending(nb::object self) {
    Coro claim = claim_entries(self, true);
    co_await std::move(claim);
    Coro handled = forget_handled_parts(self);
    co_await std::move(handled);
    co_return nb::none();
}

}  // namespace rowkeeper
