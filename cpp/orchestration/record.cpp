// The orchestration record: constructor, accessors and shared helpers.
#include "orchestration/orchestration.hpp"

#include <cstdint>
#include <cstring>

namespace orch {

Collaborators co;
orv::Logger logger;

namespace {

// Members answer most questions through plain accessors (`def get_name(self):
// return self.name`).  Calling such a function from C++ costs a trip through
// the interpreter's frame set-up; reading the attribute it returns gives the
// same answer.  A function qualifies when its code is exactly that of a
// one-argument function returning one attribute of its argument: same
// instructions as the template below, one name, no free variables.
class AccessorCodes {
public:
    // The attribute name that `func` returns of its argument, or null.
    PyObject *attribute_of(PyObject *func) {
        if (!PyFunction_Check(func)) return nullptr;
        PyObject *code = PyFunction_GET_CODE(func);
        Slot &slot = slots_[(reinterpret_cast<uintptr_t>(code) >> 4) % kSlots];
        if (slot.code == code) return slot.attribute;
        PyObject *attribute = qualifies((PyCodeObject *) code) ? PyTuple_GET_ITEM(((PyCodeObject *) code)->co_names, 0)
                                                                : nullptr;
        // The slot holds its code object, so that address is never reused
        // for another code object while it is remembered.
        Py_INCREF(code);
        Py_XDECREF(slot.code);
        slot.code = code;
        slot.attribute = attribute;
        return attribute;
    }

private:
    // A function whose code cannot be read is called as written.
    static bool not_qualified() {
        PyErr_Clear();
        return false;
    }

    bool qualifies(PyCodeObject *code) {
        if (code->co_argcount != 1 || code->co_kwonlyargcount != 0 || PyTuple_GET_SIZE(code->co_names) != 1 ||
            (code->co_flags & (CO_VARARGS | CO_VARKEYWORDS | CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR |
                               CO_ITERABLE_COROUTINE)) ||
            PyCode_GetNumFree(code) != 0)
            return false;
        if (!template_) {
            nb::dict ns;
            PyObject *r = PyRun_String("def accessor(self):\n    return self.attribute\n", Py_file_input,
                                       ns.ptr(), ns.ptr());
            if (!r) return not_qualified();
            Py_DECREF(r);
            template_ = PyCode_GetCode((PyCodeObject *) PyFunction_GET_CODE(ns["accessor"].ptr()));
            if (!template_) return not_qualified();
        }
        nb::object instructions = nb::steal(PyCode_GetCode(code));
        if (!instructions) return not_qualified();
        return PyBytes_GET_SIZE(instructions.ptr()) == PyBytes_GET_SIZE(template_) &&
               memcmp(PyBytes_AS_STRING(instructions.ptr()), PyBytes_AS_STRING(template_),
                      (size_t) PyBytes_GET_SIZE(template_)) == 0;
    }

    static constexpr size_t kSlots = 128;
    struct Slot {
        PyObject *code = nullptr;       // owned
        PyObject *attribute = nullptr;  // borrowed from the code object's names, or null
    };
    Slot slots_[kSlots];
    PyObject *template_ = nullptr;  // the template's instructions; kept for the life of the process
};

AccessorCodes accessors;

}  // namespace

PyObject *call_no_args(PyObject *obj, PyObject *name) {
    PyThreadState *ts = PyThreadState_Get();
    // Tracers and profilers see every call as written.
    if (ts->c_tracefunc || ts->c_profilefunc) return PyObject_CallMethodNoArgs(obj, name);
    PyObject *method = nullptr;
    int unbound = _PyObject_GetMethod(obj, name, &method);
    if (!method) return nullptr;
    PyObject *r;
    if (unbound) {
        PyObject *attribute = accessors.attribute_of(method);
        if (attribute) {
            r = PyObject_GetAttr(obj, attribute);
        } else {
            PyObject *args[] = {obj};
            r = PyObject_Vectorcall(method, args, 1, nullptr);
        }
    } else {
        r = PyObject_CallNoArgs(method);
    }
    Py_DECREF(method);
    return r;
}

nb::object call_method(nb::handle obj, nb::handle name) {
    PyObject *r = call_no_args(obj.ptr(), name.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

int equal_names(PyObject *a, PyObject *b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        if (a == b) return 1;
        if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b)) return 0;
        return PyObject_RichCompareBool(a, b, Py_EQ);
    }
    PyObject *r = PyObject_RichCompare(a, b, Py_EQ);
    if (!r) return -1;
    int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    return truth;
}

nb::object call_method(nb::handle obj, nb::handle name, nb::handle arg) { return orv::call_method(obj, name, arg); }

nb::object call_kw(nb::handle fn, nb::handle kwargs) {
    PyObject *r = PyObject_Call(fn.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

bool py_equal(nb::handle a, nb::handle b) {
    int r = equal_names(a.ptr(), b.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

Py_ssize_t py_len(nb::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}


nb::object registry_values(nb::handle self, nb::handle registry) {
    nb::object mapping = orv::attr(self, registry);
    PyObject *values = PyDict_CheckExact(mapping.ptr())
                           ? PyDict_Values(mapping.ptr())
                           : PyObject_CallMethodNoArgs(mapping.ptr(), ORV_STR("values").ptr());
    if (!values) throw nb::python_error();
    return nb::steal(values);
}

void init_record(nb::object self) {
    orv::set_attr(self, ORV_STR("id"), orv::str(co.uuid4()));
    orv::set_attr(self, ORV_STR("graph"), co.digraph());
    orv::set_attr(self, ORV_STR("agent_training_order"), nb::list());
    orv::set_attr(self, ORV_STR("sensors"), nb::list());
    orv::set_attr(self, ORV_STR("perceptors"), nb::list());
    orv::set_attr(self, ORV_STR("agents"), nb::dict());
    orv::set_attr(self, ORV_STR("agent_groups"), nb::list());
    orv::set_attr(self, ORV_STR("agent_orchestrators"), nb::dict());
    orv::set_attr(self, ORV_STR("agents_coordinated"), nb::dict());
    orv::set_attr(self, ORV_STR("environment_name"), nb::none());
    orv::set_attr(self, ORV_STR("agent_to_train"), nb::none());
}

nb::object get_id(nb::object self) { return orv::attr(self, ORV_STR("id")); }

nb::object get_sensors(nb::object self) { return orv::attr(self, ORV_STR("sensors")); }

}  // namespace orch
