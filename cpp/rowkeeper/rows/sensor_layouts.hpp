// The sensor layouts a processor has met: each name list with its
// normalised column names, kept so that steps of one source, which carry
// the same names, run the naming rule once, and so that the step decoder can
// match their names in the entry text.  Every processor keeps its own.
#pragma once

#include "rowkeeper/rowkeeper.hpp"

#include <cstring>

namespace rowkeeper {

// Two str of the same text (or the same object).
inline bool same_str(PyObject *a, PyObject *b) {
    if (a == b) return true;
    if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
    return PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       (size_t) PyUnicode_GET_LENGTH(a) * PyUnicode_KIND(a)) == 0;
}

struct Layout {
    PyObject *raw = nullptr;         // a private copy of the names (list of str); null when unused
    PyObject *normalized = nullptr;  // list of str
    PyObject *matched = nullptr;     // a list found equal to `normalized` (kept alive)
    bool takeable = false;           // distinct plain ASCII names, which the decoder may match in entry text
};

// The layouts seen last, most recent first: a few sources send a few
// layouts, so the rule runs once per distinct list while it is kept here.
// Layouts of str names that fall out of the kept ones are recalled (a
// bounded number, most recent first), so that more sources than that, in
// turn, still run the rule once per layout.
class SensorLayouts {
public:
    static constexpr int kKept = 8;
    static constexpr int kRecalled = 32;
    static constexpr Py_ssize_t kRecalledNames = 8192;  // names of all recalled layouts together

    SensorLayouts() = default;
    SensorLayouts(const SensorLayouts &) = delete;
    SensorLayouts &operator=(const SensorLayouts &) = delete;
    ~SensorLayouts();

    Layout &operator[](int i) { return kept_[i]; }

    // The kept layout whose names are the list `names` itself, or -1.
    int of(PyObject *names) const {
        for (int i = 0; i < kKept && kept_[i].raw; ++i)
            if (kept_[i].raw == names) return i;
        return -1;
    }

    // The first kept layout of `n` names whose first name is `first` (as
    // text), or -1: the one that a list of names or keys starting so may be.
    int starting(PyObject *first, Py_ssize_t n) const {
        for (int i = 0; i < kKept && kept_[i].raw; ++i)
            if (PyList_GET_SIZE(kept_[i].raw) == n && same_str(PyList_GET_ITEM(kept_[i].raw, 0), first)) return i;
        return -1;
    }

    // The layout of `obs_names` (a list), made and kept first when it is new.
    int find_or_add(nb::handle obs_names);

    // The layout's normalised names == current, remembering a match.
    bool same_names(int i, nb::handle current);

    // The takeable layouts' raw lists, most recent first (a tuple), or null.
    PyObject *takeable() const { return takeable_; }
    // Their names as json.dumps writes an object of them by default, one
    // bytes per layout in the same order (see dumped_names), or null.
    PyObject *takeable_dumped() const { return takeable_dumped_; }

    // What the layouts hold, for the garbage collector: the names may be
    // any objects, which may refer back to the processor.
    int traverse(visitproc visit, void *arg) const;
    void clear();

private:
    // A layout dropped from the kept ones, found again by its names' text.
    struct Recalled {
        Py_hash_t key = 0;  // of the names, see names_key
        Layout layout;
    };

    Layout kept_[kKept];
    PyObject *takeable_ = nullptr;  // tuple of the takeable layouts' raw lists, in the same order
    PyObject *takeable_dumped_ = nullptr;  // tuple of their dumped_names, in the same order
    Recalled recalled_[kRecalled];  // the first `n_recalled_` are in use, most recent first
    int n_recalled_ = 0;
    Py_ssize_t recalled_names_ = 0;

    void rebuild_takeable();
    // The recalled layout of these names, taken out of the recalled ones;
    // an empty layout when there is none.
    Layout recall(PyObject *names);
    // Keeps a layout dropped from the kept ones for recall (it takes the
    // references), or drops it when it cannot be recalled.
    void remember(Layout dropped);
    // Drops the oldest recalled layout (the counts first, so that they hold
    // while its objects go).
    void forget_oldest();
};

// The processor's own layouts, made on first use and held in its instance
// dict; `holder` keeps them alive for as long as the caller uses them.
SensorLayouts &sensor_layouts(nb::handle self, nb::object &holder);

// The takeable layouts of the processor and their dumped names (borrowed
// tuples, see SensorLayouts), or nulls when it has none yet.
void cached_dumped_layouts(nb::handle self, PyObject *&layouts, PyObject *&dumped);

}  // namespace rowkeeper
