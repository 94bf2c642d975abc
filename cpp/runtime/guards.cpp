#include "runtime/guards.hpp"

#include "runtime/interp_private.hpp"
#include "runtime/py.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <exception>

namespace orv {

namespace detail {

thread_local constinit std::uintptr_t stack_limit = UINTPTR_MAX;

namespace {

// The current thread's usable stack, [stack_low, stack_high), both 0 when it
// cannot be told; whether the thread is the process's main thread.
thread_local constinit std::uintptr_t stack_low = 0;
thread_local constinit std::uintptr_t stack_high = 0;
thread_local constinit bool main_thread = false;

bool is_main_thread() { return getpid() == (pid_t) syscall(SYS_gettid); }

// Whether the page just below `addr` belongs to a mapping.
bool mapped_below(std::uintptr_t addr, std::uintptr_t page) {
    unsigned char vec;
    return mincore(reinterpret_cast<void *>(addr - page), page, &vec) == 0;
}

// Looks the current thread's stack up.  glibc reports a thread's usable
// stack (its guard page left out); for the main thread it reports the stack
// limit (`ulimit -s`) counted from the top of the stack, cut short where
// another mapping lies below, which is always so when the limit is
// unlimited.  The kernel keeps a gap of 256 pages between a growing stack
// and the mapping below it, so such a cut bound is raised by that gap.
void look_up_bounds() {
    stack_low = stack_high = 0;
    main_thread = false;
    stack_limit = 0;  // unknown until found
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void *addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !addr || size == 0) return;
    std::uintptr_t low = reinterpret_cast<std::uintptr_t>(addr), high = low + size;
    main_thread = is_main_thread();
    if (main_thread) {
        const std::uintptr_t page = (std::uintptr_t) sysconf(_SC_PAGESIZE);
        const std::uintptr_t gap = 256 * page;
        if (mapped_below(low, page)) low = size > 2 * gap ? low + gap : low + size / 2;
    }
    stack_low = low;
    stack_high = high;
    stack_limit = low + std::min(kStackMargin, std::max(kSmallStackMargin, (high - low) / 4));
}

}  // namespace

bool stack_exhausted_slow(std::uintptr_t sp) noexcept {
    if (stack_limit == UINTPTR_MAX) {
        look_up_bounds();
        if (sp >= stack_limit) return false;
    } else if (main_thread && sp >= stack_low && sp < stack_high) {
        // The main thread's limit can have been raised since it was read.
        look_up_bounds();
        if (sp >= stack_limit) return false;
    }
    // Outside the thread's own stack (a fiber's or a signal handler's stack
    // of someone else's making) the end cannot be told: no check.
    return stack_low != 0 && sp >= stack_low && sp < stack_high;
}

}  // namespace detail

void raise_stack_exhausted(const char *where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s (the thread's stack is nearly exhausted)",
                 where ? where : "");
    throw nb::python_error();
}

std::uintptr_t stack_left() noexcept {
    char here;
    auto sp = reinterpret_cast<std::uintptr_t>(&here);
    if (detail::stack_limit == UINTPTR_MAX) detail::stack_exhausted_slow(sp);  // looks the bounds up
    if (detail::stack_low == 0 || sp < detail::stack_low || sp >= detail::stack_high) return UINTPTR_MAX;
    return sp > detail::stack_limit ? sp - detail::stack_limit : 0;
}

namespace detail {

bool stack_has(std::uintptr_t need) noexcept {
    char here;
    auto sp = reinterpret_cast<std::uintptr_t>(&here);
    if (stack_limit == UINTPTR_MAX) stack_exhausted_slow(sp);  // looks the bounds up
    // Where the end cannot be told, the stack is taken to be short.
    return stack_low != 0 && sp >= stack_low && sp < stack_high && sp - stack_low >= need;
}

namespace {

// What a call run on a thread of its own takes and gives back.
struct Handoff {
    nb::object (*call)(void *);
    void *fn;
    PyObject *context;
    nb::object result;
    std::exception_ptr error;
};

void *run_handoff(void *arg) {
    Handoff &h = *static_cast<Handoff *>(arg);
    PyGILState_STATE gil = PyGILState_Ensure();
    try {
        if (PyContext_Enter(h.context) < 0) throw nb::python_error();
        try {
            h.result = h.call(h.fn);
        } catch (abi::__forced_unwind &) {
            throw;  // the interpreter ends the thread: let it
        } catch (...) {
            h.error = std::current_exception();
        }
        if (PyContext_Exit(h.context) < 0) {
            if (h.error) PyErr_Clear();
            else throw nb::python_error();
        }
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        h.error = std::current_exception();
    }
    PyGILState_Release(gil);
    return nullptr;
}

}  // namespace

nb::object call_on_own_stack(std::uintptr_t need, nb::object (*call)(void *), void *fn) {
    nb::object context = nb::steal(PyContext_CopyCurrent());
    if (!context.is_valid()) throw nb::python_error();
    Handoff h{call, fn, context.ptr(), {}, {}};
    // The thread's own frames and the margin guarded recursions keep come on top.
    const std::uintptr_t page = (std::uintptr_t) sysconf(_SC_PAGESIZE);
    const std::size_t size = (need + kStackMargin + page - 1) / page * page;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, size);
        if (rc == 0) {
            nb::gil_scoped_release unlocked;
            pthread_t thread;
            rc = pthread_create(&thread, &attr, run_handoff, &h);
            if (rc == 0) pthread_join(thread, nullptr);
        }
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        PyErr_SetString(PyExc_RuntimeError, "can't start new thread");
        throw nb::python_error();
    }
    if (h.error) std::rethrow_exception(h.error);
    return std::move(h.result);
}

}  // namespace detail

namespace {

// The C get_running_loop.
PyObject *get_running_loop() { return ORV_ONCE(nb::module_::import_("asyncio.events").attr("get_running_loop")).ptr(); }

PyObject *cancelled_error() {
    return ORV_ONCE(nb::module_::import_("asyncio.exceptions").attr("CancelledError")).ptr();
}

}  // namespace

void raise_if_cancelling() {
    PyObject *running = PyObject_CallNoArgs(get_running_loop());
    if (!running) {
        // No running loop: nothing can be cancelling.
        if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
            PyErr_Clear();
            return;
        }
        throw nb::python_error();
    }
    nb::object loop = nb::steal(running);
    nb::object task = interp::current_task(loop);
    if (task.is_none()) return;
    PyObject *n = PyObject_CallMethodNoArgs(task.ptr(), ORV_STR("cancelling").ptr());
    if (!n) throw nb::python_error();
    long count = PyLong_AsLong(n);
    Py_DECREF(n);
    if (count == -1 && PyErr_Occurred()) throw nb::python_error();
    if (count > 0) {
        PyErr_SetNone(cancelled_error());
        throw nb::python_error();
    }
}

}  // namespace orv
