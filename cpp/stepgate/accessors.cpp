// What host code asks of the node in-process: the components, name and space
// accessors answered by the first component (or the served agent), a reset
// of every component and whether any component is done.
#include "stepgate/common.hpp"

namespace stepgate {

namespace {

nb::object table_of(nb::handle self) { return field(self, ORV_STR("agent_processors")); }

// The component of the table's first entry, or a null object for an empty
// table.  The table is not copied.
nb::object first_component(nb::handle self) {
    nb::object table = table_of(self);
    if (PyDict_CheckExact(table.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        if (PyDict_Next(table.ptr(), &pos, &key, &value)) return nb::borrow(value);
        return nb::object();
    }
    Py_ssize_t n = PyObject_Length(table.ptr());
    if (n < 0) throw nb::python_error();
    if (n == 0) return nb::object();
    nb::object values = checked(PyObject_GetIter(call_method(table, ORV_STR("values")).ptr()));
    PyObject *first = PyIter_Next(values.ptr());
    if (!first) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    return nb::steal(first);
}

nb::object served_agent(nb::handle self) { return orv::attr(field(self, ORV_STR("context")), ORV_STR("agent")); }

// The first component's `name`(), or `fallback` for an empty table.
template <typename Fallback>
nb::object from_first(nb::handle self, nb::handle name, Fallback fallback) {
    nb::object component = first_component(self);
    if (component.is_valid()) return call_method(component, name);
    return fallback();
}

bool any_done(nb::handle self) {
    nb::object table = table_of(self);
    nb::object values = call_method(table, ORV_STR("values"));
    for (nb::handle component : values) {
        if (orv::truthy(call_method(component, ORV_STR("is_done")))) return true;
    }
    return false;
}

}  // namespace

nb::object get_agent_processor_for_unique_id(nb::object self, nb::object unique_id) {
    return get_or_none(table_of(self), unique_id);
}

nb::object get_all_agent_processors(nb::object self) {
    nb::object copy = nb::dict();
    if (PyDict_Merge(copy.ptr(), table_of(self).ptr(), 1) < 0) throw nb::python_error();
    return copy;
}

nb::object get_name(nb::object self) {
    return from_first(self, ORV_STR("get_name"),
                      [&] { return call_method(served_agent(self), ORV_STR("get_name")); });
}

nb::object get_agent_name(nb::object self) {
    return from_first(self, ORV_STR("get_agent_name"),
                      [&] { return call_method(served_agent(self), ORV_STR("get_name")); });
}

nb::object get_action_space(nb::object self) {
    return from_first(self, ORV_STR("get_action_space"),
                      [&] { return call_method(served_agent(self), ORV_STR("get_action_space")); });
}

nb::object get_agent_sensor_space(nb::object self) {
    return from_first(self, ORV_STR("get_agent_sensor_space"), [] { return nb::none(); });
}

nb::object get_brisklet_sensor_space(nb::object self) {
    return from_first(self, ORV_STR("get_brisklet_sensor_space"), [] { return nb::none(); });
}

nb::object get_teacher(nb::object self) {
    return from_first(self, ORV_STR("get_teacher"), [] { return nb::none(); });
}

nb::object get_agent(nb::object self) {
    return from_first(self, ORV_STR("get_agent"), [&] { return served_agent(self); });
}

bool is_done(nb::object self) { return any_done(self); }

Coro is_compute_done(nb::object self) { co_return nb::bool_(any_done(self)); }

Coro reset(nb::object self) {
    // The components present now, one after another; a component created
    // meanwhile, or a table replaced by an agent switch, does not disturb
    // the walk.
    nb::object components = checked(PySequence_List(call_method(table_of(self), ORV_STR("values")).ptr()));
    for (nb::handle component : components) {
        nb::object done = call_method(component, ORV_STR("reset"));
        co_await std::move(done);
        raise_if_cancelling();  // a cancel that a timed wait inside swallowed
    }
    call_method(field(self, ORV_STR("_episode_step_by_unique")), ORV_STR("clear"));
    call_method(field(self, ORV_STR("_current_episode_by_unique")), ORV_STR("clear"));
    co_return nb::none();
}

}  // namespace stepgate
