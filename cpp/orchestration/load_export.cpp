// Reading an orchestration from its document file, and writing it out
// (optionally after its members uploaded themselves to storage).
#include "orchestration/orchestration.hpp"

namespace orch {

namespace {

// On a text, `PySequence_Contains` is a substring test; a result of -1 means a Python error is
// set.
bool contains_text(nb::handle text, nb::handle part) {
    int r = PySequence_Contains(text.ptr(), part.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// The whole text of a file.
nb::object read_text(nb::handle path) {
    // The file is opened in mode "r", and the single `read()` result is the whole text returned.
    return with_open_file(path, "r", "Orchestration.load",
                          [](nb::handle f) { return call_method(f, ORV_STR("read")); });
}

// Replaces the base-directory placeholder in every text (keys and values) of
// a parsed document, so a directory holding quotes or backslashes ends up in
// the document exactly as it is.  Containers are rebuilt only where a text
// changed.
nb::object resolve_placeholders(nb::handle value, nb::handle resolve) {
    // The guard covers this recursion, which descends once per nested list or dict level.
    orv::RecursionGuard guard(" while resolving a document");
    PyObject *v = value.ptr();
    if (PyUnicode_Check(v)) {
        // `PyUnicode_Find` gives -2 on error and -1 when the placeholder is absent. Texts without
        // it are returned as the same object, so callers detect "unchanged" by identity.
        Py_ssize_t at = PyUnicode_Find(v, ORV_STR("$ORVIA_BASE_DIR").ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) throw nb::python_error();
        if (at < 0) return nb::borrow(value);
        return resolve(value);
    }
    if (PyList_CheckExact(v)) {
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(v); i < n; ++i) {
            nb::handle item = PyList_GET_ITEM(v, i);
            nb::object resolved = resolve_placeholders(item, resolve);
            // Lists are changed in place: `PyList_SetItem` takes over the new reference and
            // releases the old item.
            if (!resolved.is(item)) PyList_SetItem(v, i, resolved.release().ptr());
        }
        return nb::borrow(value);
    }
    if (PyDict_CheckExact(v)) {
        bool keys_changed = false;
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        nb::list pairs;
        // All pairs are resolved before the dict is written, so the dict is never changed while
        // `PyDict_Next` walks it.
        while (PyDict_Next(v, &pos, &key, &item)) {
            nb::object k = resolve_placeholders(key, resolve);
            nb::object resolved = resolve_placeholders(item, resolve);
            keys_changed |= !k.is(key);
            pairs.append(nb::make_tuple(k, resolved));
        }
        // When no key changed, values are written back in place, and only where the object
        // differs. If any key changed, a new dict is built in the original order, e.g. a key
        // "$ORVIA_BASE_DIR/x" becomes its resolved text; two keys resolving to the same text leave
        // the later value.
        if (!keys_changed) {
            for (nb::handle pair : pairs) {
                nb::handle k = PyTuple_GET_ITEM(pair.ptr(), 0), resolved = PyTuple_GET_ITEM(pair.ptr(), 1);
                if (PyDict_GetItemWithError(v, k.ptr()) != resolved.ptr() &&
                    PyDict_SetItem(v, k.ptr(), resolved.ptr()) < 0)
                    throw nb::python_error();
            }
            return nb::borrow(value);
        }
        nb::dict out;
        for (nb::handle pair : pairs)
            if (PyDict_SetItem(out.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1)) < 0)
                throw nb::python_error();
        return out;
    }
    // Numbers, booleans, None and any other kind of value pass through unchanged.
    return nb::borrow(value);
}

}  // namespace

nb::object load(nb::object file) {
    logger.info("Loading orchestration from '%s'", file);
    nb::object orchestration, error;
    try {
        // ".json" is appended only when missing: "orch" becomes "orch.json", while "orch.json"
        // stays as it is.
        if (!orv::truthy(call_method(file, ORV_STR("endswith"), ORV_STR(".json"))))
            file = orv::concat(file, ORV_STR(".json"));
        nb::object text = read_text(file);
        nb::object json = global("json");
        nb::object document = call_method(json, ORV_STR("loads"), text);
        document = resolve_placeholders(document, global("resolve_base_dir_placeholder"));
        orchestration = call_method(global("Orchestration"), ORV_STR("from_json"), document);
    } catch (...) {
        // The error is only captured here, so the translation below runs outside the catch block.
        error = orv::ordinary_error();
    }
    if (error) {
        // The message names the path actually tried, with ".json" already appended.
        if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_FileNotFoundError))
            orv::raise(PyExc_FileNotFoundError, "Could not load orchestration from '%S': File not found",
                       file.ptr());
        // A `ValueError`, which includes the json module's decode error, is raised again as the
        // same exception object with its own traceback, unwrapped.
        if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_ValueError)) {
            PyObject *value = error.release().ptr();
            PyObject *type = (PyObject *) Py_TYPE(value);
            Py_INCREF(type);
            PyErr_Restore(type, value, PyException_GetTraceback(value));
            throw nb::python_error();
        }
        // Any other ordinary error is wrapped in a plain `Exception` whose text includes the
        // original error.
        orv::raise(PyExc_Exception, "Could not load orchestration from '%S': %S", file.ptr(), error.ptr());
    }
    // The graph is built before returning, so a loaded orchestration already has `graph` set.
    call_method(orchestration, ORV_STR("build_graph"));
    return orchestration;
}

