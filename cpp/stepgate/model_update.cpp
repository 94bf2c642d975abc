// Model updates: the URI routed to every component behind the barrier and
// under the model-update lock; recorded on success, latched as fatal on failure.
#include "stepgate/schema_ops.hpp"

namespace stepgate {

namespace {

// self._error_reply(error, request_data, message, unique_id, fatal=True)
nb::object fatal_reply(nb::handle self, nb::handle error, nb::handle request_data, nb::handle message,
                       nb::handle unique_id) {
    // The keyword-name tuple is built once and reused; its single name, "fatal", labels the last
    // value in args, which is Py_True.
    PyObject *kwnames = ORV_ONCE(nb::make_tuple(ORV_STR("fatal"))).ptr();
    PyObject *args[6] = {self.ptr(), error.ptr(), request_data.ptr(), message.ptr(), unique_id.ptr(), Py_True};
    // The count of 5 includes self at args[0]; the value after those five is passed by keyword.
    PyObject *r = PyObject_VectorcallMethod(ORV_STR("_error_reply").ptr(), args, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            kwnames);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace

// Each component's update_model is awaited one after another, never concurrently. A failing
// component does not stop the walk. Every failure is gathered and raised as one error at the end,
// such as "Failed to update 2 component(s): a: boom; b: No update_model method".
Coro update_all_agent_processors_model(nb::object self, nb::object model_uri) {
    nb::object table = field(self, ORV_STR("agent_processors"));
    logger.debug("Routing model update to %d agent processor(s)", length_of(table));
    nb::object probe_id = orv::attr(self, ORV_STR("_SCHEMA_PROBE_UNIQUE_ID"));

    // A plain dict takes the C fast path. Any other table must offer items().
    nb::object items = PyDict_Check(table.ptr()) ? nb::steal(PyDict_Items(table.ptr()))
                                                 : call_method(table, ORV_STR("items"));
    if (!items.is_valid()) throw nb::python_error();
    // The walk runs over a list copy because other tasks may add or remove processors during the
    // awaits below.
    nb::object snapshot = nb::steal(PySequence_List(items.ptr()));
    if (!snapshot.is_valid()) throw nb::python_error();

    Py_ssize_t succeeded = 0;
    nb::list failed;  // (unique id, reason) in walk order
    for (nb::handle entry : snapshot) {
        // Each entry is read as a (unique id, component) pair.
        nb::object unique_id = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
        nb::object component = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 1));
        // The schema probe's entry is skipped and counts as neither a success nor a failure.
        if (same_text(unique_id, probe_id)) continue;
        nb::object failure;
        try {
            nb::object update = lookup_attr(component, ORV_STR("update_model"));
            // A component without update_model is recorded as a failure without raising, and the
            // walk goes on.
            if (!update.is_valid()) {
                logger.warning("Agent processor %s has no update_model method", unique_id);
                failed.append(nb::make_tuple(unique_id, "No update_model method"));
                continue;
            }
            nb::object pending = update(model_uri);
            co_await std::move(pending);
            raise_if_cancelling();  // a cancel the component swallowed still ends the walk
            ++succeeded;
            logger.debug("\xe2\x9c\x93 Model update successful for agent processor %s", unique_id);
        } catch (...) {
            failure = orv::ordinary_error();
        }
        if (failure.is_valid()) {
            // The component's own text may quote the URI: it leaves masked.
            nb::object reason = mask_uri_in_text(text_form(failure), model_uri);
            logger.error("\xe2\x9c\x97 Failed to update model for agent processor %s: %s", unique_id, reason);
            failed.append(nb::make_tuple(unique_id, reason));
        }
    }

