#include "runtime/classes.hpp"

namespace orv {

ClassBuilder::ClassBuilder(nb::handle module, const char *name, const char *doc)
    : name_(name), qualname_(name) {
    ns_["__module__"] = module.attr("__name__");
    ns_["__qualname__"] = nb::str(name);
    ns_["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
    // nanobind names a function after its scope's __qualname__ and
    // __module__, and keeps only a borrowed pointer to the scope.
    nb::object scope = nb::module_::import_("types").attr("SimpleNamespace")(
        nb::arg("__qualname__") = name, nb::arg("__module__") = module.attr("__name__"));
    scope_ = scope.release();
}

ClassBuilder &ClassBuilder::attr(const char *name, nb::handle value) {
    put(name, value);
    return *this;
}

void ClassBuilder::put(const char *name, nb::handle value) {
    ns_[name] = value;
}

nb::object ClassBuilder::wrap(const char *builtin, nb::handle fn) {
    return nb::module_::import_("builtins").attr(builtin)(fn);
}

PyObject *ClassBuilder::qualname_for(const char *name) {
    std::string q = qualname_ + "." + name;
    return PyUnicode_InternFromString(q.c_str());  // kept for the life of the process
}

nb::object ClassBuilder::build(nb::handle bases) {
    nb::tuple b = PyTuple_Check(bases.ptr()) ? nb::borrow<nb::tuple>(bases) : nb::make_tuple(bases);
    nb::handle meta = b.size() ? nb::handle((PyObject *) Py_TYPE(b[0].ptr()))
                               : nb::handle((PyObject *) &PyType_Type);
    return meta(nb::str(name_.c_str()), b, ns_);
}

nb::object decorate(nb::handle decorator, nb::handle obj) { return decorator(obj); }

}  // namespace orv
