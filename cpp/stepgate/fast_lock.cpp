// Taking and releasing an uncontended asyncio lock without Python calls.
#include "stepgate/common.hpp"

namespace stepgate {

namespace {

// The asyncio.Lock behind `lock` (itself, or an asyncio.Condition's lock),
// or null for any other kind.
PyObject *plain_lock_dict(nb::handle lock) {
    PyObject *obj = lock.ptr();
    if ((PyObject *) Py_TYPE(obj) == host.condition_cls.ptr()) {
        PyObject **dp = _PyObject_GetDictPtr(obj);
        if (!dp || !*dp) return nullptr;
        obj = PyDict_GetItemWithError(*dp, ORV_STR("_lock").ptr());
        if (!obj) {
            PyErr_Clear();
            return nullptr;
        }
    }
    if ((PyObject *) Py_TYPE(obj) != host.lock_cls.ptr()) return nullptr;
    PyObject **dp = _PyObject_GetDictPtr(obj);
    return dp ? *dp : nullptr;
}

// The lock's dict and its `_locked` value when nobody is queued for it (the
// state in which Lock.acquire takes it and Lock.release frees it without a
// Python call), or null when it is of another kind, contended or unreadable.
// Sets no Python error.
PyObject *unqueued_lock_dict(nb::handle lock, PyObject *&locked) {
    PyObject *dict = plain_lock_dict(lock);
    locked = dict ? PyDict_GetItemWithError(dict, ORV_STR("_locked").ptr()) : nullptr;
    if (!locked || waiter_count(dict, ORV_STR("_waiters").ptr()) != 0) {
        PyErr_Clear();
        return nullptr;
    }
    return dict;
}

}  // namespace

Py_ssize_t waiter_count(PyObject *dict, PyObject *name) noexcept {
    PyObject *waiters = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
    if (!waiters) {
        PyErr_Clear();
        return -1;
    }
    if (waiters == Py_None) return 0;
    Py_ssize_t n = PyObject_Size(waiters);
    if (n < 0) PyErr_Clear();
    return n;
}

bool take_now(nb::handle lock) {
    // What Lock.acquire does before it would wait: free, nobody queued.
    PyObject *locked;
    PyObject *dict = unqueued_lock_dict(lock, locked);
    if (!dict || locked != Py_False) return false;
    if (PyDict_SetItem(dict, ORV_STR("_locked").ptr(), Py_True) < 0) throw nb::python_error();
    return true;
}

bool is_free_now(nb::handle lock) noexcept {
    PyObject *locked;
    return unqueued_lock_dict(lock, locked) && locked == Py_False;
}

bool release_now(nb::handle lock) noexcept {
    // What Lock.release does when nobody is queued to be woken.
    PyObject *locked;
    PyObject *dict = unqueued_lock_dict(lock, locked);
    if (!dict || locked != Py_True) return false;
    if (PyDict_SetItem(dict, ORV_STR("_locked").ptr(), Py_False) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace stepgate
