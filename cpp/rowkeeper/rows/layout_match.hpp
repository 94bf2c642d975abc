// Kept sensor layouts matched in an entry's JSON text, by the step decoder
// and the step scanner alike: a layout's names, in order, each written
// plainly (no escapes) as a JSON string.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

namespace rowkeeper {

// Passes JSON white space.
__attribute__((always_inline)) inline void skip_json_space(const char *&p, const char *end) {
    // Mostly nothing or one blank between tokens.
    if (p < end && (unsigned char) *p > ' ') return;
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
}

// The n bytes at a and at b are the same (names are short: compared a word at a time, inline).
inline bool same_bytes(const char *a, const char *b, size_t n) {
    while (n >= 8) {
        uint64_t x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (x != y) return false;
        a += 8;
        b += 8;
        n -= 8;
    }
    while (n--)
        if (*a++ != *b++) return false;
    return true;
}

// Whether the text at p is `name` (a str) as a plain JSON string, quotes
// included, which p then passes.
inline bool plain_name_at(const char *&p, const char *end, PyObject *name) {
    if (!PyUnicode_CheckExact(name) || !PyUnicode_IS_COMPACT_ASCII(name) || p >= end || *p != '"') return false;
    const size_t len = (size_t) PyUnicode_GET_LENGTH(name);
    if ((size_t) (end - p) <= len + 1 || p[len + 1] != '"' ||
        !same_bytes(p + 1, (const char *) PyUnicode_1BYTE_DATA(name), len))
        return false;
    p += len + 2;
    return true;
}

// The first of `layouts` (a tuple of lists of str, or null) whose names the
// list or object at p (its opening bracket or brace) holds, in order, each
// followed by what `item(i, n)` reads of the i-th of n (from p, which it
// moves), up to `close`: p is then past the list or object.  Null, with p
// where it was, when it is none of them.
template <class Item>
PyObject *layout_at(const char *&p, const char *end, PyObject *layouts, char close, Item &&item) {
    if (!layouts || !PyTuple_CheckExact(layouts)) return nullptr;
    const char *const start = p;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(layouts); ++k) {
        PyObject *names = PyTuple_GET_ITEM(layouts, k);
        const Py_ssize_t n = PyList_GET_SIZE(names);
        p = start + 1;
        bool ok = n > 0;
        for (Py_ssize_t i = 0; ok && i < n; ++i) {
            skip_json_space(p, end);
            ok = plain_name_at(p, end, PyList_GET_ITEM(names, i)) && item(i, n);
            if (!ok) break;
            skip_json_space(p, end);
            ok = p < end && *p == (i + 1 < n ? ',' : close);
            if (ok) ++p;
        }
        if (ok) return names;
    }
    p = start;
    return nullptr;
}

}  // namespace rowkeeper
