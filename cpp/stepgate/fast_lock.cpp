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

}  // namespace

bool take_now(nb::handle lock) {
    PyObject *dict = plain_lock_dict(lock);
    if (!dict) return false;
    PyObject *locked = PyDict_GetItemWithError(dict, ORV_STR("_locked").ptr());
    PyObject *waiters = locked ? PyDict_GetItemWithError(dict, ORV_STR("_waiters").ptr()) : nullptr;
    if (!waiters) {
        PyErr_Clear();
        return false;
    }
    // What Lock.acquire does before it would wait: free, nobody queued.
    if (locked != Py_False) return false;
    if (waiters != Py_None) {
        Py_ssize_t n = PyObject_Size(waiters);
        if (n != 0) {
            if (n < 0) PyErr_Clear();
            return false;
        }
    }
    if (PyDict_SetItem(dict, ORV_STR("_locked").ptr(), Py_True) < 0) throw nb::python_error();
    return true;
}

bool is_free_now(nb::handle lock) noexcept {
    PyObject *dict = plain_lock_dict(lock);
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    PyObject *locked = PyDict_GetItemWithError(dict, ORV_STR("_locked").ptr());
    PyObject *waiters = locked == Py_False ? PyDict_GetItemWithError(dict, ORV_STR("_waiters").ptr()) : nullptr;
    if (!waiters) {
        PyErr_Clear();
        return false;
    }
    if (waiters == Py_None) return true;
    Py_ssize_t n = PyObject_Size(waiters);
    if (n < 0) PyErr_Clear();
    return n == 0;
}

bool release_now(nb::handle lock) noexcept {
    PyObject *dict = plain_lock_dict(lock);
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    PyObject *locked = PyDict_GetItemWithError(dict, ORV_STR("_locked").ptr());
    PyObject *waiters = locked ? PyDict_GetItemWithError(dict, ORV_STR("_waiters").ptr()) : nullptr;
    if (!waiters) {
        PyErr_Clear();
        return false;
    }
    // What Lock.release does when nobody is queued to be woken.
    if (locked != Py_True) return false;
    if (waiters != Py_None) {
        Py_ssize_t n = PyObject_Size(waiters);
        if (n != 0) {
            if (n < 0) PyErr_Clear();
            return false;
        }
    }
    if (PyDict_SetItem(dict, ORV_STR("_locked").ptr(), Py_False) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace stepgate
