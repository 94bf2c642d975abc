// Small Python helpers shared by the modules.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <string_view>

namespace orv {

namespace nb = nanobind;

// An interned str made once per call site: ORV_STR("name").
#define ORV_STR(lit)                                                        \
    ([]() -> ::nanobind::handle {                                          \
        static PyObject *s_ = PyUnicode_InternFromString(lit);              \
        return ::nanobind::handle(s_);                                      \
    }())

// A Python object made once by code that may run Python (an import, a call,
// a container whose allocation can start the garbage collector) and kept for
// the life of the process: ORV_ONCE(expression giving an nb::object).
//
// It is made under the interpreter lock and no thread ever waits for another
// thread's making: the maker may let the lock go meanwhile (an import does),
// and a thread that arrives then makes one of its own; the first one stored is
// kept. A function-local static with such an initialiser would instead make
// that thread wait in its guard while it holds the lock the maker needs to
// finish. A making that raises stores nothing; the next use tries again.
template <class Make>
nb::handle keep_once(PyObject *&slot, Make &&make) {
    if (!slot) {
        nb::object made = make();
        if (!made.is_valid()) throw nb::python_error();
        if (!slot) slot = made.release().ptr();
    }
    return nb::handle(slot);
}

#define ORV_ONCE(...)                                                                              \
    ([]() -> ::nanobind::handle {                                                                  \
        static PyObject *slot_ = nullptr; /* constant-initialised: no guard */                     \
        return ::orv::keep_once(slot_, []() -> ::nanobind::object { return (__VA_ARGS__); });      \
    }())

// The same for a C++ value that holds Python objects, made with `new` and
// kept for the life of the process: ORV_ONCE_VALUE(Type, constructor
// arguments...) gives a const reference to it. A thread that made one too
// late deletes its own.
template <class T, class Make>
const T &keep_once(const T *&slot, Make &&make) {
    if (!slot) {
        std::unique_ptr<const T> made(make());
        if (!slot) slot = made.release();
    }
    return *slot;
}

#define ORV_ONCE_VALUE(T, ...)                                                                     \
    ([]() -> const T & {                                                                           \
        static const T *slot_ = nullptr; /* constant-initialised: no guard */                      \
        return ::orv::keep_once(slot_, [] { return new T{__VA_ARGS__}; });                         \
    }())

// The new reference a C API call returned, owned; its error raised when it
// returned none.
inline nb::object checked(PyObject *r) {
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// a + b, as Python adds them (texts joined, lists concatenated).
inline nb::object concat(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }

inline bool starts_with(std::string_view s, std::string_view head) { return s.starts_with(head); }
inline bool ends_with(std::string_view s, std::string_view end) { return s.ends_with(end); }

// Python truthiness; raises on error.
inline bool truthy(nb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// str(h)
inline nb::str str(nb::handle h) {
    PyObject *s = PyObject_Str(h.ptr());
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// str(h) as UTF-8 C++ text.
std::string to_string(nb::handle h);

// The text of a str object (no conversion); raises TypeError for other types.
std::string_view text_of(nb::handle h);

inline bool is_str(nb::handle h) { return PyUnicode_Check(h.ptr()); }
inline bool is_none(nb::handle h) { return h.is_none(); }
inline bool is_dict(nb::handle h) { return PyDict_Check(h.ptr()); }

// getattr(o, name) with an interned name.
inline nb::object attr(nb::handle o, nb::handle name) {
    PyObject *r = PyObject_GetAttr(o.ptr(), name.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// setattr(o, name, v)
inline void set_attr(nb::handle o, nb::handle name, nb::handle v) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), v.ptr()) < 0) throw nb::python_error();
}

// d.get(key) or a null handle when absent (borrowed).
inline nb::handle dict_get(nb::handle d, nb::handle key) {
    PyObject *r = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!r && PyErr_Occurred()) throw nb::python_error();
    return nb::handle(r);
}

// Imports a module by dotted name.
inline nb::module_ import(const char *name) { return nb::module_::import_(name); }

}  // namespace orv
