// Tracebacks for failures raised by the node's own checks.
#include "stepgate/schema_ops.hpp"

#include <frameobject.h>

namespace stepgate {

namespace {

// Gives `error` a traceback of the running Python stack plus a frame named
// `where`, when it has none yet.
void attach_stack(nb::handle error, const char *where) {
    PyObject *existing = PyException_GetTraceback(error.ptr());
    if (existing) {
        Py_DECREF(existing);
        return;
    }
    PyThreadState *tstate = PyThreadState_Get();
    // A frame of its own for the node's code (built before the error is set).
    PyCodeObject *code = PyCode_NewEmpty("stepgate", where, 0);
    PyObject *globals = code ? PyDict_New() : nullptr;
    PyFrameObject *own = globals ? PyFrame_New(tstate, code, globals, nullptr) : nullptr;
    Py_XDECREF(code);
    Py_XDECREF(globals);
    PyErr_Clear();
    PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(error.ptr())), Py_NewRef(error.ptr()), nullptr);
    if (own) {
        PyTraceBack_Here(own);
        Py_DECREF(own);
    }
    PyFrameObject *frame = PyEval_GetFrame();
    Py_XINCREF(frame);
    while (frame) {
        PyTraceBack_Here(frame);
        PyFrameObject *back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (v && tb) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    PyErr_Clear();
}

}  // namespace

void print_failure(nb::handle error, const char *where) {
    attach_stack(error, where);
    orv::import("traceback").attr("print_exception")(error);
}

}  // namespace stepgate
