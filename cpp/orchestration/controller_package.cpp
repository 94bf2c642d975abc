// Controller packages: one gzip-compressed tar archive per member of the
// dependency graph (remote controllers excepted), made from the template that
// ships with the package, carrying the whole document and the member's name.
#include "orchestration/orchestration.hpp"
#include "orchestration/bundle.hpp"

#include <cstdio>
#include <string>

namespace orch {

namespace {

constexpr const char *CONTEXT = "Orchestration.export_as_controller";

// The name as the content of a TOML basic string: backslash, double quote
// and control characters escaped.
nb::object toml_basic_string(nb::handle name) {
    nb::str text = orv::str(name);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    std::u32string out;
    out.reserve(static_cast<size_t>(n) + 8);
    auto put = [&](const char *s) {
        while (*s) out.push_back(static_cast<char32_t>(*s++));
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        switch (c) {
            case '\\': put("\\\\"); break;
            case '"': put("\\\""); break;
            case '\b': put("\\b"); break;
            case '\t': put("\\t"); break;
            case '\n': put("\\n"); break;
            case '\f': put("\\f"); break;
            case '\r': put("\\r"); break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
                    put(buf);
                } else {
                    out.push_back(static_cast<char32_t>(c));
                }
        }
    }
    PyObject *r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The template directory: beside the module's own file, as plain text.
nb::object template_dir() {
    nb::object os_path = orv::attr(global("os"), ORV_STR("path"));
    nb::object file = call_method(os_path, ORV_STR("abspath"), global("__file__"));
    nb::object here = call_method(os_path, ORV_STR("dirname"), file);
    return orv::concat(here, ORV_STR("/../examples/agent_as_controller"));
}

// Fills one package tree in `root` from the template.
void fill_package(nb::handle root, nb::handle templ, nb::handle document, nb::handle member) {
    nb::object copytree = orv::attr(global("shutil"), ORV_STR("copytree"));
    PyObject *args[] = {templ.ptr(), root.ptr()};
    nb::dict kw;
    kw[ORV_STR("dirs_exist_ok")] = true;
    PyObject *r = PyObject_VectorcallDict(copytree.ptr(), args, 2, kw.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);

    nb::object text = call_method(global("json"), ORV_STR("dumps"), document);
    with_open_file(orv::concat(root, ORV_STR("/agent_as_controller/orchestration.json")), "w", CONTEXT,
                   [&](nb::handle f) { return call_method(f, ORV_STR("write"), text); }, "");
    nb::object name = call_method(member, ORV_STR("get_name"));
    with_open_file(orv::concat(root, ORV_STR("/agent_as_controller/agent.txt")), "w", CONTEXT,
                   [&](nb::handle f) { return call_method(f, ORV_STR("write"), name); }, "");

    nb::object manifest = orv::concat(root, ORV_STR("/pyproject.toml"));
    nb::object lines = with_open_file(
        manifest, "r", CONTEXT, [](nb::handle f) { return call_method(f, ORV_STR("readlines")); }, "");
    nb::list written = nb::steal<nb::list>(PySequence_List(lines.ptr()));
    if (!written.is_valid()) throw nb::python_error();
    if (PyList_GET_SIZE(written.ptr()) > 1) {
        nb::object quoted = toml_basic_string(call_method(member, ORV_STR("get_name")));
        nb::object line = orv::concat(orv::concat(ORV_STR("name = \""), quoted), ORV_STR("\"\n"));
        if (PyList_SetItem(written.ptr(), 1, line.release().ptr()) < 0) throw nb::python_error();
    }
    with_open_file(
        manifest, "w", CONTEXT, [&](nb::handle f) { return call_method(f, ORV_STR("writelines"), written); }, "");
}

// Archives `root` as `<output_dir>/<name>.tar.gz` (member paths relative to
// `root`, as "./..."), written as opening it for writing would reach and
// keep it: where a rename keeps that, to a temporary file of its own beside
// it, flushed to disk and renamed into place, so a crash never leaves a torn
// package under the final name and no other file of the folder is touched.
void write_archive(nb::handle output_dir, nb::handle name, nb::handle root) {
    check_path_component(name, PyExc_ValueError);
    nb::object dir = orv::str(output_dir);
    nb::object final_path = orv::concat(orv::concat(orv::concat(dir, ORV_STR("/")), name), ORV_STR(".tar.gz"));
    nb::object os = global("os");
    nb::object os_path = orv::attr(os, ORV_STR("path"));
    nb::object folder = call_method(os_path, ORV_STR("dirname"), final_path);
    if (orv::truthy(folder) && !orv::truthy(call_method(os_path, ORV_STR("exists"), folder)))
        call_method(os, ORV_STR("makedirs"), folder);

    orv::PublishPolicy policy;
    policy.as_opening = true;
    orv::TempFile temp = orv::open_temporary(final_path, "wb", policy);
    try {
        // The archive's own name goes into the gzip header, as if written in place.
        nb::object tar = orv::import("tarfile").attr("open")(nb::arg("name") = final_path, nb::arg("mode") = "w|gz",
                                                               nb::arg("fileobj") = temp.file);
        try {
            PyObject *top = PyObject_CallMethodObjArgs(os_path.ptr(), ORV_STR("join").ptr(), root.ptr(),
                                                       ORV_STR(".").ptr(), nullptr);
            if (!top) throw nb::python_error();
            nb::object top_dir = nb::steal(top);
            tar.attr("add")(top_dir, nb::arg("arcname") = ".");
        } catch (...) {
            orv::close_quietly(tar, CONTEXT);
            throw;
        }
        call_method(tar, ORV_STR("close"));
        orv::finish_temporary(temp, policy);
    } catch (...) {
        orv::discard_temporary(temp, CONTEXT);
        throw;
    }
}

// A group standing as a graph node (an orchestrator's child) is no
// controller of its own: it gets a package like any other member.
bool is_remote_controller(nb::handle member) {
    nb::object is_controller = orv::getattr_or_none(member, ORV_STR("is_controller"));
    if (is_controller.is_none()) return false;
    return orv::truthy(is_controller()) && orv::truthy(call_method(member, ORV_STR("is_remote")));
}

}  // namespace

void export_as_controller(nb::object self, nb::object output_dir, nb::object /*dir_exist_ok*/) {
    nb::object document = call_method(self, ORV_STR("to_json"));
    nb::object templ = template_dir();
    nb::object nodes = nb::steal(PySequence_List(orv::attr(self, ORV_STR("graph")).ptr()));
    if (!nodes.is_valid()) throw nb::python_error();
    NodeLookup lookup(self);
    nb::object tempfile = global("tempfile"), shutil = global("shutil");
    for (nb::handle node : nodes) {
        nb::object member = lookup.member_or_group(node);
        if (is_remote_controller(member)) continue;
        // The name becomes the archive's file name: refuse it before anything is made.
        check_path_component(call_method(member, ORV_STR("get_name")), PyExc_ValueError);
        nb::object root = call_method(tempfile, ORV_STR("mkdtemp"));
        try {
            fill_package(root, templ, document, member);
            write_archive(output_dir, orv::str(call_method(member, ORV_STR("get_name"))), root);
        } catch (...) {
            try {
                call_method(shutil, ORV_STR("rmtree"), root);
            } catch (nb::python_error &e) {
                e.discard_as_unraisable("Orchestration.export_as_controller");
            }
            throw;
        }
        call_method(shutil, ORV_STR("rmtree"), root);
    }
}

}  // namespace orch
