// The compact step row: a buffered row as one object, its fixed values and
// float vectors in place, read and written as a mapping.
#include "rowkeeper/rows/compact_values.hpp"
#include "runtime/py.hpp"

#include <cstddef>
#include <cstring>

namespace rowkeeper {

// Set by init_compact_row; compact_row_of allocates every row of this type, so that init must run
// before any row is made.
PyTypeObject *g_step_row_type = nullptr;

namespace {

using Row = StepRowObject;
// The number of keys an unpinned row always has; row_length reports it and g_keys holds exactly
// this many names.
constexpr int kKeys = 14;

// The keys in their order, and where each one's value is.
enum Slot { TEXT0, TEXT1, TEXT2, STEP, TIMESTAMP, TEXT3, TEXT4, REWARD, TEXT5, TEXT6, OBS, ACT, SIM, SKILL };
// Index k of this table, of kNames and of g_keys name the same key; each entry equals its own
// index because the enum is declared in the same order.
const Slot kSlots[kKeys] = {TEXT0, TEXT1, TEXT2, STEP, TIMESTAMP, TEXT3, TEXT4, REWARD, TEXT5, TEXT6, OBS, ACT, SIM, SKILL};
// This order is the iteration order and the insertion order of every dict made by row_dict; the
// seven text names map in order to text[0] to text[6].
const char *const kNames[kKeys] = {"run_id",      "sim_id",   "episode_id",         "step_number", "timestamp",
                                   "skill_name",  "scenario", "reward",             "episode_end",
                                   "termination_reason", "_obs_vec", "_action_vec", "_sim_data", "_skill_data"};
// Built by init_compact_row from kNames; interning lets key_index match literal str keys by
// identity before comparing text.
PyObject *g_keys = nullptr;  // tuple of the interned keys

inline Row *as_row(PyObject *o) { return reinterpret_cast<Row *>(o); }

// Only text slots reach this from value_at's default branch, so the -1 case is never used as an
// index there.
int text_index(Slot s) {
    switch (s) {
    case TEXT0: return 0;
    case TEXT1: return 1;
    case TEXT2: return 2;
    case TEXT3: return 3;
    case TEXT4: return 4;
    case TEXT5: return 5;
    case TEXT6: return 6;
    default: return -1;
    }
}

// The position of `key` among the keys; -1 when it is none of them (an
// error set only when the key cannot be hashed, as a dict would raise).
int key_index(PyObject *key) {
    // Fast path: interned keys, and keys taken from g_keys itself, match by pointer without any
    // string comparison.
    for (int k = 0; k < kKeys; ++k)
        if (key == PyTuple_GET_ITEM(g_keys, k)) return k;
    // Equal strings that are not the interned object, str subclasses among them, are matched by
    // their text.
    if (PyUnicode_Check(key)) {
        for (int k = 0; k < kKeys; ++k)
            if (PyUnicode_Compare(key, PyTuple_GET_ITEM(g_keys, k)) == 0) return k;
        return -1;
    }
    // Hashing only for its error: an unhashable key such as a list leaves a TypeError set, as a
    // dict lookup would raise, while a hashable key leaves none and simply reads as missing.
    PyObject_Hash(key);
    return -1;
}

// Vector w (0 observation, 1 action) as a new reference: the held object itself, or a new float
// vector copied from the in-place doubles. The action's doubles follow the n_vec[0] observation
// doubles; with widths {3, 2} the observation is items[0..2] and the action items[3..4]. Each read
// of an in-place vector makes a distinct copy.
PyObject *vector_value(Row *r, int w) {
    if (r->vec[w]) return Py_NewRef(r->vec[w]);
    Py_ssize_t n = r->n_vec[w];
    PyObject *v = float_vector_new(n);
    if (!v) return nullptr;
    if (n) std::memcpy(float_vector_data(v), r->items + (w ? r->n_vec[0] : 0), (size_t) n * sizeof(double));
    return v;
}

// A slot's value as a new reference; a slot the garbage collector cleared
// (a finaliser in the same cycle may still read the row) reads as None.
PyObject *slot_value(PyObject *v) { return Py_NewRef(v ? v : Py_None); }

// The value of key k of a row not pinned (a new reference).
PyObject *value_at(Row *r, int k) {
    switch (kSlots[k]) {
    case STEP: return slot_value(r->step_number);
    // A none timestamp is kept as a flag; the stored double is then 0.0 and never read.
    case TIMESTAMP: return r->no_timestamp ? Py_NewRef(Py_None) : PyFloat_FromDouble(r->timestamp);
    case REWARD: return PyFloat_FromDouble(r->reward);
    case OBS: return vector_value(r, 0);
    case ACT: return vector_value(r, 1);
    case SIM: return slot_value(r->sim);
    case SKILL: return slot_value(r->skill);
    default: return slot_value(r->text[text_index(kSlots[k])]);
    }
}

// The row as a dict (a new reference): the pinned one, or a new one.
PyObject *row_dict(PyObject *self) {
    Row *r = as_row(self);
    // A pinned row hands out its live dict, so later writes to the row show in what was returned.
    if (r->pinned) return Py_NewRef(r->pinned);
    // Presized for all 14 keys and filled in key order, so the dict iterates exactly as an
    // unpinned row does.
    PyObject *d = _PyDict_NewPresized(kKeys);
    if (!d) return nullptr;
    for (int k = 0; k < kKeys; ++k) {
        PyObject *v = value_at(r, k);
        // On either failure the value, which may be null, and the partial dict are both released
        // before the error is returned.
        if (!v || PyDict_SetItem(d, PyTuple_GET_ITEM(g_keys, k), v) < 0) {
            Py_XDECREF(v);
            Py_DECREF(d);
            return nullptr;
        }
        Py_DECREF(v);
    }
    return d;
}

// Releases every object value of the row; the in-place doubles and numbers remain but are no
// longer read, since every reader checks pinned first.
void clear_values(Row *r) {
    for (PyObject *&t : r->text) Py_CLEAR(t);
    Py_CLEAR(r->step_number);
    Py_CLEAR(r->sim);
    Py_CLEAR(r->skill);
    Py_CLEAR(r->vec[0]);
    Py_CLEAR(r->vec[1]);
}

// From the first write on, the row is a dict it holds (borrowed).
PyObject *pin(PyObject *self) {
    Row *r = as_row(self);
    if (r->pinned) return r->pinned;
    // The dict is built before the values are cleared, since it is made from them; clearing first
    // would leave only Nones.
    PyObject *d = row_dict(self);
    if (!d) return nullptr;
    clear_values(r);
    r->pinned = d;
    // The dict is a container and may come to hold the row itself, so a row left untracked at
    // creation is tracked from here on.
    if (!PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
    return d;
}

Py_ssize_t row_length(PyObject *self) {
    Row *r = as_row(self);
    // An unpinned row always has all 14 keys; a pinned row's size follows its deletes and
    // additions.
    return r->pinned ? PyDict_GET_SIZE(r->pinned) : kKeys;
}

PyObject *row_subscript(PyObject *self, PyObject *key) {
    Row *r = as_row(self);
    if (r->pinned) return PyObject_GetItem(r->pinned, key);
    int k = key_index(key);
    if (k >= 0) return value_at(r, k);
    // A KeyError like a dict's, unless key_index already set an error for an unhashable key.
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
}

int row_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    // Every write or delete pins first, even a delete of a missing key that then raises KeyError,
    // so the row stays pinned after such a failure.
    PyObject *d = pin(self);
    if (!d) return -1;
    // A null value is a deletion (del row[key]).
    return value ? PyDict_SetItem(d, key, value) : PyDict_DelItem(d, key);
}

int row_contains(PyObject *self, PyObject *key) {
    Row *r = as_row(self);
    if (r->pinned) return PyDict_Contains(r->pinned, key);
    int k = key_index(key);
    // 1 for a known key, -1 when hashing raised, 0 for any other key.
    return k >= 0 ? 1 : PyErr_Occurred() ? -1 : 0;
}

PyObject *row_iter(PyObject *self) {
    Row *r = as_row(self);
    // Unpinned rows iterate the key tuple, in the same order as the dict row_dict makes.
    return PyObject_GetIter(r->pinned ? r->pinned : g_keys);
}

// get(key[, default]) under the fast-call convention; the default is None when not given.
PyObject *row_get(PyObject *self, PyObject *const *args, Py_ssize_t n) {
    if (n < 1 || n > 2) {
        PyErr_SetString(PyExc_TypeError, "get expected 1 or 2 arguments");
        return nullptr;
    }
    PyObject *fallback = n == 2 ? args[1] : Py_None;
    Row *r = as_row(self);
    if (r->pinned) {
        PyObject *v = PyDict_GetItemWithError(r->pinned, args[0]);
        if (v) return Py_NewRef(v);
        // A null result without an error means the key is missing; an unhashable key raises as
        // dict.get does.
        return PyErr_Occurred() ? nullptr : Py_NewRef(fallback);
    }
    int k = key_index(args[0]);
    if (k >= 0) return value_at(r, k);
    return PyErr_Occurred() ? nullptr : Py_NewRef(fallback);
}

// keys(), values(), items() and copy(): as the row's dict answers.
template <const char *Name>
PyObject *dict_method(PyObject *self, PyObject *) {
    // On an unpinned row this builds a temporary dict each call, so keys(), values() and items()
    // are views of a snapshot that later writes, which pin a different dict, do not change.
    PyObject *d = row_dict(self);
    if (!d) return nullptr;
    PyObject *r = PyObject_CallMethod(d, Name, nullptr);
    Py_DECREF(d);
    return r;
}

// pop, popitem, setdefault, update, clear: writes, on the row's dict.
template <const char *Name>
PyObject *write_method(PyObject *self, PyObject *args, PyObject *kwargs) {
    // pin returns a borrowed reference, so only the bound method is released here.
    PyObject *d = pin(self);
    if (!d) return nullptr;
    PyObject *method = PyObject_GetAttrString(d, Name);
    if (!method) return nullptr;
    PyObject *r = PyObject_Call(method, args, kwargs);
    Py_DECREF(method);
    return r;
}

// Named arrays give the templates their method names, since a string literal cannot be a template
// argument.
constexpr char kKeysName[] = "keys", kValuesName[] = "values", kItemsName[] = "items", kCopyName[] = "copy";
constexpr char kPop[] = "pop", kPopitem[] = "popitem", kSetdefault[] = "setdefault", kUpdate[] = "update",
               kClear[] = "clear";

// Pickling and copying give (dict, (d,)), so a row is rebuilt as a plain dict; "N" steals the
// reference to d.
PyObject *row_reduce(PyObject *self, PyObject *) {
    PyObject *d = row_dict(self);
    if (!d) return nullptr;
    return Py_BuildValue("(O(N))", (PyObject *) &PyDict_Type, d);
}

PyObject *row_richcompare(PyObject *self, PyObject *other, int op) {
    // Only == and != are defined; orderings return NotImplemented, as a dict's do.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    // Dicts and rows are compared directly; anything else must be a collections.abc.Mapping,
    // registered classes included, or Python gets NotImplemented and tries the other operand.
    if (!PyDict_Check(other) && !is_compact_row(other)) {
        PyObject *mapping_abc;
        try {
            mapping_abc = ORV_ONCE(nb::module_::import_("collections.abc").attr("Mapping")).ptr();
        } catch (nb::python_error &e) {
            // A failed import becomes a set Python error and a null result.
            e.restore();
            return nullptr;
        }
        int r = PyObject_IsInstance(other, mapping_abc);
        if (r < 0) return nullptr;
        if (!r) Py_RETURN_NOTIMPLEMENTED;
    }
    PyObject *mine = row_dict(self);
    if (!mine) return nullptr;
    // Another compact row is turned into its dict so that the comparison is dict against dict.
    PyObject *theirs = is_compact_row(other) ? row_dict(other) : Py_NewRef(other);
    if (!theirs) {
        Py_DECREF(mine);
        return nullptr;
    }
    // A dict compares only with dicts, so against another mapping type this can return
    // NotImplemented and Python then tries the reflected comparison.
    PyObject *r = PyObject_RichCompare(mine, theirs, op);
    Py_DECREF(mine);
    Py_DECREF(theirs);
    return r;
}

PyObject *row_repr(PyObject *self) {
    PyObject *d = row_dict(self);
    if (!d) return nullptr;
    PyObject *r = PyObject_Repr(d);
    Py_DECREF(d);
    return r;
}

// Rows are instances of a heap type and own a reference to it (released in row_dealloc), so the
// type is visited too.
int row_traverse(PyObject *self, visitproc visit, void *arg) {
    Row *r = as_row(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(r->pinned);
    for (PyObject *t : r->text) Py_VISIT(t);
    Py_VISIT(r->step_number);
    Py_VISIT(r->sim);
    Py_VISIT(r->skill);
    Py_VISIT(r->vec[0]);
    Py_VISIT(r->vec[1]);
    return 0;
}

// Breaks cycles: after this every value reads as None through slot_value, and the row is no longer
// pinned.
int row_clear(PyObject *self) {
    Row *r = as_row(self);
    Py_CLEAR(r->pinned);
    clear_values(r);
    return 0;
}

// Untracked before clearing so the collector never walks a half-cleared row; the type is released
// after tp_free because the instance held that reference.
void row_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    row_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef row_methods[] = {
    {"get", (PyCFunction) (void (*)(void)) row_get, METH_FASTCALL, nullptr},
    {"keys", (PyCFunction) dict_method<kKeysName>, METH_NOARGS, nullptr},
    {"values", (PyCFunction) dict_method<kValuesName>, METH_NOARGS, nullptr},
    {"items", (PyCFunction) dict_method<kItemsName>, METH_NOARGS, nullptr},
    {"copy", (PyCFunction) dict_method<kCopyName>, METH_NOARGS, "The row as a new dict."},
    {"pop", (PyCFunction) (void (*)(void)) write_method<kPop>, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"popitem", (PyCFunction) (void (*)(void)) write_method<kPopitem>, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"setdefault", (PyCFunction) (void (*)(void)) write_method<kSetdefault>, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"update", (PyCFunction) (void (*)(void)) write_method<kUpdate>, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"clear", (PyCFunction) (void (*)(void)) write_method<kClear>, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"__reduce__", (PyCFunction) row_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Rows are mutable, so they are unhashable; sq_contains makes `in` use row_contains instead of
// iterating.
PyType_Slot row_slots[] = {
    {Py_tp_doc, (void *) "A buffered step row: a mapping of its column values."},
    {Py_tp_dealloc, (void *) row_dealloc},
    {Py_tp_traverse, (void *) row_traverse},
    {Py_tp_clear, (void *) row_clear},
    {Py_tp_repr, (void *) row_repr},
    {Py_tp_hash, (void *) PyObject_HashNotImplemented},
    {Py_tp_richcompare, (void *) row_richcompare},
    {Py_tp_iter, (void *) row_iter},
    {Py_tp_methods, (void *) row_methods},
    {Py_mp_length, (void *) row_length},
    {Py_mp_subscript, (void *) row_subscript},
    {Py_mp_ass_subscript, (void *) row_ass_subscript},
    {Py_sq_length, (void *) row_length},
    {Py_sq_contains, (void *) row_contains},
    {0, nullptr},
};

// A row that holds no collector-managed object cannot be part of a cycle, so compact_row_of leaves
// it untracked.
bool holds_container(PyObject *o) { return o && PyObject_IS_GC(o); }

}  // namespace

void init_compact_row(nb::handle module) {
    // The key tuple is built before the type, since every key lookup and iteration reads it.
    g_keys = PyTuple_New(kKeys);
    if (!g_keys) throw nb::python_error();
    for (int k = 0; k < kKeys; ++k) {
        PyObject *key = PyUnicode_InternFromString(kNames[k]);
        if (!key) throw nb::python_error();
        PyTuple_SET_ITEM(g_keys, k, key);
    }
    // The variable part is ob_size doubles starting at items; instantiation from Python is
    // disallowed, so compact_row_of is the only way a row is made.
    PyType_Spec spec = {
        "orvia_core.networking.remote_historian.v2.rowkeeper._StepRow",
        (int) offsetof(Row, items),
        (int) sizeof(double),
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MAPPING | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        row_slots,
    };
    PyObject *type = PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr);
    if (!type) throw nb::python_error();
    g_step_row_type = reinterpret_cast<PyTypeObject *>(type);
    module.attr("_StepRow") = nb::handle(type);
    // Registered so that isinstance checks against MutableMapping and Mapping accept rows.
    nb::module_::import_("collections.abc").attr("MutableMapping").attr("register")(nb::handle(type));
}

PyObject *compact_row_of(const StepRowParts &v) {
    // Each in-place width must fit the int32 n_vec fields, and their sum ob_size; wider vectors
    // give null without an error.
    for (int w = 0; w < 2; ++w)
        if (v.width[w] > INT32_MAX / 2) return nullptr;
    // ob_size counts only the in-place doubles; a vector held as an object has width 0.
    Row *r = PyObject_GC_NewVar(Row, g_step_row_type, v.width[0] + v.width[1]);
    if (!r) return nullptr;
    // The new row's fields start unset, so each one is assigned below before the row can be read
    // or traversed.
    r->pinned = nullptr;
    bool track = false;
    for (int t = 0; t < 7; ++t) {
        r->text[t] = Py_NewRef(v.text[t]);
        track |= holds_container(v.text[t]);
    }
    r->step_number = Py_NewRef(v.step_number);
    r->sim = Py_NewRef(v.sim);
    r->skill = Py_NewRef(v.skill);
    track |= holds_container(v.step_number) || holds_container(v.sim) || holds_container(v.skill);
    r->no_timestamp = v.no_timestamp;
    // Zeroed when there is no timestamp, as no_timestamp marks it unread.
    r->timestamp = v.no_timestamp ? 0.0 : v.timestamp;
    r->reward = v.reward;
    double *out = r->items;
    // In-place vectors are packed one after the other, observation first; out advances only past
    // those copied.
    for (int w = 0; w < 2; ++w) {
        r->n_vec[w] = (int32_t) v.width[w];
        if (!v.vec[w]) {
            r->vec[w] = nullptr;
            if (v.width[w]) std::memcpy(out, v.items[w], (size_t) v.width[w] * sizeof(double));
            out += v.width[w];
        } else {
            r->vec[w] = Py_NewRef(v.vec[w]);
            track |= holds_container(v.vec[w]);
        }
    }
    // Tracked only after every field is set, since traversal reads all of them.
    if (track) PyObject_GC_Track(r);
    return reinterpret_cast<PyObject *>(r);
}

PyObject *compact_row_new(const StepRowValues &v) {
    // Only exact floats fit: an int or float-subclass reward or timestamp gives null without an
    // error, and the caller then keeps another form of the row.
    if (!PyFloat_CheckExact(v.reward) || (v.timestamp != Py_None && !PyFloat_CheckExact(v.timestamp)))
        return nullptr;
    // Zero-initialised, so vec stays null and width 0 unless set below.
    StepRowParts parts{};
    std::memcpy(parts.text, v.text, sizeof parts.text);
    parts.step_number = v.step_number;
    parts.sim = v.sim;
    parts.skill = v.skill;
    parts.no_timestamp = v.timestamp == Py_None;
    parts.timestamp = parts.no_timestamp ? 0.0 : PyFloat_AS_DOUBLE(v.timestamp);
    parts.reward = PyFloat_AS_DOUBLE(v.reward);
    PyObject *vecs[2] = {v.obs, v.action};
    for (int w = 0; w < 2; ++w) {
        // Float vectors are held in place; any other vector as it is (width 0).
        if (is_float_vector(vecs[w])) {
            // The row copies these doubles in compact_row_of and keeps no reference to the source
            // vector.
            parts.items[w] = float_vector_data(vecs[w]);
            parts.width[w] = float_vector_size(vecs[w]);
        } else {
            // Any other object is held as it is, with width 0.
            parts.vec[w] = vecs[w];
        }
    }
    return compact_row_of(parts);
}

}  // namespace rowkeeper
