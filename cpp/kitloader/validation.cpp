// Validating a plugin: the manifest check, the dependency installation and a
// trial import of the entrypoint class, undone afterwards.
#include "kitloader/kitloader.hpp"

namespace kitloader {

namespace {

void install(nb::handle deps) { global("network_util").attr("install_dependencies")(deps); }

// The trial import: appends its failure text to `errors`, then takes the
// trial-imported module and one occurrence of the root away again. Only a
// module loaded from this root is dropped: a module of the same name from
// elsewhere is left registered.
void trial_import(nb::handle path, nb::handle entrypoint, nb::list &errors) {
    std::exception_ptr pending;
    try {
        call_global("load_cls_from_path", path, entrypoint);
    } catch (...) {
        try {
            errors.append(orv::str(orv::ordinary_error()));
        } catch (...) {
            pending = std::current_exception();
        }
    }
    nb::object module_path = nb::none();
    nb::object parts = split_entrypoint(entrypoint);
    if (parts.is_valid()) {
        module_path = parts[0];
        nb::object registered = nb::borrow(orv::dict_get(B->sys.attr("modules"), module_path));
        if (registered.is_valid() && !registered_from(registered, module_file(path, module_path)))
            module_path = nb::none();
    }
    call_global("unregister_module", path, module_path);
    if (pending) std::rethrow_exception(pending);
}

nb::object validate_structure(nb::object path) {
    nb::object check = call_global("parse_plugin_toml", path);
    if (!orv::truthy(check[0])) return check;
    nb::object entrypoint = check[2], deps = check[3];
    nb::list errors = nb::borrow<nb::list>(check[1]);
    install(deps);
    trial_import(path, entrypoint, errors);
    bool valid = PyList_GET_SIZE(errors.ptr()) == 0;
    return nb::make_tuple(valid, errors, entrypoint, deps);
}

nb::tuple validate_plugin_code(nb::object path, nb::object entrypoint, nb::object deps) {
    nb::list errors;
    install(deps);
    trial_import(path, entrypoint, errors);
    bool valid = PyList_GET_SIZE(errors.ptr()) == 0;
    return nb::make_tuple(valid, errors);
}

}  // namespace

void bind_validation(nb::module_ &m) {
    m.attr("validate_structure") = orv::function(m, "validate_structure", &validate_structure, nb::arg("path").none(),
          "Manifest check, dependency installation and trial import of a plugin root: "
          "(is_valid, errors, entrypoint, deps).");
    m.attr("validate_plugin_code") = orv::function(m, "validate_plugin_code", &validate_plugin_code, nb::arg("path").none(), nb::arg("entrypoint").none(),
          nb::arg("deps").none(), "Dependency installation and trial import alone: (is_valid, errors).");
}

}  // namespace kitloader
