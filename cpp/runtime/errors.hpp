// Errors crossing between C++ and Python.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <exception>

namespace orv {

namespace nb = nanobind;

// Sets the interpreter's error from a C++ exception (Python errors are
// restored as they were, with their traceback).
void set_python_error(std::exception_ptr ep) noexcept;

// Raises `type` with a printf-style text (PyErr_Format rules).
[[noreturn]] void raise(PyObject *type, const char *fmt, ...);

// Raises the host's generic exception (`Exception`) with a fixed text.
[[noreturn]] void raise_generic(const char *text);

// Throws the interpreter's pending error as a C++ exception.
[[noreturn]] inline void throw_pending() { throw nb::python_error(); }

// For use inside `catch (...)`: returns the exception being handled as a
// Python exception object when it is an ordinary error (an `Exception`
// subclass, or any C++ exception); rethrows anything else (cancellation,
// GeneratorExit, KeyboardInterrupt, SystemExit) untouched.
nb::object ordinary_error();

// True when the Python error `e` is an ordinary error.
inline bool is_ordinary(const nb::python_error &e) noexcept { return e.matches(PyExc_Exception); }

}  // namespace orv
