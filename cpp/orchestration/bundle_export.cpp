// The offline bundle: the orchestration document as "the_agent.json" beside
// every remote checkpoint and implementation it points to, downloaded and
// unpacked, with the bundle's own path replaced by the base-directory
// placeholder so the bundle can be moved.
#include "orchestration/orchestration.hpp"
#include "orchestration/bundle.hpp"

#include <string>

namespace orch {

namespace {

// The path separators of the host (os.sep, and os.altsep where there is one).
std::u32string separators() {
    std::u32string out;
    nb::object os_path = orv::attr(global("os"), ORV_STR("path"));
    for (nb::handle sep : {orv::attr(os_path, ORV_STR("sep")), orv::attr(os_path, ORV_STR("altsep"))}) {
        if (PyUnicode_Check(sep.ptr()) && PyUnicode_GET_LENGTH(sep.ptr()) == 1)
            out.push_back(PyUnicode_READ_CHAR(sep.ptr(), 0));
    }
    return out;
}

struct Placeholder {
    nb::handle dir;         // the bundle's absolute path (text)
    std::u32string seps;    // characters that end a path component
    bool whole_text_only;   // the root (or an empty text): only the whole text is the bundle path
};

bool is_separator(const Placeholder &p, Py_UCS4 c) {
    return p.seps.find(static_cast<char32_t>(c)) != std::u32string::npos;
}

nb::object slice(nb::handle text, Py_ssize_t from, Py_ssize_t to) {
    PyObject *r = PyUnicode_Substring(text.ptr(), from, to);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Whether `c` continues a host name or a path: a letter, a digit, ".", "_",
// "-", "/" or a separator of the host.
bool continues_name(const Placeholder &p, Py_UCS4 c) {
    return Py_UNICODE_ISALNUM(c) || c == '.' || c == '_' || c == '-' || c == '/' || is_separator(p, c);
}

// Whether the `at` characters of `text` before an occurrence end in a
// "file://" prefix (any case) that stands at the start of the text or after
// a character that continues no name ("git+file://" is one, "xfile://" not).
bool after_file_scheme(const Placeholder &p, nb::handle text, Py_ssize_t at) {
    static constexpr char kScheme[] = "file://";
    constexpr Py_ssize_t n = sizeof kScheme - 1;
    if (at < n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), at - n + i);
        if (c < 128 && c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c != static_cast<Py_UCS4>(kScheme[i])) return false;
    }
    return at == n || !continues_name(p, PyUnicode_READ_CHAR(text.ptr(), at - n - 1));
}

// Whether the occurrence of the bundle path at `at` starts a path of its own:
// it begins the text or follows a character that continues no host name or
// path (a quote, a blank, "=", ":"...), or it follows the "file://" of a file
// URL when the bundle path begins with a separator.  Anything else (the path
// part of "s3://bucket/data/...", "/mnt/data", "./data") is another text.
bool starts_a_path(const Placeholder &p, nb::handle text, Py_ssize_t at) {
    if (at == 0) return true;
    Py_UCS4 before = PyUnicode_READ_CHAR(text.ptr(), at - 1);
    if (!continues_name(p, before)) return true;
    return is_separator(p, PyUnicode_READ_CHAR(p.dir.ptr(), 0)) && after_file_scheme(p, text, at);
}

// Replaces the bundle path in one text where it names the bundle itself or a
// path below it: the occurrence starts a path of its own (see above) and it
// ends the text or is followed by a separator, so a sibling folder whose name
// merely begins with the bundle's name keeps its own path, and so does a
// remote location or another folder whose path merely contains it.
nb::object replace_in_text(const Placeholder &p, nb::handle text) {
    nb::handle placeholder = ORV_STR("$ORVIA_BASE_DIR");
    if (p.whole_text_only) return py_equal(text, p.dir) ? nb::borrow(placeholder) : nb::borrow(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr()), m = PyUnicode_GET_LENGTH(p.dir.ptr());
    nb::list pieces;
    Py_ssize_t copied = 0, from = 0;
    while (from + m <= n) {
        Py_ssize_t at = PyUnicode_Find(text.ptr(), p.dir.ptr(), from, n, 1);
        if (at == -2) throw nb::python_error();
        if (at < 0) break;
        Py_ssize_t end = at + m;
        if ((end == n || is_separator(p, PyUnicode_READ_CHAR(text.ptr(), end))) && starts_a_path(p, text, at)) {
            pieces.append(slice(text, copied, at));
            pieces.append(placeholder);
            copied = from = end;
        } else {
            from = at + 1;
        }
    }
    if (copied == 0) return nb::borrow(text);
    pieces.append(slice(text, copied, n));
    PyObject *joined = PyUnicode_Join(ORV_STR("").ptr(), pieces.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

nb::object replace_paths(const Placeholder &p, nb::handle obj) {
    orv::RecursionGuard guard(" while replacing the bundle path in a document");
    if (orv::is_mapping(obj)) {
        nb::dict out;
        if (PyDict_Check(obj.ptr())) {
            // A snapshot of the items: the walk calls back into Python and
            // must not hold borrowed items of a dict that could change.
            PyObject *snapshot = PyDict_Items(obj.ptr());
            if (!snapshot) throw nb::python_error();
            nb::list items = nb::steal<nb::list>(snapshot);
            for (nb::handle item : items) {
                nb::handle k = PyTuple_GET_ITEM(item.ptr(), 0), v = PyTuple_GET_ITEM(item.ptr(), 1);
                if (PyDict_SetItem(out.ptr(), k.ptr(), replace_paths(p, v).ptr()) < 0) throw nb::python_error();
            }
        } else {
            nb::object items = call_method(obj, ORV_STR("items"));
            for (nb::handle item : items) {
                nb::object k = item[0], v = item[1];
                if (PyDict_SetItem(out.ptr(), k.ptr(), replace_paths(p, v).ptr()) < 0) throw nb::python_error();
            }
        }
        return out;
    }
    if (PyList_Check(obj.ptr())) {
        nb::list out;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj.ptr()); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(obj.ptr(), i));
            out.append(replace_paths(p, item));
        }
        return out;
    }
    if (PyUnicode_Check(obj.ptr())) return replace_in_text(p, obj);
    return nb::borrow(obj);
}

