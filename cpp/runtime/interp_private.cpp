#include "runtime/interp_private.hpp"

namespace orv::interp {

namespace detail {

int known = -1;

bool read_version() noexcept {
    // Built for 3.11, and running on it (as the interpreter reports itself).
    bool same = false;
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    PyObject *info = PySys_GetObject("version_info");  // borrowed
    PyObject *major = info ? PySequence_GetItem(info, 0) : nullptr;
    PyObject *minor = major ? PySequence_GetItem(info, 1) : nullptr;
    same = minor && PyLong_Check(major) && PyLong_Check(minor) && PyLong_AsLong(major) == 3 &&
           PyLong_AsLong(minor) == 11;
    Py_XDECREF(major);
    Py_XDECREF(minor);
    PyErr_Clear();
#endif
    known = same ? 1 : 0;
    return same;
}

}  // namespace detail

namespace {

// The classes whose fields are read, and the public calls some accessors
// fall back to; bound at the first use, kept for the life of the process.
struct Bound {
    PyTypeObject *lock = nullptr;       // asyncio.Lock
    PyTypeObject *condition = nullptr;  // asyncio.Condition
    PyTypeObject *event = nullptr;      // asyncio.Event
    PyTypeObject *deque = nullptr;      // collections.deque (the waiter queues)
    PyObject *is_enabled_for = nullptr; // logging.Logger.isEnabledFor
    PyObject *current_tasks = nullptr;  // asyncio.tasks._current_tasks: loop -> running task
    PyObject *current_task = nullptr;   // asyncio.current_task, the public way
};

Bound *g_bound = nullptr;         // bound at the first use
const Bound *g_fields = nullptr;  // the same, when the fields' layout is known

PyObject *attribute_of(const char *module, const char *name) {
    PyObject *m = PyImport_ImportModule(module);
    PyObject *v = m ? PyObject_GetAttrString(m, name) : nullptr;
    Py_XDECREF(m);
    if (!v) PyErr_Clear();
    return v;
}

PyTypeObject *type_of(const char *module, const char *name) {
    PyObject *v = attribute_of(module, name);
    if (v && !PyType_Check(v)) Py_CLEAR(v);
    return (PyTypeObject *) v;
}

// Binds what it can; what it cannot stays null, and the accessors that need
// it answer "cannot tell".  Two threads may both bind (an import can let
// another thread run): the second binding is kept, the first leaks.
[[gnu::noinline]] const Bound &bind() noexcept {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    auto *b = new Bound;
    b->current_task = attribute_of("asyncio", "current_task");
    if (layout_known()) {
        b->lock = type_of("asyncio.locks", "Lock");
        b->condition = type_of("asyncio.locks", "Condition");
        b->event = type_of("asyncio.locks", "Event");
        b->deque = type_of("collections", "deque");
        b->current_tasks = attribute_of("asyncio.tasks", "_current_tasks");
        if (PyObject *logger = attribute_of("logging", "Logger")) {
            b->is_enabled_for = PyObject_GetAttrString(logger, "isEnabledFor");
            if (!b->is_enabled_for) PyErr_Clear();
            Py_DECREF(logger);
        }
    }
    PyErr_Restore(t, v, tb);
    g_bound = b;
    g_fields = layout_known() ? b : nullptr;
    return *b;
}

const Bound &bound() noexcept { return g_bound ? *g_bound : bind(); }

// What the fields' readers need, or null when the layout is not known.
[[gnu::always_inline]] inline const Bound *fields() noexcept {
    if (const Bound *f = g_fields) [[likely]] return f;
    return g_bound ? nullptr : (bind(), g_fields);
}

// The instance dict of `obj` when its class is exactly `cls`, or null.
[[gnu::always_inline]] inline PyObject *dict_of(PyObject *obj, PyTypeObject *cls) noexcept {
    if (!cls || Py_TYPE(obj) != cls) return nullptr;
    PyObject **dp = _PyObject_GetDictPtr(obj);
    return dp ? *dp : nullptr;
}

// dict[name] (borrowed), or null; leaves no error set.
[[gnu::always_inline]] inline PyObject *item(PyObject *dict, nb::handle name) noexcept {
    PyObject *v = PyDict_GetItemWithError(dict, name.ptr());
    if (!v) PyErr_Clear();
    return v;
}

// The length of the waiter queue `_waiters` in `dict`: a deque, or none
// where a lock has not queued anybody yet (`none_is_empty`); -1 otherwise.
[[gnu::always_inline]] inline Py_ssize_t queue_length(const Bound *b, PyObject *dict, bool none_is_empty) noexcept {
    PyObject *waiters = item(dict, ORV_STR("_waiters"));
    if (!waiters) return -1;
    if (waiters == Py_None) return none_is_empty ? 0 : -1;
    if (!b->deque || Py_TYPE(waiters) != b->deque) return -1;
    return PyObject_Size(waiters);  // a deque's length: no Python code, no error
}

// The dict of the asyncio.Lock behind `lock` (itself, or an
// asyncio.Condition's `_lock`) when the layout is known, or null.
[[gnu::always_inline]] inline PyObject *lock_dict(const Bound *b, nb::handle lock) noexcept {
    PyObject *obj = lock.ptr();
    if (PyObject *cond = dict_of(obj, b->condition)) {
        obj = item(cond, ORV_STR("_lock"));
        if (!obj) return nullptr;
    }
    return dict_of(obj, b->lock);
}

// The lock's dict and its `_locked` flag (True or False) when nobody is
// queued for it: the state in which Lock.acquire takes it and Lock.release
// frees it without another task involved.  A null dict otherwise.
struct LockState {
    PyObject *dict;
    PyObject *locked;
};

[[gnu::always_inline]] inline LockState unqueued_lock(nb::handle lock) noexcept {
    const Bound *b = fields();
    PyObject *dict = b ? lock_dict(b, lock) : nullptr;
    if (!dict) return {nullptr, nullptr};
    PyObject *locked = item(dict, ORV_STR("_locked"));
    if ((locked != Py_True && locked != Py_False) || queue_length(b, dict, true) != 0) return {nullptr, nullptr};
    return {dict, locked};
}

// Sets the lock's `_locked` flag; false when that fails.
[[gnu::always_inline]] inline bool set_locked(PyObject *dict, PyObject *value) noexcept {
    if (PyDict_SetItem(dict, ORV_STR("_locked").ptr(), value) == 0) return true;
    PyErr_Clear();
    return false;
}

// The level as the cache's key, made once for the logging module's own
// levels; null for any other level (or when it cannot be made).
PyObject *level_key(int level) noexcept {
    static PyObject *keys[6] = {};
    if (level < 0 || level > 50 || level % 10 != 0) return nullptr;
    PyObject *&key = keys[level / 10];
    if (!key && !(key = PyLong_FromLong(level))) PyErr_Clear();
    return key;
}

}  // namespace

bool take_lock_now(nb::handle lock) noexcept {
    LockState s = unqueued_lock(lock);
    return s.dict && s.locked == Py_False && set_locked(s.dict, Py_True);
}

bool release_lock_now(nb::handle lock) noexcept {
    LockState s = unqueued_lock(lock);
    return s.dict && s.locked == Py_True && set_locked(s.dict, Py_False);
}

bool lock_is_free_now(nb::handle lock) noexcept {
    LockState s = unqueued_lock(lock);
    return s.dict && s.locked == Py_False;
}

Py_ssize_t lock_waiter_count(nb::handle lock) noexcept {
    const Bound *b = fields();
    PyObject *dict = b ? dict_of(lock.ptr(), b->lock) : nullptr;
    return dict ? queue_length(b, dict, true) : -1;
}

Py_ssize_t condition_waiter_count(nb::handle condition) noexcept {
    const Bound *b = fields();
    PyObject *dict = b ? dict_of(condition.ptr(), b->condition) : nullptr;
    return dict ? queue_length(b, dict, false) : -1;
}

int event_flag(nb::handle event) noexcept {
    const Bound *b = fields();
    PyObject *dict = b ? dict_of(event.ptr(), b->event) : nullptr;
    PyObject *value = dict ? item(dict, ORV_STR("_value")) : nullptr;
    if (value == Py_True) return 1;
    if (value == Py_False) return 0;
    return -1;
}

nb::object current_task(nb::handle loop) {
    const Bound *b = fields();
    if (b && b->current_tasks && PyDict_CheckExact(b->current_tasks)) {
        // What asyncio.current_task(loop) reads, without its Python frame.
        PyObject *task = PyDict_GetItemWithError(b->current_tasks, loop.ptr());
        if (task) return nb::borrow(task);
        if (!PyErr_Occurred()) return nb::none();
        PyErr_Clear();
    }
    PyObject *current = bound().current_task;
    if (!current) {
        PyErr_SetString(PyExc_RuntimeError, "asyncio.current_task is not available");
        throw nb::python_error();
    }
    PyObject *task = PyObject_CallOneArg(current, loop.ptr());
    if (!task) throw nb::python_error();
    return nb::steal(task);
}

int logger_enabled_cached(nb::handle logger, int level) noexcept {
    const Bound *b = fields();
    PyObject *lg = logger.ptr();
    // What logging.Logger.isEnabledFor does: `disabled`, then the level cache.
    if (!b || !lg || !b->is_enabled_for ||
        _PyType_Lookup(Py_TYPE(lg), ORV_STR("isEnabledFor").ptr()) != b->is_enabled_for)
        return -1;
    PyObject **dp = _PyObject_GetDictPtr(lg);
    PyObject *dict = dp ? *dp : nullptr;
    if (!dict) return -1;
    PyObject *disabled = item(dict, ORV_STR("disabled"));
    if (disabled == Py_True) return 0;
    if (disabled != Py_False) return -1;
    PyObject *cache = item(dict, ORV_STR("_cache"));
    if (!cache || !PyDict_CheckExact(cache)) return -1;
    PyObject *key = level_key(level);
    PyObject *cached = key ? item(cache, nb::handle(key)) : nullptr;
    if (cached == Py_True) return 1;
    if (cached == Py_False) return 0;
    return -1;
}

void warn_never_awaited(PyObject *coro, PyObject *qualname) noexcept {
    // The warnings module's own report, looked up at each use (it is rare).
    PyObject *fn = nullptr;
    if (layout_known()) {
        fn = attribute_of("warnings", "_warn_unawaited_coroutine");
        if (fn && !PyCallable_Check(fn)) Py_CLEAR(fn);
    }
    if (fn) {
        PyObject *r = PyObject_CallOneArg(fn, coro);
        Py_DECREF(fn);
        Py_XDECREF(r);
        return;
    }
    PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", qualname ? qualname : Py_None);
}

}  // namespace orv::interp
