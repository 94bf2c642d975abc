// Finding members by name and listing the agent-like members.
#include "orchestration/orchestration.hpp"

namespace orch {

namespace {

// 1 when member.get_name() equals `name`, 0 when not, -1 on error.
int has_name(PyObject *member, PyObject *name) {
    // `call_no_args` returns a new reference, or null with an error set.
    PyObject *own = call_no_args(member, ORV_STR("get_name").ptr());
    if (!own) return -1;
    int same = equal_names(own, name);
    Py_DECREF(own);
    return same;
}

// The first of `members` (any iterable) whose name equals `name`, or null.
nb::object named_member(nb::handle members, nb::handle name) {
    // Fast path for exact lists. The size is read on every round, and each member is held by an
    // extra reference while `get_name` runs, so it stays alive even if that call shrinks the list.
    if (PyList_CheckExact(members.ptr())) {
        PyObject *list = members.ptr();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject *member = PyList_GET_ITEM(list, i);
            Py_INCREF(member);
            int same = has_name(member, name.ptr());
            if (same > 0) return nb::steal(member);
            Py_DECREF(member);
            if (same < 0) throw nb::python_error();
        }
        return nb::object();
    }
    // Any other iterable is walked through its iterator, and a hit is returned as a new reference.
    for (nb::handle member : members) {
        int same = has_name(member.ptr(), name.ptr());
        if (same < 0) throw nb::python_error();
        if (same) return nb::borrow(member);
    }
    return nb::object();
}

// The member registered or reachable under `name`, or null when none is.
nb::object find_node(nb::handle self, nb::handle name) {
    // Registries are searched by key in this order, and the first hit wins: a name held by both
    // `agents` and `agent_orchestrators` resolves to the plain agent.
    nb::object found = getitem_or_null(orv::attr(self, ORV_STR("agents")), name);
    if (found) return found;
    found = getitem_or_null(orv::attr(self, ORV_STR("agent_orchestrators")), name);
    if (found) return found;
    found = getitem_or_null(orv::attr(self, ORV_STR("agents_coordinated")), name);
    if (found) return found;

    // Members of coordinated agents, by the names they answer now (through
    // the registry's live view: a registry changed during the walk fails it,
    // as iterating it does).
    nb::object values = call_method(orv::attr(self, ORV_STR("agents_coordinated")), ORV_STR("values"));
    nb::object it = nb::steal(PyObject_GetIter(values.ptr()));
    if (!it) throw nb::python_error();
    // `held` owns the agent, so the borrowed `agent` pointer passed to `call_no_args` stays valid
    // for this round.
    while (PyObject *agent = PyIter_Next(it.ptr())) {
        nb::object held = nb::steal(agent);
        nb::object members = nb::steal(call_no_args(agent, ORV_STR("get_agents").ptr()));
        if (!members) throw nb::python_error();
        nb::object member = named_member(members, name);
        if (member) return member;
    }
    if (PyErr_Occurred()) throw nb::python_error();

    // The two agents of each group.
    nb::object groups = orv::attr(self, ORV_STR("agent_groups"));
    nb::object found_member;
    // Each group is checked for its first agent, then its second, and the callback returns true
    // once a match is stored in `found_member`.
    each_item(groups, [&](nb::handle group) {
        for (nb::handle accessor : {ORV_STR("get_first_agent"), ORV_STR("get_second_agent")}) {
            PyObject *agent = call_no_args(group.ptr(), accessor.ptr());
            if (!agent) throw nb::python_error();
            int same = has_name(agent, name.ptr());
            Py_DECREF(agent);
            if (same < 0) throw nb::python_error();
            if (same) {
                // The first answer's reference was already released, so the accessor is called
                // again. The returned member is whatever this second call gives.
                found_member = call_method(group, accessor);  // asked again for the answer
                return true;
            }
        }
        return false;
    });
    return found_member;
}

[[noreturn]] void raise_not_found(nb::handle name) {
    // With a null spec, `PyObject_Format` formats the name as `format(name)` would, and `%U` needs
    // that text result.
    PyObject *text = PyObject_Format(name.ptr(), nullptr);
    if (!text) throw nb::python_error();
    nb::object t = nb::steal(text);
    orv::raise(PyExc_Exception, "Could not find node with name '%U'", t.ptr());
}

// True when `self` resolves get_node_by_name to the class's own function
// (no override on the instance or in a derived class).
bool uses_own_lookup(nb::handle self) {
    // `_PyType_Lookup` searches the type's MRO without invoking descriptors and returns a borrowed
    // reference, which is compared by identity with the shared function.
    PyObject *cls_attr = _PyType_Lookup(Py_TYPE(self.ptr()), ORV_STR("get_node_by_name").ptr());
    if (cls_attr != co.get_node_by_name.ptr()) return false;
    PyObject **dictptr = _PyObject_GetDictPtr(self.ptr());
    // An instance attribute of that name also counts as an override; objects without an instance
    // dict skip this check.
    if (dictptr && *dictptr) {
        PyObject *own = PyDict_GetItemWithError(*dictptr, ORV_STR("get_node_by_name").ptr());
        if (own) return false;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return true;
}

}  // namespace

nb::object get_node_by_name(nb::object self, nb::object name) {
    nb::object found = find_node(self, name);
    if (!found) raise_not_found(name);
    return found;
}

// Whether an override exists is decided once, here. An override attached to the instance after
// construction is not seen by this lookup.
NodeLookup::NodeLookup(nb::handle self) : self_(nb::borrow(self)), own_(uses_own_lookup(self)) {
    if (!own_) bound_ = orv::attr(self, ORV_STR("get_node_by_name"));
}

nb::object NodeLookup::operator()(nb::handle name) const {
    if (!own_) return bound_(name);
    nb::object found = find_node(self_, name);
    if (!found) raise_not_found(name);
    return found;
}

namespace {

// The first group of agent_groups whose get_name() equals `name`, or null.
nb::object find_group(nb::handle self, nb::handle name) {
    nb::object groups = orv::attr(self, ORV_STR("agent_groups"));
    for (nb::handle group : groups) {
        if (py_equal(call_method(group, ORV_STR("get_name")), name)) return nb::borrow(group);
    }
    return nb::object();
}

}  // namespace

// Without an override, members are searched first and groups second, so a member sharing a group's
// name wins.
nb::object NodeLookup::member_or_group(nb::handle name) const {
    if (own_) {
        nb::object found = find_node(self_, name);
        if (!found) found = find_group(self_, name);
        if (!found) raise_not_found(name);
        return found;
    }
    // With an override, any ordinary error it raises triggers the group search. When no group
    // matches, the original error is restored with its traceback and raised again.
    nb::object error;
    try {
        return bound_(name);
    } catch (...) {
        error = orv::ordinary_error();
    }
    nb::object group = find_group(self_, name);
    if (group) return group;
    PyObject *value = error.release().ptr();
    PyObject *type = (PyObject *) Py_TYPE(value);
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
    throw nb::python_error();
}

nb::object member_for_node(nb::handle self, nb::handle name) { return NodeLookup(self).member_or_group(name); }

// Non-text names are converted with `str` first. '/' is always rejected and '\\' only on Windows;
// names of one or two characters made only of dots are rejected, so "." and ".." fail while ".a"
// and "..." pass.
bool is_path_component(nb::handle name) {
    nb::object text = PyUnicode_Check(name.ptr()) ? nb::borrow(name) : nb::object(orv::str(name));
    PyObject *t = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    if (PyUnicode_FindChar(t, '/', 0, n, 1) != -1) return false;
#ifdef _WIN32
    if (PyUnicode_FindChar(t, '\\', 0, n, 1) != -1) return false;
#endif
    if (n == 1 || n == 2) {
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyUnicode_READ_CHAR(t, i) != '.') return true;
        return false;
    }
    return true;
}

