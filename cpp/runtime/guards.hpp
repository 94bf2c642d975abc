// Guards that keep C++ code as safe as the Python it stands in for: the
// interpreter's recursion limit, the native stack of the current thread,
// and cancellation that 3.11 can lose.
#pragma once

#include "runtime/py.hpp"

#include <cstddef>
#include <cstdint>

namespace orv {

// What a recursion keeps free of the thread's stack: a level that starts
// with less than this left raises RecursionError.  It covers the deepest
// stretch of native stack used past the last guarded level: one level of our
// frames, nanobind's dispatch and the interpreter's frames of the Python
// called in between; raising and unwinding; nested deallocations (the
// interpreter defers them past 50 levels) and the warnings they may emit.
// That stretch was measured at under 16 KiB (under 64 KiB with
// AddressSanitizer, whose frames are larger).  A small stack keeps a quarter
// of itself, at least kSmallStackMargin, so that a thread made with a few
// hundred KiB still runs the guarded code it has room for.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::uintptr_t kStackScale = 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr std::uintptr_t kStackScale = 2;
#else
inline constexpr std::uintptr_t kStackScale = 1;
#endif
#else
inline constexpr std::uintptr_t kStackScale = 1;
#endif
inline constexpr std::uintptr_t kStackMargin = 128 * 1024 * kStackScale;
inline constexpr std::uintptr_t kSmallStackMargin = 32 * 1024 * kStackScale;

namespace detail {
// Addresses below this one are within the margin of the end of the current
// thread's stack (UINTPTR_MAX until the thread's bounds have been looked up,
// 0 when they are unknown).
extern thread_local constinit std::uintptr_t stack_limit;
bool stack_exhausted_slow(std::uintptr_t sp) noexcept;
}  // namespace detail

// True when the current thread's stack has less than its margin left below
// the caller's frame.  Sets no Python error; for code that reports failure
// by its return value.
inline bool stack_exhausted() noexcept {
    char here;
    auto sp = reinterpret_cast<std::uintptr_t>(&here);
    if (sp >= detail::stack_limit) [[likely]] return false;
    return detail::stack_exhausted_slow(sp);
}

// Raises RecursionError (as nb::python_error) for a stack nearly exhausted.
void raise_stack_exhausted(const char *where);

// Bytes of the current thread's stack left below the caller's frame before
// the margin that guarded recursions keep free; UINTPTR_MAX where the end of
// the stack cannot be told.
std::uintptr_t stack_left() noexcept;

// What a library that recurses without a guard of its own keeps free of the
// end of the thread's stack, past the levels counted for it: its entry and
// the frames it runs after the last level (raising included).
inline constexpr std::uintptr_t kLibraryReserve = 32 * 1024 * kStackScale;

// Bytes of the current thread's stack left below the caller's frame for such
// a library: all but kLibraryReserve to the end of the stack (the margin of
// guarded recursions is not kept: the library's levels are counted instead);
// UINTPTR_MAX where the end of the stack cannot be told.
std::uintptr_t library_stack_left() noexcept;

// Raises RecursionError (as nb::python_error) when `data` nests deeper than
// the stack left to such a library (library_stack_left) has room for, at
// `level_bytes` of stack per level: for data about to be handed to a library
// that recurses over it without a guard of its own (it would overflow the
// stack instead).  Every kind a record library's dump walks counts as a
// level: dicts (keys and values), lists, tuples, sets, frozensets and deques,
// subclasses included, and the library's models (two levels each: their
// serializer takes about twice the stack) and dataclasses, whose fields
// (their instance dictionary, a model's extra fields) are walked.  A
// level met again on its own path (a cycle) is left for the library to
// report.  `what` ends the message, e.g. " while dumping the record".
void check_nesting(nb::handle data, std::size_t level_bytes, const char *what);

// Counts one level of the interpreter's recursion depth for as long as it
// lives; a level past the limit, or one that would leave the thread's stack
// nearly exhausted, raises RecursionError (as nb::python_error).
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (stack_exhausted()) raise_stack_exhausted(where);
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
