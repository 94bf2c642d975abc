// Guards that keep C++ code as safe as the Python it stands in for: the
// interpreter's recursion limit, the native stack of the current thread,
// and cancellation that 3.11 can lose.
#pragma once

#include "runtime/py.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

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

namespace detail {
bool stack_has(std::uintptr_t need) noexcept;
nb::object call_on_own_stack(std::uintptr_t need, nb::object (*call)(void *), void *fn);
}  // namespace detail

// Calls `fn` (a callable that uses the Python API and returns nb::object)
// where the stack has at least `need` bytes below it: on this thread when
// its stack has them, otherwise on a thread of its own with a stack of that
// size, which this thread waits for with the interpreter lock released, as a
// Python thread waits.  What `fn` returns or raises comes back here; it sees
// this thread's context variables (a copy).  For a library that recurses
// over data without a guard of its own: `need` is what its deepest work
// takes, so whatever the data it ends in the library's own error or in its
// result, never in a stack overflow, whichever thread asks.
template <class F>
nb::object with_stack(std::uintptr_t need, F &&fn) {
    if (detail::stack_has(need)) [[likely]] return fn();
    using Fn = std::remove_reference_t<F>;
    return detail::call_on_own_stack(need, [](void *f) -> nb::object { return (*static_cast<Fn *>(f))(); },
                                     const_cast<void *>(static_cast<const void *>(std::addressof(fn))));
}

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
