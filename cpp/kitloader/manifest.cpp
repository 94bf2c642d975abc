// The plugin manifest: readers of single values, the choice of the plugin
// table, and the manifest check of a plugin root.
#include "kitloader/kitloader.hpp"

namespace kitloader {

namespace {

// kNoVersion also serves get_version when [project] itself is absent, and kNoType serves both a
// missing plugin table and a missing 'type' key.
constexpr const char *kNoProject = "pyproject.toml is missing [project] section";
constexpr const char *kNoName = "pyproject.toml is missing required key 'name' under the [project] section";
constexpr const char *kNoVersion = "pyproject.toml is missing required key 'version' under the [project] section";
constexpr const char *kNoType =
    "pyproject.toml is missing required key 'type' under the [orvia] section (also checked [brisklet])";
constexpr const char *kNoPluginTable = "pyproject.toml is missing [orvia] section (also checked [brisklet])";

// The value under `key` of a parsed table, or an invalid object when absent.
nb::object item(nb::handle table, nb::handle key) { return orv::lookup(table, key); }

// A table of the document must be a table: a manifest whose `project` or plugin
// table is a text, number or array is never taken as valid.
nb::object not_a_table(nb::handle name) {
    // For example, "project" gives "pyproject.toml [project] section is not a table".
    return nb::str("pyproject.toml [{}] section is not a table").attr("format")(name);
}

// The table under `name`, an invalid object when absent; raises the
// not-a-table text for a value that is not a table.
nb::object table_of(nb::handle doc, nb::handle name) {
    // An absent table is returned as an invalid object so the caller can choose its own text. A
    // present value that is not a mapping raises at once.
    nb::object t = item(doc, name);
    if (t.is_valid() && !orv::is_mapping(t)) raise_generic(not_a_table(name));
    return t;
}

// Every reader goes through the module global, so replacing get_toml changes how each reader
// parses the manifest.
nb::object document(nb::handle path_to_toml) { return call_global("get_toml", path_to_toml); }

// If parsing raises, the file is still closed; an error while closing it is reported as
// unraisable, so the parse error is the one that propagates. On success, an error while closing
// does propagate.
nb::object get_toml(nb::object path_to_toml) {
    nb::object f = nb::module_::import_("builtins").attr("open")(path_to_toml, "r");
    nb::object data;
    try {
        data = B->toml.attr("load")(f);
    } catch (...) {
        try {
            f.attr("close")();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("closing a manifest");
        }
        throw;
    }
    f.attr("close")();
    return data;
}

// Each reader opens and parses the file again; nothing is cached between calls.
nb::object get_name(nb::object path_to_toml) {
    nb::object doc = document(path_to_toml);
    nb::object project = table_of(doc, ORV_STR("project"));
    if (!project.is_valid()) orv::raise_generic(kNoProject);
    nb::object name = item(project, ORV_STR("name"));
    if (!name.is_valid()) orv::raise_generic(kNoName);
    return name;
}

nb::object get_description(nb::object path_to_toml) {
    nb::object doc = document(path_to_toml);
    nb::object project = table_of(doc, ORV_STR("project"));
    if (!project.is_valid()) orv::raise_generic(kNoProject);
    nb::object description = item(project, ORV_STR("description"));
    return description.is_valid() ? description : nb::str("");
}

nb::object get_version(nb::object path_to_toml) {
    nb::object doc = document(path_to_toml);
    nb::object project = table_of(doc, ORV_STR("project"));
    // A missing [project] table raises the missing-version text here, not kNoProject.
    if (!project.is_valid()) orv::raise_generic(kNoVersion);
    nb::object version = item(project, ORV_STR("version"));
    if (!version.is_valid()) orv::raise_generic(kNoVersion);
    return version;
}

// "orvia" is tested first, so it wins when both tables exist. When neither exists, "orvia" is
// returned, so later errors name the current table.
nb::object resolve_plugin_section(nb::object data) {
    for (nb::handle name : {ORV_STR("orvia"), ORV_STR("brisklet")}) {
        int has = PySequence_Contains(data.ptr(), name.ptr());
        if (has < 0) throw nb::python_error();
        if (has) return nb::borrow(name);
    }
    return nb::borrow(ORV_STR("orvia"));
}

nb::object get_type(nb::object path_to_toml, nb::object allowed_types) {
    nb::object doc = document(path_to_toml);
    // Called through the module global, so a replaced section resolver is honoured here as well.
    nb::object section = call_global("_resolve_plugin_section", doc);
    nb::object table = table_of(doc, section);
    if (!table.is_valid()) orv::raise_generic(kNoType);
    nb::object written = item(table, ORV_STR("type"));
    if (!written.is_valid()) orv::raise_generic(kNoType);
    // The type is normalised before the allowed check, so a legacy name passes when its modern
    // name is allowed. The error text quotes the normalised name.
    nb::object type = call_global("normalize_legacy_plugin_type", written);
    int allowed = PySequence_Contains(allowed_types.ptr(), type.ptr());
    if (allowed < 0) throw nb::python_error();
    if (allowed) return type;
    nb::object text = nb::str("Invalid type '{}', must be one of: {}").attr("format")(orv::str(type),
                                                                                     join_texts(allowed_types));
    raise_generic(text);
}

// This has the same four-value shape as a passing check, so unpack_check accepts failures too.
nb::tuple failed(nb::list errors) { return nb::make_tuple(false, errors, nb::none(), nb::none()); }

// Appends the texts of one table's absence or missing keys.
void check_table(nb::list &errors, nb::handle doc, nb::handle name, const char *absent,
                 std::initializer_list<const char *> keys) {
    nb::object table = item(doc, name);
    if (!table.is_valid()) {
        errors.append(nb::str(absent));
        return;
    }
    if (!orv::is_mapping(table)) {
        errors.append(not_a_table(name));
        return;
    }
    for (const char *key : keys) {
        nb::str k(key);
        if (!item(table, k).is_valid())
            errors.append(nb::str("pyproject.toml is missing required key '{}' under the [{}] section")
                              .attr("format")(k, name));
    }
}

// The checks stop early at a missing folder or manifest file. Structural errors of both tables are
// collected together, and then the readers stop at their first failure.
nb::tuple parse_plugin_toml(nb::object path) {
    nb::list errors;
    if (!is_dir(path)) {
        errors.append(nb::str("Root folder '{}' does not exist").attr("format")(orv::str(path)));
        return failed(errors);
    }
    nb::object manifest = path_join(path, ORV_STR("pyproject.toml"));
    if (!is_file(manifest)) {
        errors.append(nb::str("pyproject.toml file is missing"));
        return failed(errors);
    }
    nb::object doc = document(manifest);
    nb::object project = item(doc, ORV_STR("project"));
    nb::object deps;
    // Dependencies are read only from a [project] that is a mapping. A non-table project falls
    // back to [] here and is reported by check_table below.
    if (project.is_valid() && orv::is_mapping(project)) deps = item(project, ORV_STR("dependencies"));
    if (!deps.is_valid()) deps = nb::list();
    // The section is resolved before the checks, so the table checked is whichever one the
    // manifest actually uses.
    nb::object section = call_global("_resolve_plugin_section", doc);

    check_table(errors, doc, ORV_STR("project"), kNoProject, {"name", "version"});
    check_table(errors, doc, section, kNoPluginTable, {"type", "entrypoint"});
    // Both tables are checked before this return, so a single call reports every structural error
    // at once.
    if (PyList_GET_SIZE(errors.ptr()) != 0) return failed(errors);

    // Each reader is re-run for the checks only it makes; get_type, for instance, tests the
    // allowed types given by its default. Only the first failing reader's text is recorded.
    for (const char *reader : {"get_name", "get_version", "get_type"}) {
        try {
            call_global(reader, manifest);
        } catch (...) {
            errors.append(orv::str(orv::ordinary_error()));
            return failed(errors);
        }
    }
    // check_table has already confirmed that this table is a mapping and holds 'entrypoint'.
    nb::object entrypoint = item(item(doc, section), ORV_STR("entrypoint"));
    // On success the error list is empty.
    return nb::make_tuple(true, errors, entrypoint, deps);
}

nb::tuple inspect_plugin(nb::object path) {
    // Called through the module global, so a replaced manifest check is the one inspected.
    nb::object check = call_global("parse_plugin_toml", path);
    if (!orv::truthy(check[0])) {
        nb::object text = nb::str("Invalid plugin structure, could not initialize, errors: ") + join_texts(check[1]);
        raise_generic(text);
    }
    // This returns only the entrypoint and the dependencies, the third and fourth values of the
    // check.
    return nb::make_tuple(check[2], check[3]);
}

}  // namespace

void bind_manifest(nb::module_ &m) {
    m.attr("get_toml") = orv::function(m, "get_toml", &get_toml, nb::arg("path_to_toml").none(), "The parsed TOML document at a path.");
    m.attr("get_name") = orv::function(m, "get_name", &get_name, nb::arg("path_to_toml").none(), "The manifest's [project] name.");
    m.attr("get_description") = orv::function(m, "get_description", &get_description, nb::arg("path_to_toml").none(),
          "The manifest's [project] description, or \"\".");
    m.attr("get_version") = orv::function(m, "get_version", &get_version, nb::arg("path_to_toml").none(), "The manifest's [project] version.");
    // The default list is bound once at import in B, so every call without `allowed_types` shares
    // that same object.
    m.attr("get_type") = orv::function(m, "get_type", &get_type, nb::arg("path_to_toml").none(), nb::arg("allowed_types").none() = B->allowed_types,
          "The plugin type, legacy names normalised, checked against the allowed types.");
    m.attr("_resolve_plugin_section") = orv::function(m, "_resolve_plugin_section", &resolve_plugin_section, nb::arg("data").none(),
          "The name of the plugin table a manifest uses: \"orvia\" or the legacy \"brisklet\".");
    m.attr("parse_plugin_toml") = orv::function(m, "parse_plugin_toml", &parse_plugin_toml, nb::arg("path").none(),
          "The manifest check of a plugin root: (is_valid, errors, entrypoint, deps).");
    m.attr("inspect_plugin") = orv::function(m, "inspect_plugin", &inspect_plugin, nb::arg("path").none(),
          "(entrypoint, deps) of a plugin root whose manifest check passes; raises otherwise.");
}

}  // namespace kitloader
