// The skill a consumer group is recording, kept on the server beside the
// group's other keys ("<group>:skill_state"): the current skill, each
// skill's cycle index and total cycles, saved whenever a skill boundary or a
// training result changes them, and read at start, so that a historian
// started after a crash goes on with the skill and cycles where the last
// one stopped.  With them goes the entry of the training result the index
// was last moved for: it is saved before that result's cycle row is
// published, so a result handled again after a crash keeps its index, and
// one found already in a published table was counted by the saved state.  A group that never saw a boundary has none: its first
// current skill is the configured one.
#include "rowkeeper/rowkeeper.hpp"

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

}  // namespace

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

Coro restore_skill_state(nb::object self) {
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
    nb::object key = orv::truthy(skill) ? skill : nb::object(nb::str(""));
    nb::object index = lookup(indices, key);
    logger.info("[Rowkeep] Group '%s' goes on with skill '%s' at cycle %s", self.attr(K("consumer_group")), skill,
                index.is_valid() ? index : nb::object(nb::int_(0)));
    co_return nb::none();
}

}  // namespace rowkeeper
