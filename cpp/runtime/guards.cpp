#include "runtime/guards.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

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

namespace {

struct AsyncioRefs {
    PyObject *get_running_loop;  // the C get_running_loop
    PyObject *current_tasks;     // loop -> running task, the dict current_task() reads
    PyObject *cancelled_error;
    PyObject *cancelling;        // interned "cancelling"
};

const AsyncioRefs &asyncio_refs() {
    static AsyncioRefs refs = [] {
        nb::object tasks = nb::steal(PyImport_ImportModule("asyncio.tasks"));
        nb::object events = nb::steal(PyImport_ImportModule("asyncio.events"));
        nb::object exceptions = nb::steal(PyImport_ImportModule("asyncio.exceptions"));
        if (!tasks.is_valid() || !events.is_valid() || !exceptions.is_valid()) throw nb::python_error();
        AsyncioRefs r{PyObject_GetAttrString(events.ptr(), "get_running_loop"),
                      PyObject_GetAttrString(tasks.ptr(), "_current_tasks"),
                      PyObject_GetAttrString(exceptions.ptr(), "CancelledError"),
                      PyUnicode_InternFromString("cancelling")};
        if (!r.get_running_loop || !r.current_tasks || !r.cancelled_error || !r.cancelling)
            throw nb::python_error();
        return r;  // kept for the life of the process
    }();
    return refs;
}

}  // namespace

void raise_if_cancelling() {
    const AsyncioRefs &refs = asyncio_refs();
    PyObject *loop = PyObject_CallNoArgs(refs.get_running_loop);
    if (!loop) {
        // No running loop: nothing can be cancelling.
        if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
            PyErr_Clear();
            return;
        }
        throw nb::python_error();
    }
    // The same look-up as asyncio.current_task(), without its Python frame.
    PyObject *task = PyDict_Check(refs.current_tasks) ? PyDict_GetItemWithError(refs.current_tasks, loop)
                                                      : PyObject_GetItem(refs.current_tasks, loop);
    bool borrowed = PyDict_Check(refs.current_tasks);
    Py_DECREF(loop);
    if (!task) {
        if (PyErr_Occurred() && !(PyErr_ExceptionMatches(PyExc_KeyError) && (PyErr_Clear(), true)))
            throw nb::python_error();
        return;
    }
    nb::object t = borrowed ? nb::borrow(task) : nb::steal(task);
    PyObject *n = PyObject_CallMethodNoArgs(t.ptr(), refs.cancelling);
    if (!n) throw nb::python_error();
    long count = PyLong_AsLong(n);
    Py_DECREF(n);
    if (count == -1 && PyErr_Occurred()) throw nb::python_error();
    if (count > 0) {
        PyErr_SetNone(refs.cancelled_error);
        throw nb::python_error();
    }
}

}  // namespace orv
