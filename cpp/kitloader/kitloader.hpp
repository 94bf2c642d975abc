// Plugin utilities: what the concern files share.
#pragma once

#include "runtime/runtime.hpp"

#include <nanobind/nanobind.h>

namespace kitloader {

namespace nb = nanobind;
using orv::Coro;

// Libraries and host modules bound once at import.
struct Bound {
    nb::object self;  // this module: operations that call each other look each other up here
    nb::object os, os_path, sys, importlib, toml, copy, types, tempfile, tarfile, shutil, hashlib, time;
    nb::object subprocess, io, functools;
    nb::object legacy;       // orvia_core.utils.legacy_import_rewrite
    nb::object archive_util; // orvia_core.utils.archive_util
    nb::object allowed_types;  // the default allowed-types list
    nb::object url_headers;    // the shared empty headers of load_from_url
    nb::object version_headers;  // the shared empty headers of get_orvia_version
};

extern Bound *B;
extern orv::Logger logger;

// A module-level name of this module, looked up at call time (so callers can replace it).
nb::object global(const char *name);

// Calls a module-level function of this module by name.
template <typename... A>
nb::object call_global(const char *name, A &&...args) {
    return global(name)(std::forward<A>(args)...);
}

// os.path.join(a, b)
nb::object path_join(nb::handle a, nb::handle b);
bool is_dir(nb::handle path);
bool is_file(nb::handle path);

// Raises the generic exception with a text object.
[[noreturn]] void raise_generic(nb::handle text);

// ", ".join(texts)
nb::object join_texts(nb::handle texts);

// The two parts of an entrypoint text "module_path:class_name" (a list), or an
// invalid object when it does not split into exactly two.
nb::object split_entrypoint(nb::handle cls_path);
// The file a plugin module is imported from: the root joined with the dotted
// name's path and ".py".
nb::object module_file(nb::handle path, nb::handle module_path);
// True when `module` was loaded from `file` (both resolved to real paths).
bool registered_from(nb::handle module, nb::handle file);

// The URL with its user-info and query masked, for log lines.
nb::object masked_url(nb::handle url);

// Logs, tests and downloads a plugin archive into a new temporary directory,
// whose path it returns.
Coro fetch_archive(nb::object url, nb::object headers);

// A module-level coroutine function of this module: orv::async_function that
// also names the module and the function as m.def would.
template <typename... Args, typename... Extra>
nb::object coroutine_function(nb::handle m, const char *name, Coro (*fn)(Args...), const Extra &...extra) {
    nb::object f = nb::cpp_function(fn, nb::name(name), nb::scope(m), extra...);
    return orv::method_object(f, orv::detail::params_of<Coro (*)(Args...)>(false, extra...), true,
                              PyUnicode_InternFromString(name), orv::detail::fast_path(fn, false, extra...));
}

// The bindings of each concern.
void bind_plugin_root(nb::module_ &m);
void bind_manifest(nb::module_ &m);
void bind_module_import(nb::module_ &m);
void bind_validation(nb::module_ &m);
void bind_directory_loading(nb::module_ &m);
void bind_fetch(nb::module_ &m);
void bind_packaging(nb::module_ &m);
void bind_core_version(nb::module_ &m);

}  // namespace kitloader
