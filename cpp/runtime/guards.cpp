#include "runtime/guards.hpp"

#include "runtime/interp_private.hpp"
#include "runtime/py.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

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

std::uintptr_t library_stack_left() noexcept {
    char here;
    auto sp = reinterpret_cast<std::uintptr_t>(&here);
    if (detail::stack_limit == UINTPTR_MAX) detail::stack_exhausted_slow(sp);  // looks the bounds up
    if (detail::stack_low == 0 || sp < detail::stack_low || sp >= detail::stack_high) return UINTPTR_MAX;
    std::uintptr_t end = detail::stack_low + kLibraryReserve;
    return sp > end ? sp - end : 0;
}

namespace {

// One level on the walk's path: a strong reference to it, what its items are
// taken from (itself, or for a deque or an object a list of its own), the
// position of its next item, and the greatest number of levels found below
// it so far.
struct NestFrame {
    PyObject *container;
    PyObject *items;  // a new reference when it is not `container`
    Py_ssize_t pos;
    std::size_t below;
    PyObject *value;  // dicts: the value to walk next, after its key
    std::size_t weight;  // the levels it counts for
};

// A model's own serializer takes about twice the stack of a container's
// (a dataclass's about as much): it counts for two levels.
constexpr std::size_t kModelLevels = 2;

PyObject *interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return s;  // kept for the life of the process
}

PyTypeObject *deque_type() {
    return (PyTypeObject *) ORV_ONCE(nb::module_::import_("collections").attr("deque")).ptr();
}

// Objects whose fields a record library's dump walks: its own models and
// dataclasses (told by their class, without running any Python code).
bool has_fields(PyTypeObject *type) {
    static PyObject *serializer = interned("__pydantic_serializer__");
    static PyObject *dataclass_fields = interned("__dataclass_fields__");
    return _PyType_Lookup(type, serializer) || _PyType_Lookup(type, dataclass_fields);
}

bool is_level(PyObject *v) {
    PyTypeObject *type = Py_TYPE(v);
    const unsigned long flags = type->tp_flags;
    if (flags & (Py_TPFLAGS_DICT_SUBCLASS | Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS)) return true;
    if (flags & (Py_TPFLAGS_UNICODE_SUBCLASS | Py_TPFLAGS_LONG_SUBCLASS | Py_TPFLAGS_BYTES_SUBCLASS |
                 Py_TPFLAGS_TYPE_SUBCLASS))
        return false;
    if (v == Py_None || PyFloat_CheckExact(v)) return false;
    return PyAnySet_Check(v) || PyObject_TypeCheck(v, deque_type()) || has_fields(type);
}

bool is_container(PyObject *v) {
    const unsigned long flags = Py_TYPE(v)->tp_flags;
    return (flags & (Py_TPFLAGS_DICT_SUBCLASS | Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS)) ||
           PyAnySet_Check(v);
}

// Appends the values of `dict` (a dict, or anything else: nothing) to `out`.
void append_values(PyObject *out, PyObject *dict) {
    if (!dict || !PyDict_Check(dict)) return;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (PyList_Append(out, value) < 0) throw nb::python_error();
}

// The slot of a model's extra fields (a member descriptor), or null for
// any other type.
PyObject *extra_slot(PyTypeObject *type) {
    static PyObject *name = interned("__pydantic_extra__");
    PyObject *descr = _PyType_Lookup(type, name);
    return descr && Py_IS_TYPE(descr, &PyMemberDescr_Type) ? descr : nullptr;
}

// What the items of level `v` are taken from: `v` itself for the built-in
// containers; for a deque a list of its items; for a model or a dataclass a
// list of its fields' values (its instance dictionary, then a model's extra
// fields).  Nothing but C code runs: the items of an object are read
// through its instance dictionary and the slot's own descriptor.
PyObject *items_of(PyObject *v) {
    if (is_container(v)) return v;
    if (PyObject_TypeCheck(v, deque_type())) {
        // Through the deque's own iterator: a subclass's __iter__ is never run.
        nb::object it = nb::steal(deque_type()->tp_iter(v));
        if (!it.is_valid()) throw nb::python_error();
        nb::object items = nb::steal(PyList_New(0));
        if (!items.is_valid()) throw nb::python_error();
        while (PyObject *item = PyIter_Next(it.ptr())) {
            int failed = PyList_Append(items.ptr(), item);
            Py_DECREF(item);
            if (failed < 0) throw nb::python_error();
        }
        if (PyErr_Occurred()) throw nb::python_error();
        return items.release().ptr();
    }
    nb::object items = nb::steal(PyList_New(0));
    if (!items.is_valid()) throw nb::python_error();
    nb::object fields = nb::steal(PyObject_GenericGetDict(v, nullptr));
    if (!fields.is_valid()) PyErr_Clear();  // slots only: no dictionary to read
    append_values(items.ptr(), fields.ptr());
    if (PyObject *descr = extra_slot(Py_TYPE(v))) {
        nb::object extra = nb::steal(Py_TYPE(descr)->tp_descr_get(descr, v, (PyObject *) Py_TYPE(v)));
        if (!extra.is_valid()) PyErr_Clear();  // not set
        append_values(items.ptr(), extra.ptr());
    }
    return items.release().ptr();
}

