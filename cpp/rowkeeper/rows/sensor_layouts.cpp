// The sensor layouts each processor keeps: what a new layout costs, and
// where a processor holds its own.
#include "rowkeeper/rows/sensor_layouts.hpp"
#include "runtime/py.hpp"

#include <memory>
#include <string>

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

bool list_equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Names the decoder can match as written in entry text: exact str of
// printable ASCII without quote or backslash (so written without escapes),
// none twice (so a mapping with these keys has them all).
bool plain_distinct_names(PyObject *raw) {
    const Py_ssize_t n = PyList_GET_SIZE(raw);
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *name = PyList_GET_ITEM(raw, i);
        if (!PyUnicode_CheckExact(name) || !PyUnicode_IS_COMPACT_ASCII(name)) return false;
        const unsigned char *c = PyUnicode_1BYTE_DATA(name);
        for (Py_ssize_t j = 0; j < PyUnicode_GET_LENGTH(name); ++j)
            if (c[j] < 0x20 || c[j] == '"' || c[j] == '\\') return false;
    }
    nb::object seen = nb::steal(PySet_New(raw));
    if (!seen.is_valid()) throw nb::python_error();
    return PySet_GET_SIZE(seen.ptr()) == n;
}

// The key of a list of names by their text (built from the str hashes,
// which each str keeps once made); false when a name is not an exact str.
bool names_key(PyObject *names, Py_hash_t &key) {
    Py_uhash_t h = 0x27D4EB2F165667C5ull;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
        PyObject *name = PyList_GET_ITEM(names, i);
        if (!PyUnicode_CheckExact(name)) return false;
        h = (h ^ (Py_uhash_t) PyObject_Hash(name)) * 0x100000001B3ull;
    }
    key = (Py_hash_t) (h ^ (Py_uhash_t) PyList_GET_SIZE(names));
    return true;
}

// Two lists of exact str with the same texts, in order.
bool same_texts(PyObject *a, PyObject *b) {
    const Py_ssize_t n = PyList_GET_SIZE(a);
    if (PyList_GET_SIZE(b) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!same_str(PyList_GET_ITEM(a, i), PyList_GET_ITEM(b, i))) return false;
    return true;
}

// Empties a slot (before its objects go, so that nothing freed is left in it).
void drop(Layout &layout) {
    const Layout gone = layout;
    layout = Layout{};
    Py_XDECREF(gone.raw);
    Py_XDECREF(gone.normalized);
    Py_XDECREF(gone.matched);
}

// The object by which a processor holds its layouts in its instance dict
// (made only here: the type refuses to be called).  The garbage collector
// sees what the layouts hold.
struct Holder {
    PyObject_HEAD
    SensorLayouts *layouts;
};

PyObject *g_holder_type = nullptr;  // made once, by holder_type

int holder_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    return reinterpret_cast<Holder *>(self)->layouts->traverse(visit, arg);
}

int holder_clear(PyObject *self) {
    reinterpret_cast<Holder *>(self)->layouts->clear();
    return 0;
}

void holder_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    delete reinterpret_cast<Holder *>(self)->layouts;
    type->tp_free(self);
    Py_DECREF(type);
}

PyTypeObject *holder_type() {
    static PyType_Slot slots[] = {{Py_tp_dealloc, (void *) holder_dealloc},
                                  {Py_tp_traverse, (void *) holder_traverse},
                                  {Py_tp_clear, (void *) holder_clear},
                                  {0, nullptr}};
    static PyType_Spec spec = {"orvia_core.networking.remote_historian.v2.rowkeeper._SensorLayouts", sizeof(Holder),
                               0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    return (PyTypeObject *) orv::keep_once(g_holder_type, [] { return nb::steal(PyType_FromSpec(&spec)); }).ptr();
}

// The holder of the processor's layouts (borrowed from its instance dict), or null.
Holder *held(nb::handle self) {
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (!dict || !*dict) return nullptr;
    PyObject *holder = PyDict_GetItemWithError(*dict, K("_sensor_layouts").ptr());
    if (!holder && PyErr_Occurred()) throw nb::python_error();
    return holder && (PyObject *) Py_TYPE(holder) == g_holder_type ? reinterpret_cast<Holder *>(holder) : nullptr;
}

}  // namespace

SensorLayouts::~SensorLayouts() { clear(); }

int SensorLayouts::traverse(visitproc visit, void *arg) const {
    auto visit_layout = [&](const Layout &layout) {
        Py_VISIT(layout.raw);
        Py_VISIT(layout.normalized);
        Py_VISIT(layout.matched);
        return 0;
    };
    for (const Layout &layout : kept_)
        if (int r = visit_layout(layout)) return r;
    for (int i = 0; i < n_recalled_; ++i)
        if (int r = visit_layout(recalled_[i].layout)) return r;
    Py_VISIT(takeable_);
    Py_VISIT(takeable_dumped_);
    return 0;
}

void SensorLayouts::clear() {
    for (Layout &layout : kept_) drop(layout);
    while (n_recalled_ > 0) forget_oldest();
    Py_CLEAR(takeable_);
    Py_CLEAR(takeable_dumped_);
}

void SensorLayouts::forget_oldest() {
    Recalled &oldest = recalled_[--n_recalled_];
    recalled_names_ -= PyList_GET_SIZE(oldest.layout.raw);
    oldest.key = 0;
    drop(oldest.layout);
}

