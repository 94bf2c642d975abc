/*
 * Holds one Python logger for C++ code: init fetches it from the host's get_logger and binds it,
 * enabled asks its isEnabledFor on every call, and emit hands the level, the format and the
 * arguments to its log method so that Python does the formatting. A failing Python call is
 * rethrown as nb::python_error.
 */
#include "runtime/logging.hpp"

#include "runtime/py.hpp"

namespace orv {

void Logger::init(const char *module_name) {
    nb::object get_logger = import("orvia_core.utils.logger").attr("get_logger");
    bind(get_logger(module_name));
}

void Logger::bind(nb::handle logger) {
    // The new reference is taken before the old one is dropped, so rebinding the same logger never
    // frees it.
    Py_XSETREF(logger_, Py_NewRef(logger.ptr()));
}

bool Logger::enabled(int level) const {
    if (!logger_) return false;
    PyObject *lv = PyLong_FromLong(level);
    PyObject *r = PyObject_CallMethodOneArg(logger_, ORV_STR("isEnabledFor").ptr(), lv);
    Py_DECREF(lv);
    if (!r) throw nb::python_error();
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) throw nb::python_error();
    return t != 0;
}

void Logger::emit(int level, const char *fmt, nb::tuple args, bool exc_info) const {
    nb::object log = nb::borrow(logger_).attr("log");
    nb::list call_args;
    call_args.append(level);
    call_args.append(nb::str(fmt));
    for (nb::handle a : args) call_args.append(a);
    nb::tuple t = nb::tuple(call_args);
    if (exc_info) {
        nb::dict kw;
        kw["exc_info"] = true;
        PyObject *r = PyObject_Call(log.ptr(), t.ptr(), kw.ptr());
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    } else {
        PyObject *r = PyObject_Call(log.ptr(), t.ptr(), nullptr);
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    }
}

}  // namespace orv
