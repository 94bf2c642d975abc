// Value and column-name rules: file-name parts, vectors, column names and
// float cells, plus small helpers the module shares.
#include "rowkeeper/rowkeeper.hpp"

#include <cmath>
#include <cstring>
#include <string>

namespace rowkeeper {

// Tests `key in mapping` through the sequence protocol, so for a dict this looks at keys; a
// negative result means Python raised, and that error is rethrown.
bool has_key(nb::handle mapping, nb::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// An exact str is returned as the same object; str subclasses and every other value are passed
// through orv::str.
nb::object text_or_none(nb::handle value) {
    if (value.is_none()) return nb::none();
    if (PyUnicode_CheckExact(value.ptr())) return nb::borrow(value);
    return orv::str(value);
}

// PyObject_Length gives -1 with an error set when the object has no length.
Py_ssize_t length(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

namespace {

// The text is decoded as UTF-8, and the output of collapse_runs is always ASCII.
nb::str make_str(const std::string &s) {
    PyObject *o = PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t) s.size());
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

inline bool ascii_alnum(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The ASCII text of `text` in which every run of characters outside
// [A-Za-z0-9] and `extra` becomes one `sep`; kept letters are lower-cased
// when `lower` is set.
std::string collapse_runs(nb::handle text, const char *extra, char sep, bool lower) {
    PyObject *s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    std::string out;
    out.reserve((size_t) n);
    bool in_run = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // The c != 0 test is needed because strchr also matches the terminating NUL, which would
        // keep a NUL character from the text.
        if (ascii_alnum(c) || (c < 128 && c != 0 && std::strchr(extra, (int) c))) {
            out.push_back(lower && c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : (char) c);
            in_run = false;
        } else if (!in_run) {
            out.push_back(sep);
            in_run = true;
        }
    }
    return out;
}

}  // namespace

// Falsy values such as None, "" or 0 become "unknown". Otherwise separators are collapsed while
// '.', '_' and '-' are kept: "my file?.txt" gives "my-file-.txt".
nb::object sanitize_filename(nb::handle value) {
    if (!orv::truthy(value)) return nb::str("unknown");
    nb::str text = orv::str(value);
    return make_str(collapse_runs(text, "._-", '-', false));
}

// The checks run in this order: None gives a new empty list, a list is returned as the same
// object, a tuple is copied, an object with tolist() returns what that call gives, a mapping gives
// its values in sorted key order, and anything else is wrapped in a one-element list.
nb::object normalize_vector(nb::handle value) {
    PyObject *v = value.ptr();
    if (value.is_none()) return nb::list();
    if (PyList_Check(v)) return nb::borrow(value);
    if (PyTuple_Check(v)) return nb::steal(PySequence_List(v));
    PyObject *tolist = PyObject_GetAttr(v, ORV_STR("tolist").ptr());
    if (tolist) {
        nb::object fn = nb::steal(tolist);
        return fn();
    }
    // Only an AttributeError means there is no tolist; any other error from the lookup propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    if (is_mapping(value)) {
        nb::object keys = nb::steal(PySequence_List(nb::object(value.attr("keys")()).ptr()));
        if (!keys.is_valid()) throw nb::python_error();
        // Keys that cannot be compared, such as mixed str and int, make the sort raise.
        if (PyList_Sort(keys.ptr()) < 0) throw nb::python_error();
        nb::list out;
        for (nb::handle k : keys) {
            PyObject *item = PyObject_GetItem(v, k.ptr());
            if (!item) throw nb::python_error();
            out.append(nb::steal(item));
        }
        return out;
    }
    nb::list out;
    out.append(value);
    return out;
}

// None gives "". As an example, "  Temp (°C) " collapses to "_temp_c_" and is trimmed to "temp_c".
nb::str normalize_field_name(nb::handle value) {
    if (value.is_none()) return nb::str("");
    nb::str text = PyUnicode_Check(value.ptr()) ? nb::borrow<nb::str>(value) : orv::str(value);
    // Runs of characters outside [A-Za-z0-9_] become one "_", then "_" is
    // trimmed at both ends; white space at the ends falls away with it.
    std::string out = collapse_runs(text, "_", '_', true);
    size_t b = out.find_first_not_of('_');
    // Text made only of separators, or empty text, has nothing left after trimming.
    if (b == std::string::npos) return nb::str("");
    size_t e = out.find_last_not_of('_');
    return make_str(out.substr(b, e - b + 1));
}

// Each name is normalized, and idx counts every input position. Empty results become "s_<idx>",
// and a name already seen gets "_<idx>" appended: ["a", "A", ""] gives "a", "a_1", "s_2".
nb::list normalize_sensor_names(nb::handle names) {
    nb::list result;
    nb::object seen = nb::steal(PySet_New(nullptr));
    if (!seen.is_valid()) throw nb::python_error();
    PyObject *it = PyObject_GetIter(names.ptr());
    if (!it) throw nb::python_error();
    nb::object iter = nb::steal(it);
    long idx = 0;
    // PyIter_Next returns null both at the end and on error; the check after the loop tells the
    // two apart.
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
        nb::object name = nb::steal(raw);
        nb::object candidate = normalize_field_name(name);
        if (PyUnicode_GET_LENGTH(candidate.ptr()) == 0) candidate = make_str("s_" + std::to_string(idx));
        int in = PySet_Contains(seen.ptr(), candidate.ptr());
        if (in < 0) throw nb::python_error();
        if (in) candidate = make_str(orv::to_string(candidate) + "_" + std::to_string(idx));
        if (PySet_Add(seen.ptr(), candidate.ptr()) < 0) throw nb::python_error();
        result.append(candidate);
        ++idx;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return result;
}

// Single-element lists and tuples are unwrapped repeatedly, so [[2.5]] gives 2.5. None, and values
// float() rejects with TypeError or ValueError, give false. Overflow is only ever set to true
// here, so the caller must start it false.
bool coerce_double(PyObject *value, double &out, bool &overflow) {
    for (;;) {
        if (PyFloat_CheckExact(value)) {
            out = PyFloat_AS_DOUBLE(value);
            return true;
        }
        if (value == Py_None) return false;
        if ((PyList_Check(value) && PyList_GET_SIZE(value) == 1) ||
            (PyTuple_Check(value) && PyTuple_GET_SIZE(value) == 1)) {
            value = PyList_Check(value) ? PyList_GET_ITEM(value, 0) : PyTuple_GET_ITEM(value, 0);
            continue;
        }
        break;
    }
    if (PyLong_Check(value)) {
        double d = PyLong_AsDouble(value);
        // -1.0 is also a valid result, so only a pending error marks a failure.
        if (d == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
            PyErr_Clear();
            overflow = true;
            return false;
        }
        out = d;
        return true;
    }
    PyObject *f = PyNumber_Float(value);
    if (!f) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return false;
        }
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            overflow = true;
            return false;
        }
        throw nb::python_error();
    }
    out = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return true;
}

// An exact float comes back as the same object and any other convertible value as a new float;
// failure or overflow gives None.
nb::object coerce_float(nb::handle value) {
    double d;
    bool overflow = false;
    if (!coerce_double(value.ptr(), d, overflow)) return nb::none();
    if (PyFloat_CheckExact(value.ptr())) return nb::borrow(value);
    return nb::float_(d);
}

}  // namespace rowkeeper
