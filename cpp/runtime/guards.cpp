#include "runtime/guards.hpp"

namespace orv {

namespace {

struct AsyncioRefs {
    PyObject *current_task;
    PyObject *cancelled_error;
};

const AsyncioRefs &asyncio_refs() {
    static AsyncioRefs refs = [] {
        PyObject *mod = PyImport_ImportModule("asyncio");
        if (!mod) throw nb::python_error();
        AsyncioRefs r{PyObject_GetAttrString(mod, "current_task"), PyObject_GetAttrString(mod, "CancelledError")};
        Py_DECREF(mod);
        if (!r.current_task || !r.cancelled_error) throw nb::python_error();
        return r;  // kept for the life of the process
    }();
    return refs;
}

}  // namespace

void raise_if_cancelling() {
    const AsyncioRefs &refs = asyncio_refs();
    PyObject *task = PyObject_CallNoArgs(refs.current_task);
    if (!task) {
        // No running loop: nothing can be cancelling.
        if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
            PyErr_Clear();
            return;
        }
        throw nb::python_error();
    }
    nb::object t = nb::steal(task);
    if (t.is_none()) return;
    PyObject *n = PyObject_CallMethod(t.ptr(), "cancelling", nullptr);
    if (!n) throw nb::python_error();
    long count = PyLong_AsLong(n);
    Py_DECREF(n);
    if (count == -1 && PyErr_Occurred()) throw nb::python_error();
    if (count > 0) {
        PyErr_SetNone(refs.cancelled_error);
        throw nb::python_error();
    }
}

}  // namespace orv
