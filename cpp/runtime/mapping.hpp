// Mapping reads and method calls shared by the modules.
#pragma once

#include "runtime/py.hpp"

namespace orv {

// True for a dict, or any instance of collections.abc.Mapping.
bool is_mapping(nb::handle obj);

// mapping[key] when present, else an invalid object (`!r.is_valid()`).
// A dict is read directly; another mapping through `get(key, <sentinel>)`.
nb::object lookup(nb::handle mapping, nb::handle key);

// mapping.get(key): none when the key is absent.
inline nb::object get_or_none(nb::handle mapping, nb::handle key) {
    nb::object v = lookup(mapping, key);
    return v.is_valid() ? v : nb::none();
}

// getattr(obj, name, None), but only AttributeError reads as none.
nb::object getattr_or_none(nb::handle obj, nb::handle name);

// True when `a` equals the (interned) str `interned`; a non-str `a` is
// compared with rich ==.
bool same_text(nb::handle a, nb::handle interned);

// self.<name>(args...) through the instance's attribute lookup, without
// making a bound method.
template <typename... Args>
nb::object call_method(nb::handle self, nb::handle name, Args... args) {
    PyObject *argv[1 + sizeof...(Args)] = {self.ptr(), nb::handle(args).ptr()...};
    PyObject *r = PyObject_VectorcallMethod(name.ptr(), argv,
                                            (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace orv