Layout SensorLayouts::recall(PyObject *names) {
    Py_hash_t key;
    if (n_recalled_ == 0 || !names_key(names, key)) return Layout{};
    for (int i = 0; i < n_recalled_; ++i) {
        if (recalled_[i].key != key || !same_texts(recalled_[i].layout.raw, names)) continue;
        const Layout found = recalled_[i].layout;
        for (int k = i; k + 1 < n_recalled_; ++k) recalled_[k] = recalled_[k + 1];
        recalled_[--n_recalled_] = Recalled{};
        recalled_names_ -= PyList_GET_SIZE(found.raw);
        return found;
    }
    return Layout{};
}

void SensorLayouts::remember(Layout dropped) {
    Py_hash_t key;
    if (!dropped.raw || PyList_GET_SIZE(dropped.raw) > kRecalledNames || !names_key(dropped.raw, key)) {
        drop(dropped);
        return;
    }
    const Py_ssize_t n = PyList_GET_SIZE(dropped.raw);
    while (n_recalled_ > 0 && (n_recalled_ == kRecalled || recalled_names_ + n > kRecalledNames)) forget_oldest();
    for (int k = n_recalled_; k > 0; --k) recalled_[k] = recalled_[k - 1];
    recalled_[0] = Recalled{key, dropped};
    ++n_recalled_;
    recalled_names_ += n;
}

// The names of a takeable layout as json.dumps writes an object of them
// with its default separators, without the braces and values:
// `"n0": , "n1": , ...` (each name plain ASCII that needs no escape).
static nb::bytes dumped_names(PyObject *names) {
    std::string text;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
        PyObject *name = PyList_GET_ITEM(names, i);
        if (i) text += ", ";
        text += '"';
        text.append((const char *) PyUnicode_1BYTE_DATA(name), (size_t) PyUnicode_GET_LENGTH(name));
        text += "\": ";
    }
    return nb::bytes(text.data(), text.size());
}

void SensorLayouts::rebuild_takeable() {
    nb::list lists, dumped;
    for (int i = 0; i < kKept && kept_[i].raw; ++i)
        if (kept_[i].takeable) {
            lists.append(nb::handle(kept_[i].raw));
            dumped.append(dumped_names(kept_[i].raw));
        }
    PyObject *t = PyList_AsTuple(lists.ptr());
    if (!t) throw nb::python_error();
    PyObject *d = PyList_AsTuple(dumped.ptr());
    if (!d) {
        Py_DECREF(t);
        throw nb::python_error();
    }
    Py_XSETREF(takeable_, t);
    Py_XSETREF(takeable_dumped_, d);
}

int SensorLayouts::find_or_add(nb::handle obs_names) {
    int i = of(obs_names.ptr());
    if (i >= 0) return i;
    const Py_ssize_t n = PyList_GET_SIZE(obs_names.ptr());
    for (i = 0; i < kKept && kept_[i].raw; ++i)
        if (PyList_GET_SIZE(kept_[i].raw) == n && list_equal(obs_names, kept_[i].raw)) return i;
    Layout made = recall(obs_names.ptr());
    if (!made.raw) {
        nb::list normalized = normalize_sensor_names(obs_names);
        nb::object raw = nb::steal(PySequence_List(obs_names.ptr()));
        nb::object norm = nb::steal(PySequence_List(normalized.ptr()));
        if (!raw.is_valid() || !norm.is_valid()) throw nb::python_error();
        const bool takeable = plain_distinct_names(raw.ptr());
        made = Layout{raw.release().ptr(), norm.release().ptr(), nullptr, takeable};
    }
    const Layout dropped = kept_[kKept - 1];
    for (int k = kKept - 1; k > 0; --k) kept_[k] = kept_[k - 1];
    kept_[0] = made;
    remember(dropped);
    rebuild_takeable();
    return 0;
}

bool SensorLayouts::same_names(int i, nb::handle current) {
    Layout &layout = kept_[i];
    if (current.ptr() == layout.matched && PyList_Check(current.ptr()) &&
        PyList_GET_SIZE(current.ptr()) == PyList_GET_SIZE(layout.normalized))
        return true;
    bool same = list_equal(nb::handle(layout.normalized), current);
    if (same) Py_XSETREF(layout.matched, Py_NewRef(current.ptr()));
    return same;
}

SensorLayouts &sensor_layouts(nb::handle self, nb::object &holder) {
    if (Holder *h = held(self)) {
        holder = nb::borrow((PyObject *) h);
        return *h->layouts;
    }
    auto layouts = std::make_unique<SensorLayouts>();
    Holder *h = PyObject_GC_New(Holder, holder_type());
    if (!h) throw nb::python_error();
    h->layouts = layouts.release();
    PyObject_GC_Track(h);
    holder = nb::steal((PyObject *) h);
    if (PyObject_SetAttr(self.ptr(), K("_sensor_layouts").ptr(), holder.ptr()) < 0) throw nb::python_error();
    return *h->layouts;
}

void cached_dumped_layouts(nb::handle self, PyObject *&layouts, PyObject *&dumped) {
    Holder *h = held(self);
    layouts = h ? h->layouts->takeable() : nullptr;
    dumped = h ? h->layouts->takeable_dumped() : nullptr;
}

}  // namespace rowkeeper
