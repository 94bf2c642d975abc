// The skill a consumer group is recording, kept on the server beside the
// group's other keys ("<group>:skill_state"): the current skill, each
// skill's cycle index and total cycles, saved whenever a skill boundary or a
// training result changes them, and read at start, so that a historian
// started after a crash goes on with the skill and cycles where the last
// one stopped.  With them goes the entry of the training result the index
// was last moved for: it is saved before that result's cycle row is
// published, so a result handled again after a crash keeps its index, and
// one found already in a published table was counted by the saved state.
// A group that never saw a boundary has none: its first current skill is
// the configured one.
//
// The state also keeps the boundaries seen (`_skill_boundaries`: [entry id,
// skill] in stream order), those the group may still deliver again: every
// step row and cycle row is credited to the skill of the latest boundary
// before its entry in the stream, so that an entry handled out of order
// (taken over from a consumer that is gone, delivered again by a group
// made again, held back by the order of the two streams) goes to the skill
// it was sent under, whatever boundary was handled since.  An entry after
// the newest boundary (nearly all of them) has the current skill.
#include "rowkeeper/rowkeeper.hpp"
#include "rowkeeper/stream_ids.hpp"
#include "rowkeeper/rows/step_rows.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

nb::object skill_state_key(nb::handle self) {
    return nb::str("{}:skill_state").attr("format")(self.attr(K("consumer_group")));
}

nb::object connected_client(nb::handle self) {
    PyObject *client = PyObject_GetAttr(self.ptr(), K("redis_client").ptr());
    if (client) return nb::steal(client);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

// A mapping of text keys to integers (bools left out) read from the state.
nb::dict counts_of(nb::handle value) {
    nb::dict counts;
    if (!PyDict_Check(value.ptr())) return counts;
    for (auto [k, v] : nb::borrow<nb::dict>(value))
        if (PyUnicode_Check(k.ptr()) && PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) counts[k] = v;
    return counts;
}

// A boundary's place: its entry id's two numbers.
struct Place {
    unsigned long long ms = 0, seq = 0;
};

// The entry id of a logged boundary ([id, skill]).
bool place_of(nb::handle record, Place &at) {
    return PyList_Check(record.ptr()) && PyList_GET_SIZE(record.ptr()) == 2 &&
           parse_stream_id(PyList_GET_ITEM(record.ptr(), 0), at.ms, at.seq);
}

bool before(const Place &a, const Place &b) { return a.ms < b.ms || (a.ms == b.ms && a.seq < b.seq); }

// Whether a boundary at `b` came before the entry at `e`.  A training
// result's id is of the other stream: within one millisecond the ids cannot
// order them, and the result comes first (it closes the cycle of the steps
// before it, the handling order does the same).
bool boundary_before(const Place &b, const Place &e, bool result) {
    return result ? b.ms < e.ms : before(b, e);
}

// The log of boundaries on the processor (a list; an empty one when it holds none).
nb::object boundary_log(nb::handle self) {
    nb::object log = self.attr(K("_skill_boundaries"));
    if (PyList_Check(log.ptr())) return log;
    log = nb::list();
    self.attr(K("_skill_boundaries")) = log;
    return log;
}

// Where the group may still deliver entries from again, in milliseconds:
// each stream's oldest entry pending in the group, or (none pending) the
// newest this process had delivered; false when it is not known for every
// stream.
bool group_floor_ms(nb::handle self, unsigned long long &floor) {
    nb::object oldest = self.attr(K("_group_oldest_pending"));
    if (!PyDict_Check(oldest.ptr())) return false;
    nb::object delivered = self.attr(K("_newest_delivered"));
    bool any = false;
    for (nb::handle topic : read_topics(self)) {
        nb::object stream = stream_text(topic);
        nb::object id = lookup(oldest, stream);
        if (!id.is_valid()) return false;
        if (id.is_none()) id = lookup(delivered, stream);
        unsigned long long ms, seq;
        if (!id.is_valid() || !parse_stream_id(id, ms, seq)) return false;
        if (!any || ms < floor) floor = ms;
        any = true;
    }
    return any;
}

// Keeps of the log what the group may still deliver again an entry for:
// the boundaries from its floor's millisecond on, and the latest one before.
void prune_boundaries(nb::handle self, nb::handle log) {
    unsigned long long floor;
    if (PyList_GET_SIZE(log.ptr()) < 2 || !group_floor_ms(self, floor)) return;
    Py_ssize_t drop = 0;
    Place next;
    while (drop + 1 < PyList_GET_SIZE(log.ptr()) && place_of(PyList_GET_ITEM(log.ptr(), drop + 1), next) &&
           next.ms < floor)
        ++drop;
    if (drop > 0 && PyList_SetSlice(log.ptr(), 0, drop, nullptr) < 0) throw nb::python_error();
}

// The log read from a saved state: well-formed records only, in stream order.
nb::list read_boundaries(nb::handle value) {
    nb::list log;
    if (!PyList_Check(value.ptr())) return log;
    std::vector<std::pair<Place, nb::object>> found;
    for (nb::handle record : value) {
        Place at;
        if (!place_of(record, at)) continue;
        nb::handle skill = PyList_GET_ITEM(record.ptr(), 1);
        if (!PyUnicode_Check(PyList_GET_ITEM(record.ptr(), 0)) || (!skill.is_none() && !PyUnicode_Check(skill.ptr())))
            continue;
        found.emplace_back(at, nb::borrow(record));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto &a, const auto &b) { return before(a.first, b.first); });
    for (auto &f : found) log.append(f.second);
    return log;
}

}  // namespace

