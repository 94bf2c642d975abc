#include "runtime/guards.hpp"

namespace orv {

namespace {

struct AsyncioRefs {
    PyObject *get_running_loop;  // the C get_running_loop
    PyObject *current_tasks;     // loop -> running task, the dict current_task() reads
    PyObject *cancelled_error;
    PyObject *cancelling;        // interned "cancelling"
};

const AsyncioRefs &asyncio_refs() {
    static AsyncioRefs refs = [] {
        nb::object tasks = nb::steal(PyImport_ImportModule("asyncio.tasks"));
        nb::object events = nb::steal(PyImport_ImportModule("asyncio.events"));
        nb::object exceptions = nb::steal(PyImport_ImportModule("asyncio.exceptions"));
        if (!tasks.is_valid() || !events.is_valid() || !exceptions.is_valid()) throw nb::python_error();
        AsyncioRefs r{PyObject_GetAttrString(events.ptr(), "get_running_loop"),
                      PyObject_GetAttrString(tasks.ptr(), "_current_tasks"),
                      PyObject_GetAttrString(exceptions.ptr(), "CancelledError"),
                      PyUnicode_InternFromString("cancelling")};
        if (!r.get_running_loop || !r.current_tasks || !r.cancelled_error || !r.cancelling)
            throw nb::python_error();
        return r;  // kept for the life of the process
    }();
    return refs;
}

}  // namespace

void raise_if_cancelling() {
    const AsyncioRefs &refs = asyncio_refs();
    PyObject *loop = PyObject_CallNoArgs(refs.get_running_loop);
    if (!loop) {
        // No running loop: nothing can be cancelling.
        if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
            PyErr_Clear();
            return;
        }
        throw nb::python_error();
    }
    // The same look-up as asyncio.current_task(), without its Python frame.
    PyObject *task = PyDict_Check(refs.current_tasks) ? PyDict_GetItemWithError(refs.current_tasks, loop)
                                                      : PyObject_GetItem(refs.current_tasks, loop);
    bool borrowed = PyDict_Check(refs.current_tasks);
    Py_DECREF(loop);
    if (!task) {
        if (PyErr_Occurred() && !(PyErr_ExceptionMatches(PyExc_KeyError) && (PyErr_Clear(), true)))
            throw nb::python_error();
        return;
    }
    nb::object t = borrowed ? nb::borrow(task) : nb::steal(task);
    PyObject *n = PyObject_CallMethodNoArgs(t.ptr(), refs.cancelling);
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
