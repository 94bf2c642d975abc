/*
 * Turns Python str objects into UTF-8 C++ text, raising the pending Python error as
 * nb::python_error whenever a check or conversion fails.
 */
#include "runtime/py.hpp"

namespace orv {

std::string_view text_of(nb::handle h) {
    if (!PyUnicode_Check(h.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(h.ptr())->tp_name);
        throw nb::python_error();
    }
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
    if (!s) throw nb::python_error();
    return std::string_view(s, (size_t) n);
}

std::string to_string(nb::handle h) {
    nb::str s = str(h);
    // The view points into the UTF-8 buffer that s keeps, so it is copied before s goes out of
    // scope.
    return std::string(text_of(s));
}

}  // namespace orv
