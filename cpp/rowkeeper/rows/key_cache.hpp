// The JSON decoder's string cache: short ASCII strings met recently, and the
// key that followed each key last time.  Both only save work: what the
// decoder gives never depends on what they hold.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace rowkeeper {

// A new str of the n ASCII bytes at p, or null with an error set.
inline PyObject *ascii_str(const char *p, size_t n) {
    PyObject *s = PyUnicode_New((Py_ssize_t) n, 127);
    if (s) std::memcpy(PyUnicode_1BYTE_DATA(s), p, n);
    return s;
}

// Short ASCII strings seen recently (mostly keys): buckets of two addressed
// by a hash of the bytes, the most recent first.  A string met again is not
// created again, and its str keeps its computed hash.
class KeyCache {
public:
    // A new reference to the str of the key, or null with an error set.
    PyObject *get(const char *p, size_t n) {
        PyObject **b = bucket(p, n);
        if (b[0] && same(b[0], p, n)) return Py_NewRef(b[0]);
        if (b[1] && same(b[1], p, n)) {
            std::swap(b[0], b[1]);
            return Py_NewRef(b[0]);
        }
        return add(b, p, n);
    }

    // Same, for a mapping key: the str is interned, so that lookups by
    // interned names (as the module's own are) match it by identity.
    PyObject *get_key(const char *p, size_t n) {
        PyObject *s = get(p, n);
        if (!s || PyUnicode_CHECK_INTERNED(s)) return s;
        return intern(bucket(p, n), s);
    }

private:
    static constexpr size_t kBuckets = 1024;
    PyObject *slots_[kBuckets * 2] = {};

    PyObject **bucket(const char *p, size_t n) { return &slots_[(hash(p, n) & (kBuckets - 1)) * 2]; }

    // A new str of the key, put first in its bucket (the second one leaves).
    static PyObject *add(PyObject **b, const char *p, size_t n) {
        PyObject *s = ascii_str(p, n);
        if (!s) return nullptr;
        Py_XDECREF(b[1]);
        b[1] = b[0];
        b[0] = Py_NewRef(s);
        return s;
    }

    // The interned form of `s` (a new reference, which it takes), put in
    // its place first in the bucket.
    static PyObject *intern(PyObject **b, PyObject *s) {
        PyObject *interned = Py_NewRef(s);
        PyUnicode_InternInPlace(&interned);
        if (b[0] == s) Py_SETREF(b[0], Py_NewRef(interned));
        Py_DECREF(s);
        return interned;
    }

    // The last bytes of a key: the final 8 (overlapping what was read
    // before) for keys of 8 bytes and more, else all of them.
    static uint64_t tail(const char *p, size_t n) {
        uint64_t w;
        if (n >= 8) {
            std::memcpy(&w, p + n - 8, 8);
            return w;
        }
        if (n >= 4) {
            uint32_t a, b;
            std::memcpy(&a, p, 4);
            std::memcpy(&b, p + n - 4, 4);
            return a | ((uint64_t) b << 32);
        }
        if (n == 0) return 0;
        return (uint64_t) (unsigned char) p[0] | ((uint64_t) (unsigned char) p[n / 2] << 8) |
               ((uint64_t) (unsigned char) p[n - 1] << 16);
    }

    static uint64_t hash(const char *p, size_t n) {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xFF51AFD7ED558CCDull);
        for (size_t i = 0; i + 8 < n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
            h ^= h >> 32;
        }
        // Every input bit reaches the low bits that choose the bucket.
        h ^= tail(p, n);
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        return h ^ (h >> 33);
    }

    static bool same(PyObject *s, const char *p, size_t n) {
        if ((size_t) PyUnicode_GET_LENGTH(s) != n) return false;
        const char *q = (const char *) PyUnicode_1BYTE_DATA(s);
        for (size_t i = 0; i + 8 < n; i += 8) {
            uint64_t a, b;
            std::memcpy(&a, p + i, 8);
            std::memcpy(&b, q + i, 8);
            if (a != b) return false;
        }
        return tail(p, n) == tail(q, n);
    }
};

// The key that followed each key last time, in document order (keys of
// nested objects included), at the same depth: entries of one stream mostly
// share their shape, so the next key is mostly known before it is read.  A
// direct-mapped table of strong references; only keys made from plain ASCII
// text (no escapes) are kept, so one equal to the text's bytes up to its
// closing quote is exactly the str the full path would give.
class KeyOrder {
public:
    PyObject *predict(PyObject *prev, int depth) const { return slots_[index(prev, depth)]; }
    void learn(PyObject *prev, int depth, PyObject *next) {
        PyObject *&slot = slots_[index(prev, depth)];
        if (slot == next) return;
        Py_XSETREF(slot, Py_NewRef(next));
    }

private:
    static constexpr size_t kSlots = 512;
    PyObject *slots_[kSlots] = {};
    static size_t index(PyObject *prev, int depth) {
        uint64_t h = ((uint64_t) (uintptr_t) prev >> 4) * 0x9E3779B97F4A7C15ull + (uint64_t) depth * 0xC2B2AE3D27D4EB4Full;
        return (size_t) (h >> 40) & (kSlots - 1);
    }
};

// One of each for the process, shared by every document and every processor
// (defined in key_cache.cpp).
extern KeyCache g_key_cache;
extern KeyOrder g_key_order;

}  // namespace rowkeeper