// The next item of the frame's level to walk (borrowed), or null when it
// has no more.  Only the containers' own C iteration runs: no Python code,
// so nothing on the path changes under the walk.
PyObject *next_item(NestFrame &f) {
    PyObject *c = f.items;
    if (PyDict_Check(c)) {
        if (PyObject *value = f.value) {
            f.value = nullptr;
            return value;
        }
        PyObject *key, *value;
        if (!PyDict_Next(c, &f.pos, &key, &value)) return nullptr;
        if (!is_level(key)) return value;
        f.value = value;
        return key;
    }
    if (PyList_Check(c)) return f.pos < PyList_GET_SIZE(c) ? PyList_GET_ITEM(c, f.pos++) : nullptr;
    if (PyTuple_Check(c)) return f.pos < PyTuple_GET_SIZE(c) ? PyTuple_GET_ITEM(c, f.pos++) : nullptr;
    PyObject *key;
    Py_hash_t hash;
    return _PySet_NextEntry(c, &f.pos, &key, &hash) ? key : nullptr;
}

std::size_t weight_of(PyObject *v) {
    return !is_container(v) && extra_slot(Py_TYPE(v)) ? kModelLevels : 1;
}

void push_level(std::vector<NestFrame> &path, PyObject *v, std::size_t weight) {
    PyObject *items = items_of(v);
    Py_INCREF(v);
    path.push_back({v, items, 0, 0, nullptr, weight});
}

void release(NestFrame &f) {
    if (f.items != f.container) Py_DECREF(f.items);
    Py_DECREF(f.container);
}

[[noreturn]] void raise_too_deep(const char *what, std::size_t room) {
    PyErr_Format(PyExc_RecursionError,
                 "maximum recursion depth exceeded%s: the data nests deeper than the %zu levels the thread's stack "
                 "has room for",
                 what ? what : "", room);
    throw nb::python_error();
}

}  // namespace

void check_nesting(nb::handle data, std::size_t level_bytes, const char *what) {
    if (!is_level(data.ptr())) return;
    std::uintptr_t left = library_stack_left();
    if (left == UINTPTR_MAX) return;
    std::size_t room = left / level_bytes;
    bool refreshed = !detail::main_thread;
    // True when `depth` levels do not fit.  The main thread's stack limit can
    // have been raised since it was read: it is read again once, first.
    auto too_deep = [&](std::size_t depth) {
        if (depth <= room) return false;
        if (!refreshed) {
            refreshed = true;
            detail::look_up_bounds();
            left = library_stack_left();
            if (left == UINTPTR_MAX) return false;
            room = left / level_bytes;
        }
        return depth > room;
    };

    // Depth-first, without recursion of its own.  A level that more than
    // one reference holds may be met again (shared, or in a cycle): it is
    // walked once, and the levels below it are remembered (kOnPath while it is
    // on the path).  One held by its parent alone is met once only.
    constexpr std::size_t kOnPath = SIZE_MAX;
    std::unordered_map<PyObject *, std::size_t> height;
    std::vector<NestFrame> path;
    std::size_t levels = 0;  // counted on the path
    try {
        levels = weight_of(data.ptr());
        if (too_deep(levels)) raise_too_deep(what, room);
        push_level(path, data.ptr(), levels);
        height[data.ptr()] = kOnPath;
        while (!path.empty()) {
            NestFrame &top = path.back();
            PyObject *item = next_item(top);
            if (!item) {
                // Finished: its height (itself and the levels below it) goes to its parent.
                std::size_t h = top.below + top.weight;
                if (auto entry = height.find(top.container); entry != height.end()) entry->second = h;
                levels -= top.weight;
                release(top);
                path.pop_back();
                if (!path.empty()) path.back().below = std::max(path.back().below, h);
                continue;
            }
            if (!is_level(item)) continue;
            // An object's fields are held by its dictionary, not by the list read from it.
            std::size_t holders = top.items == top.container ? 1 : 2;
            if (Py_REFCNT(item) > (Py_ssize_t) holders) {
                auto [seen, fresh] = height.try_emplace(item, kOnPath);
                if (!fresh) {
                    // Walked before, or a cycle (left for the library to report).
                    if (seen->second == kOnPath) continue;
                    top.below = std::max(top.below, seen->second);
                    if (too_deep(levels + seen->second)) raise_too_deep(what, room);
                    continue;
                }
            }
            std::size_t weight = weight_of(item);
            if (too_deep(levels + weight)) raise_too_deep(what, room);
            push_level(path, item, weight);
            levels += weight;
        }
    } catch (...) {
        for (NestFrame &f : path) release(f);
        throw;
    }
}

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