void export_document(nb::object self, nb::object name, nb::object organization_id, nb::object project_id) {
    logger.info("Exporting orchestration to '%s'", name);
    // This is a substring test, unlike the suffix test in `load`: "a.json.bak" is kept unchanged
    // here, whereas `load` would turn it into "a.json.bak.json".
    if (!contains_text(name, ORV_STR(".json"))) name = orv::concat(name, ORV_STR(".json"));
    // Uploading happens only when both ids are given. `async_to_sync` runs `_export_agents` to
    // completion before the document is serialised.
    if (!organization_id.is_none() && !project_id.is_none()) {
        logger.info("Exporting agents to Orvia Storage");
        nb::object run = global("async_to_sync")(orv::attr(self, ORV_STR("_export_agents")));
        run(organization_id, project_id);
    }
    // Both walk the document: where the stack is enough for the record library.
    nb::object document, text;
    with_record_stack([&] {
        document = call_method(self, ORV_STR("to_json"));
        text = call_method(global("json"), ORV_STR("dumps"), document);
        return nb::object();
    });
    write_text_atomically(name, text, "Orchestration.export");
    nb::dict data;
    data[ORV_STR("json")] = document;
    nb::dict kw;
    kw[ORV_STR("category")] = "orchestration";
    kw[ORV_STR("data")] = data;
    // The telemetry sink receives the category and the serialised document as keyword arguments,
    // after the file is written.
    call_kw(orv::attr(global("telemetry_historian"), ORV_STR("sink")), kw);
}

void export_inference(nb::object self, nb::object name) {
    logger.info("Exporting orchestration for inference to '%s'", name);
    // The name passes through `str` and gets ".json", so `export` finds ".json" already present
    // and adds nothing more.
    call_method(self, ORV_STR("export"), orv::concat(orv::str(name), ORV_STR(".json")));
}

// Members upload one at a time: each `export` awaitable finishes before the next member is asked,
// and the first failure stops the rest.
orv::Coro export_agents(nb::object self, nb::object organization_id, nb::object project_id) {
    nb::dict kw;
    kw[ORV_STR("organization_id")] = organization_id;
    kw[ORV_STR("project_id")] = project_id;
    for (nb::handle registry : {ORV_STR("agents"), ORV_STR("agent_orchestrators"), ORV_STR("agents_coordinated")}) {
        nb::object values = call_method(orv::attr(self, registry), ORV_STR("values"));
        nb::object it = nb::steal(PyObject_GetIter(values.ptr()));
        if (!it.is_valid()) throw nb::python_error();
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object member = nb::steal(raw);
            nb::object upload = call_kw(orv::attr(member, ORV_STR("export")), kw);
            co_await std::move(upload);
        }
        // `PyIter_Next` returns null both at the end and on error; a pending error is what tells
        // them apart.
        if (PyErr_Occurred()) throw nb::python_error();
    }
    co_return nb::none();
}

}  // namespace orch
