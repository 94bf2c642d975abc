// Importing a plugin's entrypoint class from its root, undoing a trial import,
// and installing one package with the interpreter's own installer.
#include "kitloader/kitloader.hpp"

namespace kitloader {

// Returns an invalid object unless cls_path is a str that splits into exactly two parts on ":".
// For example, "pkg.mod:Cls" gives ["pkg.mod", "Cls"], while "a:b:c" gives three parts and is
// rejected.
nb::object split_entrypoint(nb::handle cls_path) {
    if (!orv::is_str(cls_path)) return nb::object();
    nb::object parts = nb::borrow(cls_path).attr("split")(":");
    if (PyList_GET_SIZE(parts.ptr()) != 2) return nb::object();
    return parts;
}

// For example, path "/p" and "pkg.mod" give "/p/pkg/mod.py"; a package's __init__.py is never
// tried, so a module path naming a package fails the later is_file check.
nb::object module_file(nb::handle path, nb::handle module_path) {
    nb::object relative = nb::borrow(module_path).attr("replace")(".", "/") + nb::str(".py");
    return path_join(path, relative);
}

// Both sides go through realpath, so links and relative forms of the same file count as one; a
// module without a str __file__ counts as not loaded from that file.
bool registered_from(nb::handle module, nb::handle file) {
    nb::object known = orv::getattr_or_none(module, ORV_STR("__file__"));
    if (!orv::is_str(known)) return false;
    nb::object realpath = B->os_path.attr("realpath");
    return realpath(known).equal(realpath(file));
}

namespace {

nb::object sys_path() { return B->sys.attr("path"); }
nb::object sys_modules() { return B->sys.attr("modules"); }

[[noreturn]] void raise_clash(nb::handle module_path) {
    raise_generic(nb::str("module_path module '{}' clashes with a module of that name loaded from outside the "
                          "plugin root")
                      .attr("format")(module_path));
}

// Running python -O sets sys.flags.optimize above zero, and the class-name check is then skipped,
// as an assert statement would be.
bool assertions_enabled() {
    nb::object optimize = B->sys.attr("flags").attr("optimize");
    return !orv::truthy(optimize);
}

nb::tuple load_cls_from_path(nb::object path, nb::object cls_path) {
    nb::object parts = split_entrypoint(cls_path);
    if (!parts.is_valid())
        raise_generic(nb::str("module_path is invalid, got '{}' but require format 'module_path:class_name'")
                          .attr("format")(orv::str(cls_path)));
    nb::object module_path = parts[0], class_name = parts[1];
    if (!is_dir(path)) raise_generic(nb::str("path '{}' does not exist").attr("format")(orv::str(path)));
    nb::object file = module_file(path, module_path);
    if (!is_file(file))
        raise_generic(nb::str("module_path module '{}' does not exist").attr("format")(module_path));

    // A module of that name registered from elsewhere (another plugin, the host)
    // is neither reused nor replaced.
    nb::object modules = sys_modules();
    // The entry is invalid when no module of that name is registered yet.
    nb::object before = nb::borrow(orv::dict_get(modules, module_path));
    bool was_registered = before.is_valid();
    // A module already registered from this very file is allowed, and import_module then returns
    // that cached module.
    if (was_registered && !registered_from(before, file)) raise_clash(module_path);

    // The root goes first on sys.path so its modules win over same-named ones; it stays there
    // until unregister_module removes it.
    sys_path().attr("insert")(0, path);

    nb::object module, cls;
    try {
        module = B->importlib.attr("import_module")(module_path);
        cls = orv::attr(module, class_name);
        // The attribute's __name__ must equal the requested name, so an alias such as Cls = Other
        // raises AssertionError unless optimisation is on.
        if (assertions_enabled() && !orv::attr(cls, ORV_STR("__name__")).equal(class_name)) {
            PyErr_SetNone(PyExc_AssertionError);
            throw nb::python_error();
        }
    } catch (nb::python_error &e) {
        // Only ModuleNotFoundError is rewrapped, with the original as its cause; an AttributeError
        // for a missing class, or an error from the module's own code, propagates unchanged.
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        nb::object text = nb::str("could not load module_path module '{}' does not exist (e: {})")
                              .attr("format")(module_path, orv::str(e.value()));
        nb::raise_from(e, PyExc_Exception, "%U", text.ptr());
    }
    // A parent package registered from elsewhere can still route the import
    // outside the root.
    if (!registered_from(module, file)) {
        // Only an entry this call added is dropped; one registered beforehand is left in place. A
        // failing delete is ignored so that the clash error is the one raised.
        if (!was_registered && PyDict_DelItem(modules.ptr(), module_path.ptr()) < 0) PyErr_Clear();
        raise_clash(module_path);
    }

    // Sets __path__ to root/package so the module acts as a package whose submodules are searched
    // there; for example, root "/p" with package "pkg" gives ["/p/pkg"], and a top-level module
    // (package "") gives ["/p/"].
    nb::object package = orv::attr(module, ORV_STR("__package__"));
    nb::list module_search;
    module_search.append(orv::str(path) + nb::str("/") + package);
    orv::set_attr(module, ORV_STR("__path__"), module_search);
    return nb::make_tuple(module, cls);
}

void unregister_module(nb::object path, nb::object module_path) {
    nb::object modules = sys_modules();
    int has = PySequence_Contains(modules.ptr(), module_path.ptr());
    if (has < 0) throw nb::python_error();
    if (has && PyObject_DelItem(modules.ptr(), module_path.ptr()) < 0) throw nb::python_error();
    nb::object search = sys_path();
    int on_path = PySequence_Contains(search.ptr(), path.ptr());
    if (on_path < 0) throw nb::python_error();
    if (on_path) search.attr("remove")(path);
}

void python_install_package(nb::object package_name) {
    if (!orv::is_str(package_name))
        orv::raise(PyExc_TypeError, "package name must be a text, got %s", Py_TYPE(package_name.ptr())->tp_name);
    // A name that begins with "-" after leading whitespace is refused because pip would read it as
    // an option; the "--" in argv also ends pip's options.
    if (orv::truthy(package_name.attr("lstrip")().attr("startswith")("-")))
        orv::raise(PyExc_ValueError, "package name %R begins with '-'", package_name.ptr());
    nb::list argv;
    argv.append(B->sys.attr("executable"));
    for (const char *a : {"-m", "pip", "install", "--"}) argv.append(nb::str(a));
    argv.append(package_name);
    // pip runs under sys.executable, so the package goes into the running interpreter's
    // environment; check_call raises CalledProcessError on a non-zero exit.
    B->subprocess.attr("check_call")(argv);
}

}  // namespace

// Every argument accepts None at the binding, so each function rejects wrong values with its own
// message.
void bind_module_import(nb::module_ &m) {
    m.attr("load_cls_from_path") = orv::function(m, "load_cls_from_path", &load_cls_from_path, nb::arg("path").none(), nb::arg("cls_path").none(),
          "Imports the entrypoint 'module_path:class_name' from a plugin root: (module, class).");
    m.attr("unregister_module") = orv::function(m, "unregister_module", &unregister_module, nb::arg("path").none(), nb::arg("module_path").none(),
          "Drops a module from the registry and one occurrence of a path from the search path.");
    m.attr("python_install_package") = orv::function(m, "python_install_package", &python_install_package, nb::arg("package_name").none(),
          "Installs one requirement with the running interpreter's pip.");
}

}  // namespace kitloader