nb::object entry_id_of(nb::handle token) {
    if (!token.is_valid() || !PyList_Check(token.ptr()) || PyList_GET_SIZE(token.ptr()) != 2) return nb::object();
    nb::handle key = PyList_GET_ITEM(token.ptr(), 0);
    if (!PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 2) return nb::object();
    return nb::borrow(PyTuple_GET_ITEM(key.ptr(), 1));
}

nb::object skill_at_entry(nb::handle self, nb::handle token, bool result) {
    nb::object current = field(self, K("_current_skill_name"));
    nb::object log = field(self, K("_skill_boundaries"));
    if (!PyList_Check(log.ptr()) || PyList_GET_SIZE(log.ptr()) == 0) return current;
    nb::object id = entry_id_of(token);
    Place entry, at;
    if (!id.is_valid() || !parse_stream_id(id, entry.ms, entry.seq)) return current;
    Py_ssize_t i = PyList_GET_SIZE(log.ptr()) - 1;
    // After the newest boundary: the current skill.
    if (!place_of(PyList_GET_ITEM(log.ptr(), i), at) || boundary_before(at, entry, result)) return current;
    while (i > 0) {
        --i;
        if (place_of(PyList_GET_ITEM(log.ptr(), i), at) && boundary_before(at, entry, result)) break;
    }
    // Before every boundary kept: the oldest one's (nothing older is delivered again).
    return nb::borrow(PyList_GET_ITEM(PyList_GET_ITEM(log.ptr(), i), 1));
}

BoundaryPlace log_skill_boundary(nb::handle self, nb::handle token, nb::handle skill) {
    nb::object id = entry_id_of(token);
    Place entry;
    if (!id.is_valid() || !PyUnicode_Check(id.ptr()) || !parse_stream_id(id, entry.ms, entry.seq))
        return BoundaryPlace::newest;
    nb::object log = boundary_log(self);
    auto record = [&](nb::handle at, nb::handle name) {
        nb::list r;
        r.append(at);
        r.append(name);
        return r;
    };
    Py_ssize_t n = PyList_GET_SIZE(log.ptr());
    if (n == 0) {
        // What came before the group's first boundary logged: the skill it had.
        log.attr("append")(record(nb::str("0-0"), self.attr(K("_current_skill_name"))));
        log.attr("append")(record(id, skill));
        return BoundaryPlace::newest;
    }
    Py_ssize_t i = n;
    Place at;
    while (i > 0) {
        if (!place_of(PyList_GET_ITEM(log.ptr(), i - 1), at)) {
            --i;
            continue;
        }
        if (at.ms == entry.ms && at.seq == entry.seq) return BoundaryPlace::seen;
        if (before(at, entry)) break;
        --i;
    }
    // Older than every boundary kept: handled before the group's floor.
    if (i == 0) return BoundaryPlace::seen;
    if (PyList_Insert(log.ptr(), i, record(id, skill).ptr()) < 0) throw nb::python_error();
    return i == n ? BoundaryPlace::newest : BoundaryPlace::older;
}

