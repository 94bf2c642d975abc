// Members whose implementation comes from elsewhere: their loaded modules,
// their requirements, and pointing a perceptor at a local plugin directory.
#include "orchestration/orchestration.hpp"

#include <vector>

namespace orch {

namespace {

// Calls `take` with every member whose is_remote() is true, in walk order:
// agents, orchestrators, coordinated agents, perceptors, then the agents of
// each group.  A member reachable on several paths is taken once per path.
template <typename F>
void walk_remote(nb::handle self, F &&take) {
    // is_remote goes through call_method, so when it is a plain one-attribute accessor the
    // attribute is read directly instead of calling the function.
    auto visit = [&](nb::handle member) {
        if (orv::truthy(call_method(member, ORV_STR("is_remote")))) take(member);
    };
    // After init_record these registries are dicts keyed by name; only their values are walked, in
    // insertion order.
    for (nb::handle registry : {ORV_STR("agents"), ORV_STR("agent_orchestrators"), ORV_STR("agents_coordinated")}) {
        nb::object values = call_method(orv::attr(self, registry), ORV_STR("values"));
        for (nb::handle member : values) visit(member);
    }
    nb::object perceptors = orv::attr(self, ORV_STR("perceptors"));
    for (nb::handle perceptor : perceptors) visit(perceptor);
    // Group agents come from get_agents, so an agent that is also registered directly is taken a
    // second time here.
    nb::object groups = orv::attr(self, ORV_STR("agent_groups"));
    for (nb::handle group : groups) {
        nb::object agents = call_method(group, ORV_STR("get_agents"));
        for (nb::handle agent : agents) visit(agent);
    }
}

// getattr(obj, name) with a missing attribute reported as a null object.
nb::object optional_attr(nb::handle obj, nb::handle name) {
    // PyObject_GetOptionalAttr (Python 3.13 onward) and _PyObject_LookupAttr before it report a
    // missing attribute by leaving value null and returning 0 without raising; only other errors
    // return below 0.
    PyObject *value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value) < 0)
#else
    if (_PyObject_LookupAttr(obj.ptr(), name.ptr(), &value) < 0)
#endif
        throw nb::python_error();
    // Stealing a null pointer yields an invalid object, which callers test with its boolean
    // conversion.
    return nb::steal(value);
}

}  // namespace

// Collects impl_cls_module of each remote member in walk order, skipping None; duplicates stay
// when a member is reached twice.
nb::object get_remote_loaded_modules(nb::object self) {
    nb::list modules;
    walk_remote(self, [&](nb::handle member) {
        nb::object module = orv::attr(member, ORV_STR("impl_cls_module"));
        if (!module.is_none()) modules.append(module);
    });
    return modules;
}

nb::object get_remote_dependencies(nb::object self) {
    nb::list per_member;
    walk_remote(self, [&](nb::handle member) { per_member.append(orv::attr(member, ORV_STR("deps"))); });
    nb::list result;
    // seen holds every dependency met, kept or dropped, so each is judged only at its first
    // occurrence, and entries must be hashable. For per_member [["a","b"],["b","c"]] the result is
    // ["a","b","c"], minus any dropped below.
    nb::object seen = nb::steal(PySet_New(nullptr));
    if (!seen.is_valid()) throw nb::python_error();
    for (nb::handle deps : per_member) {
        nb::object it = nb::steal(PyObject_GetIter(deps.ptr()));
        if (!it.is_valid()) throw nb::python_error();
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object dep = nb::steal(raw);
            int known = PySet_Contains(seen.ptr(), dep.ptr());
            if (known < 0) throw nb::python_error();
            if (known) continue;
            if (PySet_Add(seen.ptr(), dep.ptr()) < 0) throw nb::python_error();
            // For a string dependency this is a substring test; any dependency containing the
            // marker text is left out of the result.
            int platform = PySequence_Contains(dep.ptr(), ORV_STR("brisklet").ptr());
            if (platform < 0) throw nb::python_error();
            if (!platform) result.append(dep);
        }
        // PyIter_Next returns null both at the end and on error, so the error indicator tells the
        // two apart.
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return result;
}

void replace_perceptor_from_local_plugin(nb::object self, nb::object perceptor_name, nb::object plugin_root,
                                         nb::object rewrite_legacy_brisklet_imports) {
    // The rewrite function is looked up before the perceptor is touched, so when it is missing the
    // same ImportError a from-import would give is raised with nothing changed.
    nb::object rewrite_module = orv::import("orvia_core.utils.legacy_import_rewrite");
    nb::object rewrite = optional_attr(rewrite_module, ORV_STR("rewrite_legacy_brisklet_imports_in_tree"));
    if (!rewrite)
        orv::raise(PyExc_ImportError,
                   "cannot import name 'rewrite_legacy_brisklet_imports_in_tree' from "
                   "'orvia_core.utils.legacy_import_rewrite'");
    nb::object root = call_method(global("os").attr("path"), ORV_STR("abspath"), plugin_root);

    nb::object found;
    nb::object perceptors = orv::attr(self, ORV_STR("perceptors"));
    for (nb::handle perceptor : perceptors) {
        if (py_equal(call_method(perceptor, ORV_STR("get_name")), perceptor_name)) {
            found = nb::borrow(perceptor);
            break;
        }
    }
    // format() of the name fills the message, so a name that is not a string is reported as its
    // text form.
    if (!found) {
        PyObject *text = PyObject_Format(perceptor_name.ptr(), nullptr);
        if (!text) throw nb::python_error();
        nb::object t = nb::steal(text);
        orv::raise(PyExc_ValueError, "No perceptor named '%U'", t.ptr());
    }

    // json_impl is replaced by a dict holding only the resolved root as url, and impl_cls takes
    // that same path.
    nb::dict json_impl;
    json_impl[ORV_STR("url")] = root;
    orv::set_attr(found, ORV_STR("json_impl"), json_impl);
    orv::set_attr(found, ORV_STR("impl_cls"), root);
    // The test is of presence, not truth: impl is recomputed from the new impl_cls only when the
    // perceptor already has that attribute.
    if (optional_attr(found, ORV_STR("impl")))
        orv::set_attr(found, ORV_STR("impl"), call_method(found, ORV_STR("serialize_impl_cls")));
    nb::dict update;
    update[ORV_STR("remote_address")] = root;
    // model_copy returns an updated copy, which is stored back as the perceptor's config with
    // remote_address set to the root.
    nb::object copy_config = orv::attr(orv::attr(found, ORV_STR("config")), ORV_STR("model_copy"));
    orv::set_attr(found, ORV_STR("config"), copy_config(nb::arg("update") = update));
    // The source tree is rewritten last, after the perceptor already points at it.
    if (orv::truthy(rewrite_legacy_brisklet_imports)) rewrite(root);
}

}  // namespace orch
