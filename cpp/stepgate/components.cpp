// One agent processor component per unique id: look-up, creation,
// initialisation and the auto-load of the last model.
#include "stepgate/schema_ops.hpp"

namespace stepgate {

namespace {

nb::object table_get(nb::handle table, nb::handle key) {
    if (PyDict_CheckExact(table.ptr())) {
        nb::handle v = orv::dict_get(table, key);
        return v ? nb::borrow(v) : nb::object();
    }
    int has = PySequence_Contains(table.ptr(), key.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) return nb::object();
    PyObject *v = PyObject_GetItem(table.ptr(), key.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::object table_len(nb::handle table) {
    Py_ssize_t n = PyObject_Length(table.ptr());
    if (n < 0) throw nb::python_error();
    return nb::int_(n);
}

// Builds the component: with the bundle keyword first, from the context
// alone when that call raises TypeError.
nb::object construct_component(nb::handle cls, nb::handle context, nb::handle bundle) {
    PyObject *args[2] = {context.ptr(), bundle.ptr()};
    nb::object kwnames = nb::make_tuple(ORV_STR("observation_schema_bundle"));
    PyObject *r = PyObject_Vectorcall(cls.ptr(), args, 1, kwnames.ptr());
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    r = PyObject_CallOneArg(cls.ptr(), context.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Whether the last model can be loaded now: a web URL, or a path that
// exists on this node.
bool loadable_now(nb::handle uri) {
    if (orv::truthy(call_method(uri, ORV_STR("startswith"), ORV_STR("http://")))) return true;
    if (orv::truthy(call_method(uri, ORV_STR("startswith"), ORV_STR("https://")))) return true;
    nb::object exists = orv::import("os").attr("path").attr("exists");
    return orv::truthy(exists(uri));
}

}  // namespace

Coro get_or_create_agent_processor(nb::object self, nb::object unique_id) {
    const bool debug = debug_enabled();
    nb::object table = field(self, ORV_STR("agent_processors"));
    if (debug) {
        logger.debug("[Stepgate] _get_or_create_agent_processor called for unique_id=%s", unique_id);
        logger.debug("[Stepgate] Current agent_processors count: %s", table_len(table));
    }
    nb::object existing = table_get(table, unique_id);
    if (existing.is_valid()) {
        if (debug) logger.debug("[Stepgate] Reusing existing agent processor for unique ID: %s", unique_id);
        co_return existing;
    }
    if (debug) logger.debug("[Stepgate] Creating new agent processor for unique ID: %s", unique_id);
    const long generation = agent_generation(self);

    nb::object component;
    {
        nb::object cls = field(self, ORV_STR("agent_processor_component_cls"));
        nb::object context = field(self, ORV_STR("context"));
        nb::object bundle = field(self, ORV_STR("_shared_observation_schema_bundle"));
        component = construct_component(cls, context, bundle);
    }
    nb::object init = call_method(component, ORV_STR("init"));
    co_await std::move(init);
    // Built for an agent that has been switched away meanwhile: it is not
    // stored for the new one.
    if (agent_generation(self) != generation) co_return component;

    // The table is read again: an agent switch may have replaced it meanwhile.
    table = field(self, ORV_STR("agent_processors"));
    if (PyObject_SetItem(table.ptr(), unique_id.ptr(), component.ptr()) < 0) throw nb::python_error();
    if (debug_enabled()) {
        logger.debug("[Stepgate] \xe2\x9c\x93 Created new agent processor for unique ID: %s, total count: %s",
                     unique_id, table_len(table));
    }

    // Auto-load the model of the last update.  A URI that is not text is
    // never loaded: it counts as not available yet.
    nb::object uri = field(self, ORV_STR("_last_model_update_uri"));
    if (uri.is_none() || (PyUnicode_Check(uri.ptr()) && PyUnicode_GET_LENGTH(uri.ptr()) == 0)) {
        logger.debug("[Stepgate] No checkpoint URI available, component will wait for model");
    } else if (!PyUnicode_Check(uri.ptr()) || !loadable_now(uri)) {
        logger.debug("[Stepgate] Skipping auto-load; checkpoint not available yet: %s", masked_uri(uri));
    } else {
        nb::object failure;
        try {
            logger.debug("[Stepgate] Auto-loading model from checkpoint: %s", masked_uri(uri));
            nb::object update = call_method(component, ORV_STR("update_model"), uri);
            co_await std::move(update);
            logger.debug("[Stepgate] \xe2\x9c\x93 Model loaded for %s", unique_id);
        } catch (...) {
            failure = orv::ordinary_error();
        }
        if (failure.is_valid() && agent_generation(self) == generation) {
            // The component's own text may quote the URI: it is latched masked.
            nb::object text = mask_uri_in_text(text_form(failure), uri);
            if (!text.equal(orv::str(failure))) failure = text;
            nb::object where = nb::steal(PyUnicode_FromFormat("auto-load %S", masked_uri(uri).ptr()));
            if (!where) throw nb::python_error();
            call_method(self, ORV_STR("_record_fatal_error"), where, failure);
        }
    }

    nb::object current = field(self, ORV_STR("agent_processors"));
    PyObject *entry = PyObject_GetItem(current.ptr(), unique_id.ptr());
    if (!entry) throw nb::python_error();
    co_return nb::steal(entry);
}

}  // namespace stepgate
