// The compact float vector and the empty mapping of buffered rows.
#include "rowkeeper/rows/compact_values.hpp"
#include "runtime/py.hpp"

#include <cstddef>
#include <cstring>

namespace rowkeeper {

// Set by init_compact_values; is_float_vector compares types against it, and float_vector_new
// allocates from it, so that init must come first.
PyTypeObject *g_float_vector_type = nullptr;

namespace {

using FloatVector = FloatVectorObject;
PyTypeObject *&g_type = g_float_vector_type;

inline FloatVector *as_vec(PyObject *o) { return reinterpret_cast<FloatVector *>(o); }

// The item count is the object's ob_size.
Py_ssize_t fv_length(PyObject *self) { return Py_SIZE(self); }

PyObject *fv_item(PyObject *self, Py_ssize_t i) {
    // Callers pass an index already adjusted for negatives, so any index still negative or too
    // large is out of range.
    if (i < 0 || i >= Py_SIZE(self)) {
        PyErr_SetString(PyExc_IndexError, "vector index out of range");
        return nullptr;
    }
    return PyFloat_FromDouble(as_vec(self)->items[i]);
}

// The defaulted argument lets the same function serve as the METH_NOARGS tolist method and as an
// internal helper.
PyObject *fv_tolist(PyObject *self, PyObject * = nullptr) {
    Py_ssize_t n = Py_SIZE(self);
    PyObject *list = PyList_New(n);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *f = PyFloat_FromDouble(as_vec(self)->items[i]);
        if (!f) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, f);
    }
    return list;
}

PyObject *fv_subscript(PyObject *self, PyObject *key) {
    // Integers, bool included, index directly; a value too large for Py_ssize_t raises IndexError,
    // and a negative index counts from the end (-1 of 3 items is 2).
    if (PyIndex_Check(key)) {
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) return nullptr;
        if (i < 0) i += Py_SIZE(self);
        return fv_item(self, i);
    }
    // Slices and anything else: as the list of the items would answer.
    PyObject *list = fv_tolist(self);
    if (!list) return nullptr;
    PyObject *r = PyObject_GetItem(list, key);
    Py_DECREF(list);
    return r;
}