// The plugin root of an unpacked perceptor implementation.
nb::object plugin_root(nb::handle folder) {
    nb::object get_root_dir = orv::import("orvia_core.utils.kitloader").attr("get_root_dir");
    return abspath(get_root_dir(folder));
}

// Points the perceptor's configuration at the local plugin root when its
// "remote_address" was the downloaded location; anything else leaves the
// configuration text as it was.
void localize_perceptor_config(nb::handle perceptor, nb::handle location, nb::handle local) {
    try {
        nb::object text = get_or(perceptor, ORV_STR("config"), ORV_STR("{}"));
        nb::object json = global("json");
        nb::object parsed = call_method(json, ORV_STR("loads"), text);
        if (!orv::is_mapping(parsed)) return;
        int has = PySequence_Contains(parsed.ptr(), ORV_STR("remote_address").ptr());
        if (has < 0) throw nb::python_error();
        if (!has || !py_equal(parsed[ORV_STR("remote_address")], location)) return;
        set_item(parsed, ORV_STR("remote_address"), local);
        set_item(perceptor, ORV_STR("config"), call_method(json, ORV_STR("dumps"), parsed));
    } catch (...) {
        orv::ordinary_error();  // configuration left as it was
    }
}

orv::Coro localize_perceptors(nb::object document, nb::object perceptors_dir) {
    nb::object perceptors = get_or(document, ORV_STR("perceptors"), nb::list());
    nb::object it = nb::steal(PyObject_GetIter(perceptors.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object perceptor = nb::steal(raw);
        nb::object name = get_or(perceptor, ORV_STR("name"), ORV_STR(""));
        nb::object impl = get_or(perceptor, ORV_STR("impl"), nb::dict());
        nb::object location = get_or(impl, ORV_STR("url"), nb::none());
        if (!qualifies_for_download(location)) continue;

        check_path_component(name, PyExc_ValueError);
        nb::object folder = path_join(perceptors_dir, name);
        make_dirs(folder);
        nb::object local;
        try {
            nb::object pending = download_and_extract(location, folder);
            co_await std::move(pending);
            orv::raise_if_cancelling();
            local = plugin_root(folder);
            set_item(impl, ORV_STR("url"), local);
            logger.info("export_local | perceptor '%s' | implementation downloaded", name);
        } catch (...) {
            nb::object error = orv::ordinary_error();
            logger.error("export_local | perceptor '%s' | implementation download failed: %s", name,
                         orv::mask_uri_in_text(orv::str(error), location));
            throw;
        }
        localize_perceptor_config(perceptor, location, local);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    co_return nb::none();
}

// Writes the manifest under a hidden name, flushed to disk, then renames it
// into place: a crash never leaves a torn manifest behind.
void write_manifest(nb::handle path, nb::handle document) {
    nb::object json = global("json");
    nb::dict indent;
    indent[ORV_STR("indent")] = 2;
    nb::object dumps = orv::attr(json, ORV_STR("dumps"));
    PyObject *args[] = {document.ptr()};
    PyObject *r = PyObject_VectorcallDict(dumps.ptr(), args, 1, indent.ptr());
    if (!r) throw nb::python_error();
    nb::object text = nb::steal(r);

    write_text_atomically(path, text, "Orchestration.export_local");
}

}  // namespace

nb::object replace_paths_in_json(nb::object /*self*/, nb::object obj, nb::object abs_output_dir) {
    if (!PyUnicode_Check(abs_output_dir.ptr()))
        orv::raise(PyExc_TypeError, "abs_output_dir must be text, not %s", Py_TYPE(abs_output_dir.ptr())->tp_name);
    Placeholder p{abs_output_dir, separators(), false};
    Py_ssize_t m = PyUnicode_GET_LENGTH(abs_output_dir.ptr());
    p.whole_text_only = m == 0 || is_separator(p, PyUnicode_READ_CHAR(abs_output_dir.ptr(), m - 1));
    return replace_paths(p, obj);
}

orv::Coro export_local(nb::object self, nb::object output_dir) {
    logger.info("Exporting orchestration locally to '%s'", output_dir);
    make_dirs(output_dir);
    nb::object agents_dir = path_join(output_dir, ORV_STR("agents"));
    nb::object orchestrators_dir = path_join(output_dir, ORV_STR("orchestrators"));
    nb::object coordinated_dir = path_join(output_dir, ORV_STR("coordinated"));
    nb::object perceptors_dir = path_join(output_dir, ORV_STR("perceptors"));
    for (nb::handle dir : {agents_dir, orchestrators_dir, coordinated_dir, perceptors_dir}) make_dirs(dir);

    nb::object document = call_method(self, ORV_STR("to_json"));
    nb::dict localized;  // agent name -> (implementation, checkpoint) locations, for this bundle only

    // Plain agents, orchestrators, coordinated agents, then every member of
    // every group; plain and grouped agents share the record of names seen.
    enum Kind { kAgents, kOrchestrators, kCoordinated, kGroups };
    for (Kind kind : {kAgents, kOrchestrators, kCoordinated, kGroups}) {
        nb::handle key = kind == kAgents          ? ORV_STR("agents")
                         : kind == kOrchestrators ? ORV_STR("agent_orchestrators")
                         : kind == kCoordinated   ? ORV_STR("agents_coordinated")
                                                  : ORV_STR("agent_groups");
        nb::object entries = get_or(document, key, nb::list());
        nb::object it = nb::steal(PyObject_GetIter(entries.ptr()));
        if (!it.is_valid()) throw nb::python_error();
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object entry = nb::steal(raw);
            if (kind == kAgents) {
                orv::Coro step = localize_agent(self, localized, agents_dir, entry, nb::borrow(ORV_STR("agent")));
                co_await std::move(step);
            } else if (kind == kGroups) {
                nb::object members = nb::steal(PyObject_GetIter(entry.ptr()));
                if (!members.is_valid()) throw nb::python_error();
                while (PyObject *member = PyIter_Next(members.ptr())) {
                    nb::object agent_data = nb::steal(member);
                    orv::Coro step = localize_agent(self, localized, agents_dir, agent_data,
                                                     nb::borrow(ORV_STR("grouped agent")));
                    co_await std::move(step);
                }
                if (PyErr_Occurred()) throw nb::python_error();
            } else {
                nb::handle base = kind == kOrchestrators ? orchestrators_dir : coordinated_dir;
                nb::handle label = kind == kOrchestrators ? ORV_STR("orchestrator") : ORV_STR("coordinated agent");
                PyObject *args[] = {self.ptr(), entry.ptr(), base.ptr(), label.ptr()};
                PyObject *r = PyObject_VectorcallMethod(ORV_STR("_download_entity_assets").ptr(), args, 4, nullptr);
                if (!r) throw nb::python_error();
                nb::object pending = nb::steal(r);
                co_await std::move(pending);
            }
        }
        if (PyErr_Occurred()) throw nb::python_error();
    }
    {
        orv::Coro step = localize_perceptors(document, perceptors_dir);
        co_await std::move(step);
    }

    nb::object absolute = abspath(output_dir);
    PyObject *r = PyObject_CallMethodObjArgs(self.ptr(), ORV_STR("_replace_paths_in_json").ptr(), document.ptr(),
                                             absolute.ptr(), nullptr);
    if (!r) throw nb::python_error();
    document = nb::steal(r);

    nb::object manifest = path_join(output_dir, ORV_STR("the_agent.json"));
    write_manifest(manifest, document);
    logger.info("Localized orchestration JSON saved to '%s'", manifest);
    co_return manifest;
}

}  // namespace orch
