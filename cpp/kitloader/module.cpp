// Import-time bindings of the plugin utilities: the libraries and host modules
// they use, the manifest constants, the shared defaults and the operations.
#include "kitloader/kitloader.hpp"

#include <nanobind/nanobind.h>

namespace kitloader {

// Holds the module object and every library the helpers reach; it is null until bind_libraries
// sets it, so bind_libraries must run before any helper below, since each reads through B.
Bound *B = nullptr;
orv::Logger logger;

// Looks the name up in the module's own dictionary, so it finds functions that later bind_* calls
// set as attributes; a missing name raises NameError as Python would, and the borrowed entry is
// returned as a new reference.
nb::object global(const char *name) {
    nb::handle dict = nb::handle(PyModule_GetDict(B->self.ptr()));
    PyObject *v = PyDict_GetItemString(dict.ptr(), name);
    if (!v) orv::raise(PyExc_NameError, "name '%s' is not defined", name);
    return nb::borrow(v);
}

nb::object path_join(nb::handle a, nb::handle b) { return B->os_path.attr("join")(a, b); }

bool is_dir(nb::handle path) { return orv::truthy(B->os_path.attr("isdir")(path)); }

bool is_file(nb::handle path) { return orv::truthy(B->os_path.attr("isfile")(path)); }

// Raises a plain Exception whose argument is the given object, and throws it as nb::python_error
// so nanobind hands it back to Python; it never returns.
void raise_generic(nb::handle text) {
    PyErr_SetObject(PyExc_Exception, text.ptr());
    throw nb::python_error();
}

// For example, ["a", "b"] becomes "a, b"; every item must be a str, or join raises TypeError.
nb::object join_texts(nb::handle texts) { return nb::str(", ").attr("join")(texts); }

namespace {

constexpr const char *kModuleName = "orvia_core.utils.kitloader";

// The accepted plugin types, copied into a Python list as allowed_types at import.
constexpr const char *kAllowedTypes[] = {
    "perceptor", "agent-teacher", "agent-controller", "agent-coach", "orchestrator-controller",
    "orchestrator-teacher", "sim", "agent-coordinated-set", "agent-coordinated-population",
};

// Imports every library once, at module import; any failed import propagates, and the module does
// not load.
void bind_libraries(nb::module_ &m) {
    // The Bound is never freed, so the references it holds last as long as the process.
    B = new Bound();
    B->self = nb::borrow(m);
    B->os = orv::import("os");
    B->os_path = B->os.attr("path");
    B->sys = orv::import("sys");
    B->importlib = orv::import("importlib");
    B->toml = orv::import("toml");
    B->copy = orv::import("copy");
    B->types = orv::import("types");
    B->tempfile = orv::import("tempfile");
    B->tarfile = orv::import("tarfile");
    B->shutil = orv::import("shutil");
    B->hashlib = orv::import("hashlib");
    B->time = orv::import("time");
    B->subprocess = orv::import("subprocess");
    B->io = orv::import("io");
    B->functools = orv::import("functools");
    B->legacy = orv::import("orvia_core.utils.legacy_import_rewrite");
    B->archive_util = orv::import("orvia_core.utils.archive_util");

    // These libraries and helper functions are also set as module attributes, so Python code can
    // reach them by name.
    m.attr("os") = B->os;
    m.attr("sys") = B->sys;
    m.attr("toml") = B->toml;
    m.attr("tarfile") = B->tarfile;
    m.attr("tempfile") = B->tempfile;
    m.attr("network_util") = orv::import("orvia_core.networking.network_util");
    m.attr("extract_tar_gz_safely") = B->archive_util.attr("extract_tar_gz_safely");
    m.attr("normalize_legacy_plugin_type") = B->legacy.attr("normalize_legacy_plugin_type");
    m.attr("rewrite_legacy_brisklet_imports_in_tree") = B->legacy.attr("rewrite_legacy_brisklet_imports_in_tree");

    // The manifest section names: the current one and the legacy one.
    m.attr("PLUGIN_SECTION") = "orvia";
    m.attr("PLUGIN_SECTION_LEGACY") = "brisklet";
    nb::list allowed;
    for (const char *t : kAllowedTypes) allowed.append(nb::str(t));
    B->allowed_types = allowed;
    // Both start as empty dicts, shared by every later call.
    B->url_headers = nb::dict();
    B->version_headers = nb::dict();
}

}  // namespace

}  // namespace kitloader

NB_MODULE(kitloader, m) {
    m.doc() = "Plugin utilities: manifest check, validation, packaging, fetching, unpacking and loading of plugins.";
    orv::init_coroutines(m);
    kitloader::logger.init(kitloader::kModuleName);
    m.attr("logger") = kitloader::logger.obj();
    // The libraries are bound before every other bind_* call, because those read B; the logger is
    // initialised before them so any of them can log.
    kitloader::bind_libraries(m);
    kitloader::bind_plugin_root(m);
    kitloader::bind_manifest(m);
    kitloader::bind_module_import(m);
    kitloader::bind_validation(m);
    kitloader::bind_directory_loading(m);
    kitloader::bind_fetch(m);
    kitloader::bind_packaging(m);
    kitloader::bind_core_version(m);
}