Coro save_skill_state(nb::object self) {
    nb::object client = connected_client(self);
    if (client.is_none()) co_return nb::none();
    // The group's state is its reader's to keep.
    if (reader_role_lost(self)) co_return nb::none();
    nb::object err;
    try {
        nb::dict state;
        state["skill"] = self.attr("_current_skill_name");
        state["cycles"] = self.attr("_cycle_indices");
        state["totals"] = self.attr("_skill_total_cycles");
        state["entry"] = self.attr(K("_cycle_entry"));
        nb::object log = boundary_log(self);
        prune_boundaries(self, log);
        state["boundaries"] = log;
        nb::object text = B->json_dumps(state, nb::arg("separators") = nb::make_tuple(",", ":"));
        nb::object aw = client.attr(K("set"))(skill_state_key(self), text);
        co_await std::move(aw);
    } catch (...) {
        err = orv::ordinary_error();
    }
    orv::raise_if_cancelling();
    if (err.is_valid())
        logger.warning("[Rowkeep] Could not save the current skill of group '%s'; a restart may begin with the "
                       "configured skill: %s",
                       self.attr(K("consumer_group")), err);
    co_return nb::none();
}

Coro restore_skill_state(nb::object self, bool quiet) {
    nb::object client = connected_client(self);
    if (client.is_none()) co_return nb::none();
    nb::object raw, err;
    try {
        nb::object aw = client.attr(K("get"))(skill_state_key(self));
        raw = co_await std::move(aw);
    } catch (...) {
        err = orv::ordinary_error();
    }
    orv::raise_if_cancelling();
    if (err.is_valid()) {
        if (quiet)
            logger.debug("[Rowkeep] Could not read the current skill of group '%s': %s", self.attr(K("consumer_group")),
                         err);
        else
            logger.warning("[Rowkeep] Could not read the current skill of group '%s'; beginning with the configured "
                           "skill: %s",
                           self.attr(K("consumer_group")), err);
        co_return nb::none();
    }
    if (raw.is_none()) co_return nb::none();
    nb::object state;
    try {
        state = B->json_loads(raw);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!state.is_valid() || !PyDict_Check(state.ptr())) {
        if (quiet) co_return nb::none();
        logger.warning("[Rowkeep] The saved skill of group '%s' is damaged; beginning with the configured skill",
                       self.attr(K("consumer_group")));
        co_return nb::none();
    }
    nb::object skill = get_or_none(state, K("skill"));
    self.attr("_current_skill_name") = skill;
    nb::object indices = self.attr("_cycle_indices"), totals = self.attr("_skill_total_cycles");
    for (auto [k, v] : counts_of(get_or_none(state, K("cycles")))) indices[k] = v;
    for (auto [k, v] : counts_of(get_or_none(state, K("totals")))) totals[k] = v;
    // The result the index was last moved for: handled again, it keeps it.
    nb::object entry = get_or_none(state, K("entry"));
    if (PyList_Check(entry.ptr()) && PyList_GET_SIZE(entry.ptr()) == 2 &&
        PyUnicode_Check(PyList_GET_ITEM(entry.ptr(), 0)) && PyUnicode_Check(PyList_GET_ITEM(entry.ptr(), 1)))
        self.attr(K("_cycle_entry")) = entry;
    self.attr(K("_skill_boundaries")) = read_boundaries(get_or_none(state, K("boundaries")));
    if (quiet) co_return nb::none();
    nb::object key = orv::truthy(skill) ? skill : nb::object(nb::str(""));
    nb::object index = lookup(indices, key);
    logger.info("[Rowkeep] Group '%s' goes on with skill '%s' at cycle %s", self.attr(K("consumer_group")), skill,
                index.is_valid() ? index : nb::object(nb::int_(0)));
    co_return nb::none();
}

}  // namespace rowkeeper