    // The probe is skipped, so successes plus failures can be one short of the table's size.
    const Py_ssize_t failures = (Py_ssize_t) failed.size();
    logger.debug("Model update results: %d successful, %d failed", succeeded, failures);
    if (failures > 0) {
        std::string details;
        for (nb::handle entry : failed) {
            if (!details.empty()) details += "; ";
            details += orv::to_string(entry[0]);
            details += ": ";
            details += orv::to_string(entry[1]);
        }
        std::string text = "Failed to update " + std::to_string(failures) + " component(s): " + details;
        // The error is raised only after every component has been tried, and its text holds the
        // already-masked reasons.
        orv::raise_generic(text.c_str());
    }
    // The count comes from the live table, which may differ from the snapshot that was walked.
    logger.debug("\xe2\x9c\x93 All %d agent processor(s) updated successfully",
                 length_of(field(self, ORV_STR("agent_processors"))));
    co_return nb::none();
}

// The request is validated, the update barrier is raised, the model-update lock is taken and the
// URI is routed to every component. The URI is recorded only on full success. Any failure,
// including a bad request, is latched as fatal and answered through _error_reply with fatal=True.
Coro handle_update_model_request(nb::object self, nb::object request_data, nb::object message) {
    nb::object failure;
    // The holder stays None if validation or the raise itself fails, so the failure path lowers a
    // None hold.
    nb::object holder = nb::none();  // this update's hold on the barrier, once raised
    try {
        nb::object model_uri = get_or_none(request_data, ORV_STR("model_uri"));
        if (model_uri.is_none()) orv::raise(PyExc_ValueError, "model_uri is required for update_model request");
        // A URI that is not text could never be loaded, and every later
        // component creation would trip over it.
        if (!PyUnicode_Check(model_uri.ptr())) {
            orv::raise(PyExc_ValueError, "model_uri must be text for update_model request (got %s)",
                       Py_TYPE(model_uri.ptr())->tp_name);
        }
        // Only this masked form reaches the logs.
        nb::object shown = masked_uri(model_uri);
        logger.info("[Stepgate] Received new model weights update: model_uri=%s", shown);
        logger.debug("Routing model update request with URI: %s", shown);

        nb::object raise = call_method(self, ORV_STR("_raise_update_barrier"));
        holder = co_await std::move(raise);

        nb::object reply;
        std::exception_ptr routed;
        // The error is caught and stored because C++ forbids co_await inside a catch handler, and
        // the barrier must be lowered by an await first.
        try {
            const double asked = loop_time();
            logger.debug("[Stepgate] waiting for model_update_lock for update_model request");
            nb::object lock = field(self, ORV_STR("_model_update_lock"));
            nb::object acquire = call_method(lock, ORV_STR("acquire"));
            co_await std::move(acquire);
            // Release gives the lock back on every exit, including exceptions, and always before
            // the barrier is lowered below.
            Release unlock(lock);
            // The check skips the second loop_time call when debug logging is off.
            if (debug_enabled()) {
                logger.debug("[Stepgate] model_update_lock acquired for update_model after %.3fs",
                             nb::float_(loop_time() - asked));
            }
            nb::object route = call_method(self, ORV_STR("_update_all_agent_processors_model"), model_uri);
            co_await std::move(route);
            logger.info("[Stepgate] Applied new model weights to %d agent processor(s).",
                        length_of(field(self, ORV_STR("agent_processors"))));
            // These fields change only when routing raised nothing. After a partial failure, the
            // previous URI stays recorded.
            set_field(self, ORV_STR("_last_model_update_uri"), model_uri);
            set_field(self, ORV_STR("_awaiting_first_step_after_model_update"), Py_True);
            logger.debug("Model update request routed successfully for %s", shown);
            reply = acknowledgement(ORV_STR("update_model_response"), message, "model_uri", model_uri);
        } catch (...) {
            routed = std::current_exception();
        }
        // The barrier falls on every way out, cancellation included.
        nb::object lower = call_method(self, ORV_STR("_lower_update_barrier"), holder);
        co_await std::move(lower);
        logger.debug("[Stepgate] Cleared model update in-progress flag");
        // Rethrowing sends the failure to the outer handler, which lowers the barrier a second
        // time.
        if (routed) std::rethrow_exception(routed);
        co_return reply;
    } catch (...) {
        failure = orv::ordinary_error();
    }

    // The URI is read again because the try block's copy is out of scope here. It may be None or
    // not text.
    nb::object model_uri = get_or_none(request_data, ORV_STR("model_uri"));
    nb::object text = mask_uri_in_text(text_form(failure), model_uri);
    logger.error("Error in update_model request: %s", text);
    print_failure(failure, "Stepgate._handle_update_model_request");
    // Lowers this update's hold if it is still up (a second lower of the
    // same hold changes nothing) and wakes every waiter.
    nb::object lower = call_method(self, ORV_STR("_lower_update_barrier"), holder);
    co_await std::move(lower);

    nb::object where = nb::steal(PyUnicode_FromFormat("update_model %S", masked_uri(model_uri).ptr()));
    if (!where.is_valid()) throw nb::python_error();
    // If masking left the text unchanged, the exception object itself is recorded. Otherwise the
    // masked text replaces it, so the raw URI stays out of the record.
    nb::object error = text.equal(orv::str(failure)) ? failure : text;
    nb::object latched = call_method(self, ORV_STR("_record_fatal_error"), where, error);
    co_return fatal_reply(self, latched, request_data, message, orv::attr(message, ORV_STR("unique_id")));
}

}  // namespace stepgate