// `kind` is the exception type raised for a rejected name.
void check_path_component(nb::handle name, PyObject *kind) {
    if (is_path_component(name)) return;
    nb::object text = orv::str(name);
    orv::raise(kind, "Invalid member name '%U': a path component cannot hold a path separator or be '.' or '..'",
               text.ptr());
}

// Without an override, `find_node` answers without raising. With an override, an ordinary error
// means false, and any other error propagates.
bool has_node_with_name(nb::object self, nb::object name) {
    try {
        if (uses_own_lookup(self)) return static_cast<bool>(find_node(self, name));
        call_method(self, ORV_STR("get_node_by_name"), name);
        return true;
    } catch (nb::python_error &e) {
        if (!orv::is_ordinary(e)) throw;
        return false;
    }
}

// Only the three registries are listed, in this order, so agents reachable only through groups or
// coordinated agents are not included.
nb::object get_all_agents(nb::object self) {
    nb::list out;
    for (const char *registry : {"agents", "agent_orchestrators", "agents_coordinated"}) {
        nb::object values = call_method(self.attr(registry), ORV_STR("values"));
        for (nb::handle agent : values) out.append(agent);
    }
    return out;
}

// `get_all_agents` is called through the instance, so an override of it decides which names are
// listed.
nb::object get_all_agents_names(nb::object self) {
    nb::object agents = call_method(self, ORV_STR("get_all_agents"));
    nb::list out;
    for (nb::handle agent : agents) out.append(call_method(agent, ORV_STR("get_name")));
    return out;
}

}  // namespace orch
