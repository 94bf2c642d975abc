// Loading a plugin from its root directory, and the copy hooks that let the
// loaded module be deep-copied and reduced.
#include "kitloader/kitloader.hpp"

namespace kitloader {

namespace {

// Takes the four values of a plugin check.
struct Check {
    // In order: the validity flag, the list of error texts, the entrypoint and the dependencies,
    // matching the tuple that parse_plugin_toml returns.
    nb::object is_valid, errors, entrypoint, deps;
};

// Any sequence is accepted, and a length other than 4 raises ValueError. The items are borrowed
// into new references, so they stay alive after `seq` is released.
Check unpack_check(nb::handle check) {
    nb::object seq = nb::steal(PySequence_Fast(check.ptr(), "a plugin check must be a sequence"));
    if (!seq.is_valid()) throw nb::python_error();
    if (PySequence_Fast_GET_SIZE(seq.ptr()) != 4)
        orv::raise(PyExc_ValueError, "a plugin check holds 4 values, got %zd", PySequence_Fast_GET_SIZE(seq.ptr()));
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    return {nb::borrow(items[0]), nb::borrow(items[1]), nb::borrow(items[2]), nb::borrow(items[3])};
}

nb::object module_dict(nb::handle module) { return orv::attr(module, ORV_STR("__dict__")); }

// A new, unregistered module holding deep copies of the source's attributes
// whose names sort before "__builtins__", and sharing its __path__ list.
nb::object deepcopy_module(nb::object self, nb::object memo) {
    // The copy recurses through Python's deepcopy; the guard's text names this operation in a
    // recursion failure.
    orv::RecursionGuard guard(" while deep-copying a plugin module");
    // The copy is a fresh ModuleType with the same name and is never put into sys.modules.
    nb::object copy = B->types.attr("ModuleType")(orv::attr(self, ORV_STR("__name__")));
    // Recorded up front, so a module that refers to itself copies to its copy
    // instead of recursing without end.
    if (!memo.is_none()) {
        // The key is the source's address as an int, the id() under which copy.deepcopy looks up
        // memo entries.
        nb::object key = nb::steal(PyLong_FromVoidPtr(self.ptr()));
        if (!key.is_valid()) throw nb::python_error();
        if (PyObject_SetItem(memo.ptr(), key.ptr(), copy.ptr()) < 0) throw nb::python_error();
    }
    nb::object names = nb::steal(PyObject_Dir(self.ptr()));
    if (!names.is_valid()) throw nb::python_error();
    // The break below relies on this sort, which orders by code point. Only names sorting before
    // "__builtins__" are copied: capitalised names and "__annotations__" are copied, while a
    // lowercase name such as "helper", or "__file__", is not.
    if (PyList_Sort(names.ptr()) < 0) throw nb::python_error();
    nb::object deepcopy = B->copy.attr("deepcopy");
    for (nb::handle name : names) {
        if (nb::borrow(name).equal(ORV_STR("__builtins__"))) break;
        orv::set_attr(copy, name, deepcopy(orv::attr(self, name), memo));
    }
    // This is set after the loop and is not deep-copied: the copy holds the very list object the
    // source holds.
    orv::set_attr(copy, ORV_STR("__path__"), orv::attr(self, ORV_STR("__path__")));
    return copy;
}

// Merges the state into the module's namespace: keys in the state overwrite, and other attributes
// stay.
void setstate_module(nb::object self, nb::object state) { module_dict(self).attr("update")(state); }

// Counterpart of the __reduce__ hook. It does not build a module: it takes the one registered in
// sys.modules under that name (a KeyError if none is), updates it in place and returns it.
nb::object recreate_module(nb::object module_name, nb::object state) {
    nb::object module = nb::steal(PyObject_GetItem(B->sys.attr("modules").ptr(), module_name.ptr()));
    if (!module.is_valid()) throw nb::python_error();
    module_dict(module).attr("update")(state);
    return module;
}

// Each hook is bound with MethodType to this module object and stored as its attribute, so only
// this module carries them, not ModuleType.
void fake_deepcopy_module_with_override(nb::object module) {
    nb::object recreate = nb::cpp_function(&recreate_module, nb::arg("module_name").none(), nb::arg("state").none(),
                                           nb::name("recreate_module"));
    nb::object deepcopy_hook =
        nb::cpp_function(&deepcopy_module, nb::arg("self").none(), nb::arg("memo").none(), nb::name("__deepcopy__"));
    nb::object reduce_hook = nb::cpp_function(
        [recreate](nb::object self) {
            // The state is the module's own __dict__ object, not a snapshot of it.
            return nb::make_tuple(recreate, nb::make_tuple(orv::attr(self, ORV_STR("__name__")), module_dict(self)));
        },
        nb::arg("self").none(), nb::name("__reduce__"));
    nb::object setstate_hook =
        nb::cpp_function(&setstate_module, nb::arg("self").none(), nb::arg("state").none(), nb::name("__setstate__"));
    nb::object bind = B->types.attr("MethodType");
    orv::set_attr(module, ORV_STR("__deepcopy__"), bind(deepcopy_hook, module));
    orv::set_attr(module, ORV_STR("__reduce__"), bind(reduce_hook, module));
    orv::set_attr(module, ORV_STR("__setstate__"), bind(setstate_hook, module));
}

nb::tuple load_from_path(nb::object path) {
    // Looked up by name on this module at call time, so a replaced validate_structure is the one
    // used.
    Check check = unpack_check(call_global("validate_structure", path));
    if (!orv::truthy(check.is_valid))
        raise_generic(nb::str("Invalid plugin structure, could not initialize, errors: ") + join_texts(check.errors));
    // loaded must hold the module first and the class second.
    nb::object loaded = call_global("load_cls_from_path", path, check.entrypoint);
    nb::object module = loaded[0], cls = loaded[1];
    // Called through the module global, so a replacement of the hook installer takes effect here
    // too.
    call_global("fake_deepcopy_module_with_override", module);
    return nb::make_tuple(module, cls, check.deps);
}

}  // namespace

void bind_directory_loading(nb::module_ &m) {
    m.attr("load_from_path") = orv::function(m, "load_from_path", &load_from_path, nb::arg("path").none(),
          "Validates and loads a plugin root: (module, class, dependencies).");
    m.attr("fake_deepcopy_module_with_override") = orv::function(m, "fake_deepcopy_module_with_override", &fake_deepcopy_module_with_override, nb::arg("module").none(),
          "Sets __deepcopy__, __reduce__ and __setstate__ hooks on a loaded plugin module.");
}

}  // namespace kitloader
