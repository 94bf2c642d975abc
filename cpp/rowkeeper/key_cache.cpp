// The decoder's string cache: what is made on a miss, and the process-wide tables.
#include "rowkeeper/key_cache.hpp"

namespace rowkeeper {

// Process-wide on purpose: both map text to immutable str (a guess of the
// next key is checked against the text before it is used), so what one
// processor leaves there is exactly what another would make, and the keys
// every step carries are made once for all of them; each table is bounded.
KeyCache g_key_cache;
KeyOrder g_key_order;

PyObject *KeyCache::add(PyObject **b, const char *p, size_t n) {
    PyObject *s = ascii_str(p, n);
    if (!s) return nullptr;
    Py_XDECREF(b[1]);
    b[1] = b[0];
    b[0] = Py_NewRef(s);
    return s;
}

PyObject *KeyCache::intern(PyObject **b, PyObject *s) {
    PyObject *interned = Py_NewRef(s);
    PyUnicode_InternInPlace(&interned);
    if (b[0] == s) Py_SETREF(b[0], Py_NewRef(interned));
    Py_DECREF(s);
    return interned;
}

}  // namespace rowkeeper
