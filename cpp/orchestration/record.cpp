// The orchestration record: constructor, accessors and shared helpers.
#include "orchestration/orchestration.hpp"

namespace orch {

Collaborators co;
orv::Logger logger;

nb::object call_method(nb::handle obj, nb::handle name) {
    PyObject *r = PyObject_CallMethodNoArgs(obj.ptr(), name.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object call_method(nb::handle obj, nb::handle name, nb::handle arg) {
    PyObject *r = PyObject_CallMethodOneArg(obj.ptr(), name.ptr(), arg.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object call_kw(nb::handle fn, nb::handle kwargs) {
    PyObject *r = PyObject_Call(fn.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

bool py_equal(nb::handle a, nb::handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) {
        int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
        if (r < 0) throw nb::python_error();
        return r != 0;
    }
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw nb::python_error();
    nb::object res = nb::steal(r);
    return orv::truthy(res);
}

Py_ssize_t py_len(nb::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

nb::object getitem_or_null(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        nb::handle v = orv::dict_get(mapping, key);
        return v ? nb::borrow(v) : nb::object();
    }
    int has = PySequence_Contains(mapping.ptr(), key.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) return nb::object();
    PyObject *v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::object registry_values(nb::handle self, nb::handle registry) {
    nb::object mapping = orv::attr(self, registry);
    PyObject *values = PyDict_CheckExact(mapping.ptr())
                           ? PyDict_Values(mapping.ptr())
                           : PyObject_CallMethodNoArgs(mapping.ptr(), ORV_STR("values").ptr());
    if (!values) throw nb::python_error();
    return nb::steal(values);
}

void init_record(nb::object self) {
    orv::set_attr(self, ORV_STR("id"), orv::str(co.uuid4()));
    orv::set_attr(self, ORV_STR("graph"), co.digraph());
    orv::set_attr(self, ORV_STR("agent_training_order"), nb::list());
    orv::set_attr(self, ORV_STR("sensors"), nb::list());
    orv::set_attr(self, ORV_STR("perceptors"), nb::list());
    orv::set_attr(self, ORV_STR("agents"), nb::dict());
    orv::set_attr(self, ORV_STR("agent_groups"), nb::list());
    orv::set_attr(self, ORV_STR("agent_orchestrators"), nb::dict());
    orv::set_attr(self, ORV_STR("agents_coordinated"), nb::dict());
    orv::set_attr(self, ORV_STR("environment_name"), nb::none());
    orv::set_attr(self, ORV_STR("agent_to_train"), nb::none());
}

nb::object get_id(nb::object self) { return orv::attr(self, ORV_STR("id")); }

nb::object get_sensors(nb::object self) { return orv::attr(self, ORV_STR("sensors")); }

}  // namespace orch
