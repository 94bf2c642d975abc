// Reads and writes of fields that the interpreter's own modules keep
// private, each standing in for a public call on a path taken per message:
// the state of asyncio's Lock, Condition and Event, asyncio's table of
// running tasks, the level cache of logging.Logger, and the warnings
// module's report of a coroutine never awaited.
//
// They were written for the layout these fields have in Python 3.11, and
// every one of them is guarded: on another version (`layout_known`), for an
// object of another class (a subclass included, whose code may keep its
// state elsewhere), and for a field that is missing or of another shape, the
// accessor answers "cannot tell" and the caller takes the public way.
// Reading a field runs no Python code; no accessor raises or leaves a Python
// error set unless it says so.
#pragma once

#include "runtime/py.hpp"

namespace orv::interp {

namespace detail {
// 1 when the running interpreter is the version the fields were read from,
// 0 when it is another, -1 until it has been read.
extern int known;
bool read_version() noexcept;
}  // namespace detail

// The one version check: whether the running interpreter is the version
// (3.11) whose private fields the accessors below read.  Read once, at the
// first use; a module that relies on the fields calls it at import.
inline bool layout_known() noexcept {
    int k = detail::known;
    return k >= 0 ? k == 1 : detail::read_version();
}

// ---- asyncio.Lock, and the lock inside an asyncio.Condition --------------

// Takes `lock` (an asyncio.Lock, or an asyncio.Condition's lock) when it is
// free and nobody is queued for it, as its `acquire` does without
// suspending; false when the caller must await `acquire` instead.
bool take_lock_now(nb::handle lock) noexcept;
// Releases it when it is held and nobody is queued to be woken, as its
// `release` does; false when the caller must call `release`.
bool release_lock_now(nb::handle lock) noexcept;
// Whether it is free with nobody queued for it, so that `acquire` would take
// it at once; false when that cannot be told.
bool lock_is_free_now(nb::handle lock) noexcept;

// The number of tasks queued for an asyncio.Lock; -1 when it cannot be told.
Py_ssize_t lock_waiter_count(nb::handle lock) noexcept;
// The number of tasks waiting on an asyncio.Condition (in its `wait`, not
// for its lock); -1 when it cannot be told.
Py_ssize_t condition_waiter_count(nb::handle condition) noexcept;

// ---- asyncio.Event and the running task ----------------------------------

// An asyncio.Event's flag: 1 set, 0 clear, -1 when it cannot be told (the
// caller calls `is_set`).
int event_flag(nb::handle event) noexcept;

// The task running on `loop`, or none, as asyncio.current_task(loop)
// answers (read from asyncio's table when its layout is known, otherwise by
// calling it).  Raises (nb::python_error) only when that call fails.
nb::object current_task(nb::handle loop);

// ---- logging.Logger ------------------------------------------------------

// Whether `logger` writes lines of `level`, as its `isEnabledFor` would
// answer, read from the logger's level cache: 1 or 0, or -1 when the cache
// does not tell (the caller calls `isEnabledFor`).  A logger whose class
// replaces `isEnabledFor` is never read.
int logger_enabled_cached(nb::handle logger, int level) noexcept;

// ---- warnings ------------------------------------------------------------

// Warns that `coro` was never awaited the way the interpreter does for its
// own coroutines (naming where it was created when that is tracked); a plain
// RuntimeWarning naming `qualname` otherwise.  May leave an error set (a
// warning turned into an error), for the caller to report.
void warn_never_awaited(PyObject *coro, PyObject *qualname) noexcept;

}  // namespace orv::interp
