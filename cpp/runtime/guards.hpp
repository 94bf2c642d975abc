// Guards that keep C++ code as safe as the Python it stands in for: the
// interpreter's recursion limit, and cancellation that 3.11 can lose.
#pragma once

#include "runtime/py.hpp"

namespace orv {

// Counts one level of the interpreter's recursion depth for as long as it
// lives; a level past the limit raises RecursionError (as nb::python_error).
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// Raises asyncio.CancelledError when the current task has a cancellation
// pending (`cancelling() > 0`).  On 3.11 `asyncio.wait_for` can return
// normally although its task was cancelled; a loop calls this after each
// await so one cancel always ends it.
void raise_if_cancelling();

}  // namespace orv
