// Mapping reads and method calls shared by the modules.
#include "runtime/mapping.hpp"

namespace orv {

namespace {

PyObject *mapping_abc() { return ORV_ONCE(nb::module_::import_("collections.abc").attr("Mapping")).ptr(); }

// A plain object() made once that no caller can have stored, so lookup can tell an absent key from
// one mapped to None.
PyObject *missing_sentinel() {
    return ORV_ONCE(nb::steal(PyObject_CallNoArgs((PyObject *)&PyBaseObject_Type))).ptr();
}

}  // namespace

bool is_mapping(nb::handle obj) {
    // Dict subclasses take this path too; any other object goes through isinstance, which may run
    // Python code and raise.
    if (PyDict_Check(obj.ptr())) return true;
    int r = PyObject_IsInstance(obj.ptr(), mapping_abc());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object lookup(nb::handle mapping, nb::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::object();
        }
        return nb::borrow(v);
    }
    nb::object v = call_method(mapping, ORV_STR("get"), key, nb::handle(missing_sentinel()));
    // Compared by identity: a get that returns None means a stored None, and only the sentinel
    // itself means absent.
    if (v.ptr() == missing_sentinel()) return nb::object();
    return v;
}

nb::object getattr_or_none(nb::handle obj, nb::handle name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (r) return nb::steal(r);
    // Any other error, such as one raised inside a property, propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

bool same_text(nb::handle a, nb::handle interned) {
    if (a.ptr() == interned.ptr()) return true;
    // Only an exact str skips rich comparison, since a subclass may override __eq__; differing
    // lengths answer false before any character is compared.
    if (PyUnicode_CheckExact(a.ptr())) {
        return PyUnicode_GET_LENGTH(a.ptr()) == PyUnicode_GET_LENGTH(interned.ptr()) &&
               PyUnicode_Compare(a.ptr(), interned.ptr()) == 0;
    }
    int r = PyObject_RichCompareBool(a.ptr(), interned.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

}  // namespace orv