PyObject *fv_richcompare(PyObject *self, PyObject *other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    // Only lists, tuples and float vectors compare; for anything else Python tries the other
    // operand.
    if (!PyList_Check(other) && !PyTuple_Check(other) && !is_float_vector(other)) Py_RETURN_NOTIMPLEMENTED;
    Py_ssize_t n = Py_SIZE(self);
    // A length mismatch is unequal without looking at any item.
    bool equal = PySequence_Size(other) == n;
    for (Py_ssize_t i = 0; equal && i < n; ++i) {
        PyObject *a = PyFloat_FromDouble(as_vec(self)->items[i]);
        if (!a) return nullptr;
        PyObject *b = PySequence_GetItem(other, i);
        if (!b) {
            Py_DECREF(a);
            return nullptr;
        }
        // Items are boxed and compared with ==, so 1.0 equals the int 1 and a NaN item never
        // equals anything.
        int r = PyObject_RichCompareBool(a, b, Py_EQ);
        Py_DECREF(a);
        Py_DECREF(b);
        if (r < 0) return nullptr;
        equal = r == 1;
    }
    // The result of != is the inverse of the equality found.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

PyObject *fv_repr(PyObject *self) {
    PyObject *list = fv_tolist(self);
    if (!list) return nullptr;
    PyObject *r = PyObject_Repr(list);
    Py_DECREF(list);
    return r;
}

PyObject *fv_reduce(PyObject *self, PyObject *) {
    PyObject *list = fv_tolist(self);
    if (!list) return nullptr;
    // Unpickling calls the type with the list, which fv_new turns back into a vector.
    return Py_BuildValue("(O(N))", (PyObject *) g_type, list);
}

// With no argument an empty vector; otherwise any iterable, each item converted by
// PyFloat_AsDouble, so ints and objects with __float__ are accepted.
PyObject *fv_new(PyTypeObject *, PyObject *args, PyObject *kwargs) {
    PyObject *items = nullptr;
    static const char *names[] = {"items", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:_FloatVector", const_cast<char **>(names), &items))
        return nullptr;
    if (!items) return float_vector_new(0);
    PyObject *list = PySequence_List(items);
    if (!list) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(list);
    PyObject *v = float_vector_new(n);
    // The loop stops once v is null, whether its allocation failed or an item could not be
    // converted; null is then returned with the error set.
    for (Py_ssize_t i = 0; v && i < n; ++i) {
        double d = PyFloat_AsDouble(PyList_GET_ITEM(list, i));
        // -1.0 is a valid item, so only a set error marks a failed conversion.
        if (d == -1.0 && PyErr_Occurred()) Py_CLEAR(v);
        else as_vec(v)->items[i] = d;
    }
    Py_DECREF(list);
    return v;
}

int fv_getbuffer(PyObject *self, Py_buffer *view, int flags) {
    // Writable requests fail, and the buffer protocol requires view->obj to be null on failure.
    if (flags & PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "vector is read-only");
        view->obj = nullptr;
        return -1;
    }
    view->obj = Py_NewRef(self);
    view->buf = as_vec(self)->items;
    // Length in bytes: 3 items give 24.
    view->len = Py_SIZE(self) * (Py_ssize_t) sizeof(double);
    view->readonly = 1;
    view->itemsize = sizeof(double);
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char *>("d") : nullptr;
    view->ndim = 1;
    // The shape points at the object's own ob_size, which stays valid while view->obj keeps the
    // vector alive.
    view->shape = (flags & PyBUF_ND) ? &reinterpret_cast<PyVarObject *>(self)->ob_size : nullptr;
    // One stride equal to the item size: 8 bytes, contiguous.
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &view->itemsize : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

PyMethodDef fv_methods[] = {
    {"tolist", (PyCFunction) fv_tolist, METH_NOARGS, "The items as a list of floats."},
    {"__reduce__", (PyCFunction) fv_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Vectors hold no references, so the type has no traverse or clear slots and is not
// collector-managed.
PyType_Slot fv_slots[] = {
    {Py_tp_doc, (void *) "A compact read-only sequence of floats."},
    {Py_tp_new, (void *) fv_new},
    {Py_tp_repr, (void *) fv_repr},
    {Py_tp_hash, (void *) PyObject_HashNotImplemented},
    {Py_tp_richcompare, (void *) fv_richcompare},
    {Py_tp_methods, (void *) fv_methods},
    {Py_sq_length, (void *) fv_length},
    {Py_sq_item, (void *) fv_item},
    {Py_mp_length, (void *) fv_length},
    {Py_mp_subscript, (void *) fv_subscript},
    {Py_bf_getbuffer, (void *) fv_getbuffer},
    {0, nullptr},
};

// --- the empty mapping ---

PyObject *g_empty = nullptr;

Py_ssize_t em_length(PyObject *) { return 0; }

// Every lookup raises KeyError, and the key is never hashed.
PyObject *em_subscript(PyObject *, PyObject *key) {
    PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
}

int em_contains(PyObject *, PyObject *) { return 0; }

// An iterator over a new empty tuple, exhausted from the start.
PyObject *em_iter(PyObject *) {
    PyObject *empty = PyTuple_New(0);
    if (!empty) return nullptr;
    PyObject *it = PyObject_GetIter(empty);
    Py_DECREF(empty);
    return it;
}

PyObject *em_get(PyObject *, PyObject *const *args, Py_ssize_t n) {
    if (n < 1 || n > 2) {
        PyErr_SetString(PyExc_TypeError, "get expected 1 or 2 arguments");
        return nullptr;
    }
    return Py_NewRef(n == 2 ? args[1] : Py_None);
}

// keys(), values() and items() each return a new empty list, not a view.
PyObject *em_empty_list(PyObject *, PyObject *) { return PyList_New(0); }

PyObject *em_copy(PyObject *, PyObject *) { return PyDict_New(); }

// Equal to an empty dict, and to any other Mapping instance whose length is 0; non-mappings get
// NotImplemented.
PyObject *em_richcompare(PyObject *, PyObject *other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    bool equal;
    if (PyDict_Check(other)) {
        equal = PyDict_GET_SIZE(other) == 0;
    } else {
        PyObject *mapping_abc;
        try {
            mapping_abc = ORV_ONCE(nb::module_::import_("collections.abc").attr("Mapping")).ptr();
        } catch (nb::python_error &e) {
            e.restore();
            return nullptr;
        }
        int r = PyObject_IsInstance(other, mapping_abc);
        if (r < 0) return nullptr;
        if (!r) Py_RETURN_NOTIMPLEMENTED;
        Py_ssize_t n = PyObject_Length(other);
        if (n < 0) return nullptr;
        equal = n == 0;
    }
    return PyBool_FromLong((op == Py_EQ) == equal);
}

PyObject *em_repr(PyObject *) { return PyUnicode_FromString("{}"); }

// Pickled and copied as dict(), so it is rebuilt as an ordinary empty dict.
PyObject *em_reduce(PyObject *, PyObject *) { return Py_BuildValue("(O())", (PyObject *) &PyDict_Type); }

PyMethodDef em_methods[] = {
    {"get", (PyCFunction) (void (*)(void)) em_get, METH_FASTCALL, nullptr},
    {"keys", (PyCFunction) em_empty_list, METH_NOARGS, nullptr},
    {"values", (PyCFunction) em_empty_list, METH_NOARGS, nullptr},
    {"items", (PyCFunction) em_empty_list, METH_NOARGS, nullptr},
    {"copy", (PyCFunction) em_copy, METH_NOARGS, "A new, empty dict."},
    {"__reduce__", (PyCFunction) em_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// No constructor and no dealloc slot: init_compact_values allocates the single instance, which
// g_empty holds.
PyType_Slot em_slots[] = {
    {Py_tp_doc, (void *) "An empty read-only mapping."},
    {Py_tp_repr, (void *) em_repr},
    {Py_tp_hash, (void *) PyObject_HashNotImplemented},
    {Py_tp_richcompare, (void *) em_richcompare},
    {Py_tp_iter, (void *) em_iter},
    {Py_tp_methods, (void *) em_methods},
    {Py_mp_length, (void *) em_length},
    {Py_mp_subscript, (void *) em_subscript},
    {Py_sq_length, (void *) em_length},
    {Py_sq_contains, (void *) em_contains},
    {0, nullptr},
};

}  // namespace

// Borrowed; null until init_compact_values has run.
PyObject *empty_mapping() { return g_empty; }

void init_compact_values(nb::handle module) {
    // The variable part is ob_size doubles starting at items.
    PyType_Spec spec = {
        "orvia_core.networking.remote_historian.v2.rowkeeper._FloatVector",
        (int) offsetof(FloatVector, items),
        (int) sizeof(double),
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_SEQUENCE,
        fv_slots,
    };
    PyObject *type = PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr);
    if (!type) throw nb::python_error();
    g_type = reinterpret_cast<PyTypeObject *>(type);
    module.attr("_FloatVector") = nb::handle(type);
    nb::object abc = nb::module_::import_("collections.abc");
    abc.attr("Sequence").attr("register")(nb::handle(type));

    // No fields beyond the object header.
    PyType_Spec empty_spec = {
        "orvia_core.networking.remote_historian.v2.rowkeeper._EmptyMapping",
        (int) sizeof(PyObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_MAPPING | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        em_slots,
    };
    PyObject *empty_type = PyType_FromModuleAndSpec(module.ptr(), &empty_spec, nullptr);
    if (!empty_type) throw nb::python_error();
    module.attr("_EmptyMapping") = nb::handle(empty_type);
    abc.attr("Mapping").attr("register")(nb::handle(empty_type));
    // The one instance; the reference g_empty holds keeps it alive.
    g_empty = PyType_GenericAlloc(reinterpret_cast<PyTypeObject *>(empty_type), 0);
    if (!g_empty) throw nb::python_error();
}

// The n items are left uninitialised, so the caller must write all of them; n of 0 gives an empty
// vector.
PyObject *float_vector_new(Py_ssize_t n) {
    FloatVector *v = PyObject_NewVar(FloatVector, g_type, n);
    if (!v) return nullptr;
    return reinterpret_cast<PyObject *>(v);
}


// Two passes: every value is checked before the vector is allocated, then the values are copied in
// the dict's order; null without an error when any value is not an exact float.
PyObject *compact_floats(PyObject *seq) {
    if (PyDict_Check(seq)) {
        Py_ssize_t n = PyDict_GET_SIZE(seq), pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(seq, &pos, &key, &value))
            if (!PyFloat_CheckExact(value)) return nullptr;
        PyObject *v = float_vector_new(n);
        if (!v) return nullptr;
        pos = 0;
        while (PyDict_Next(seq, &pos, &key, &value)) as_vec(v)->items[i++] = PyFloat_AS_DOUBLE(value);
        return v;
    }
    // Only lists and tuples, whose items the PySequence_Fast macros read directly; anything else
    // gives null without an error.
    if (!PyList_Check(seq) && !PyTuple_Check(seq)) return nullptr;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject **items = PySequence_Fast_ITEMS(seq);
    // Exact floats only: an int or a float subclass leaves the sequence as it is. An empty list
    // gives an empty vector.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyFloat_CheckExact(items[i])) return nullptr;
    PyObject *v = float_vector_new(n);
    if (!v) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) as_vec(v)->items[i] = PyFloat_AS_DOUBLE(items[i]);
    return v;
}

}  // namespace rowkeeper
