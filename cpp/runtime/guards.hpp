// Guards shared by the modules: the interpreter's recursion limit for C++
// recursion.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

namespace orv {

namespace nb = nanobind;

// Holds one level of the interpreter's recursion depth for its lifetime; a
// recursion past the limit raises RecursionError as Python code would.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace orv
