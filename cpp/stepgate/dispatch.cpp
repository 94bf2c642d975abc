// Request dispatch: the order of checks every message passes, the handler
// it reaches, under which lock and gate, and the reply that leaves the node.
#include "stepgate/common.hpp"

namespace stepgate {

namespace {

// The eight types that go straight to their handler, in dispatch order.
struct Direct {
    const char *type;
    const char *handler;
};
constexpr Direct kDirect[] = {
    {"skill_training_started", "_handle_skill_training_started_request"},
    {"update_model", "_handle_update_model_request"},
    {"set_action_space", "_handle_set_action_space_request"},
    {"set_sensor_space", "_handle_set_sensor_space_request"},
    {"set_sensors", "_handle_set_sensors_request"},
    {"sensor_space_info_response", "_handle_sensor_space_info_response"},
    {"training_observation_space_info", "_handle_training_observation_space_info_request"},
    {"training_observation_space_broadcast", "_handle_training_observation_space_broadcast"},
};
constexpr int kDirectCount = sizeof(kDirect) / sizeof(kDirect[0]);

struct Names {
    PyObject *type[kDirectCount];
    PyObject *handler[kDirectCount];
    Names() {
        for (int i = 0; i < kDirectCount; ++i) {
            type[i] = PyUnicode_InternFromString(kDirect[i].type);
            handler[i] = PyUnicode_InternFromString(kDirect[i].handler);
        }
    }
};

const Names &names() {
    static Names n;
    return n;
}

// Index of the directly dispatched type equal to `type`, or -1.
int direct_index(nb::handle type) {
    const Names &n = names();
    if (PyUnicode_CheckExact(type.ptr())) {
        // Texts: a length test rules most types out at once.
        Py_ssize_t len = PyUnicode_GET_LENGTH(type.ptr());
        for (int i = 0; i < kDirectCount; ++i) {
            if (PyUnicode_GET_LENGTH(n.type[i]) == len && PyUnicode_Compare(type.ptr(), n.type[i]) == 0) return i;
        }
        return -1;
    }
    for (int i = 0; i < kDirectCount; ++i) {
        if (same_text(type, nb::handle(n.type[i]))) return i;
    }
    return -1;
}

// Merges the request's connection URLs, when it has any, into the
// context's mapping.
[[gnu::always_inline]] inline void merge_connection_urls(nb::handle self, nb::handle request_data) {
    nb::object urls = get_or_none(request_data, ORV_STR("connection_urls"));
    if (!orv::truthy(urls)) return;
    nb::object context = field(self, ORV_STR("context"));
    nb::object target = orv::attr(context, ORV_STR("connection_urls"));
    if (PyDict_Check(target.ptr())) {
        if (PyDict_Merge(target.ptr(), urls.ptr(), 1) < 0) throw nb::python_error();
    } else {
        call_method(target, ORV_STR("update"), urls);
    }
}

// The "step" envelope around the step result.
nb::object step_reply(nb::handle self, nb::handle result, nb::handle request_data, nb::handle message,
                      nb::handle component, nb::handle unique_id) {
    nb::object sim_id = get_or_none(request_data, ORV_STR("sim_id"));
    nb::object episode_id = get_or_none(request_data, ORV_STR("episode_id"));
    nb::object urls = get_or_none(request_data, ORV_STR("connection_urls"));
    nb::object message_id = message_attr(message, ORV_STR("message_id"));
    nb::object correlation_id = message_attr(message, ORV_STR("correlation_id"));
    nb::object episode_step;
    if (PyDict_CheckExact(request_data.ptr())) {
        PyObject *v = PyDict_GetItemWithError(request_data.ptr(), ORV_STR("episode_step").ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        if (v) episode_step = nb::borrow(v);
    } else {
        int has_step = PySequence_Contains(request_data.ptr(), ORV_STR("episode_step").ptr());
        if (has_step < 0) throw nb::python_error();
        if (has_step) {
            PyObject *v = PyObject_GetItem(request_data.ptr(), ORV_STR("episode_step").ptr());
            if (!v) throw nb::python_error();
            episode_step = nb::steal(v);
        }
    }
    if (!episode_step.is_valid()) {
        nb::object counters = field(self, ORV_STR("_episode_step_by_unique"));
        episode_step = get_or_none(counters, unique_id);
        if (episode_step.is_none()) episode_step = nb::int_(0);
    }
    nb::object done = call_method(component, ORV_STR("is_done"));

    const DictLayout &layout = ORV_ONCE_VALUE(DictLayout, "type", "result", "sim_id", "episode_id", "connection_urls",
                                              "message_id", "correlation_id", "episode_step", "done");
    nb::object reply = layout.make();
    nb::handle values[9] = {ORV_STR("step"), result,         sim_id,       episode_id, urls,
                            message_id,      correlation_id, episode_step, done};
    for (int i = 0; i < 9; ++i) layout.set(reply, i, values[i]);
    return reply;
}

// self._SCHEMA_PROBE_UNIQUE_ID: for a Stepgate itself whose instance does
// not shadow it, read from the class directly.
nb::object probe_unique_id(nb::handle self) {
    nb::handle name = ORV_STR("_SCHEMA_PROBE_UNIQUE_ID");
    if ((PyObject *) Py_TYPE(self.ptr()) == host.cls.ptr()) {
        PyObject **dp = _PyObject_GetDictPtr(self.ptr());
        if (dp && *dp && !PyDict_GetItemWithError(*dp, name.ptr()) && !PyErr_Occurred()) {
            PyObject *v = _PyType_Lookup(Py_TYPE(self.ptr()), name.ptr());
            if (v && PyUnicode_CheckExact(v)) return nb::borrow(v);
        }
    }
    return orv::attr(self, name);
}



// True when `reply` is a mapping whose `type` is "error".
bool is_error_mapping(nb::handle reply) {
    if (reply.is_none() || !is_mapping(reply)) return false;
    return same_text(get_or_none(reply, ORV_STR("type")), ORV_STR("error"));
}

// self._error_reply(error, request_data, message, unique_id, fatal=fatal)
nb::object call_error_reply(nb::handle self, nb::handle error, nb::handle request_data, nb::handle message,
                            nb::handle unique_id, nb::handle fatal) {
    PyObject *kwnames = ORV_ONCE(nb::make_tuple(ORV_STR("fatal"))).ptr();
    PyObject *args[6] = {self.ptr(), error.ptr(), request_data.ptr(), message.ptr(), unique_id.ptr(), fatal.ptr()};
    PyObject *r = PyObject_VectorcallMethod(ORV_STR("_error_reply").ptr(), args, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            kwnames);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// An attribute of the message for the catch-all: none when reading it fails.
nb::object attr_or_none(nb::handle obj, nb::handle name) {
    try {
        return getattr_or_none(obj, name);
    } catch (...) {
        orv::ordinary_error();
        return nb::none();
    }
}

// str(x), or the type's name when str() itself fails.
nb::object safe_text(nb::handle x) {
    try {
        return text_form(x);
    } catch (...) {
        orv::ordinary_error();
        return nb::str(Py_TYPE(x.ptr())->tp_name);
    }
}

// The catch-all's reply.  The message may fail again when read (a data
// mapping whose item reads raise, attributes that raise): the reply is then
// built without what cannot be read, and no ordinary error leaves.
nb::object catch_all_reply(nb::handle self, nb::handle message, nb::handle failure) {
    nb::object message_id = attr_or_none(message, ORV_STR("message_id"));
    try {
        log_with_exc(orv::ERROR, "Error processing message %s: %s", failure, message_id, safe_text(failure));
    } catch (...) {
        orv::ordinary_error();
    }
    nb::object request_data = attr_or_none(message, ORV_STR("data"));
    nb::object raw_unique_id = attr_or_none(message, ORV_STR("unique_id"));
    try {
        return call_error_reply(self, failure, request_data, message, raw_unique_id, nb::handle(Py_False));
    } catch (...) {
        orv::ordinary_error();
    }
    try {
        return call_error_reply(self, failure, nb::none(), message, raw_unique_id, nb::handle(Py_False));
    } catch (...) {
        orv::ordinary_error();
    }
    const DictLayout &layout =
        ORV_ONCE_VALUE(DictLayout, "type", "error", "fatal", "request_type", "unique_id", "sim_id", "episode_id",
                       "episode_step", "message_id", "correlation_id");
    nb::object reply = layout.make();
    layout.set(reply, 0, ORV_STR("error"));
    layout.set(reply, 1, safe_text(failure));
    layout.set(reply, 2, Py_False);
    layout.set(reply, 4, raw_unique_id);
    layout.set(reply, 8, message_id);
    layout.set(reply, 9, attr_or_none(message, ORV_STR("correlation_id")));
    return reply;
}

// ---- the parts of process_message, in the order a message meets them ----

// What process_message has read of a message.
struct Request {
    nb::object data;           // message.data
    nb::object type;           // its "type"
    nb::object raw_unique_id;  // message.unique_id as sent
    nb::object unique_id;      // that, or "default" when it is empty
    bool debug = false;        // whether debug lines are written
    bool is_step = false;
};

// Reading the message: false when it is skipped (the node is not
// initialised, or the message has no type).
[[gnu::always_inline]] inline bool read_request(nb::handle self, nb::handle message, Request &req) {
    req.debug = debug_enabled();
    if (req.debug) {
        logger.debug("[Stepgate] Processing message: id=%s, unique_id=%s",
                     orv::attr(message, ORV_STR("message_id")), orv::attr(message, ORV_STR("unique_id")));
    }
    if (!orv::truthy(field(self, ORV_STR("_is_initialized")))) {
        logger.warning("Stepgate not initialized, skipping message");
        return false;
    }
    req.data = message_attr(message, ORV_STR("data"));
    req.type = get_or_none(req.data, ORV_STR("type"));
    if (req.type.is_none()) {
        if (req.debug) {
            logger.debug("[Stepgate] Skipping message without type field: %s",
                         orv::attr(message, ORV_STR("message_id")));
        }
        return false;
    }
    req.raw_unique_id = message_attr(message, ORV_STR("unique_id"));
    if (req.debug) logger.debug("[Stepgate] Message type: %s, unique_id=%s", req.type, req.raw_unique_id);
    return true;
}

// Gated types: whether a running model update is to be waited out first
// (an early hint, read without the condition).
[[gnu::always_inline]] inline bool update_in_progress(nb::handle self, nb::handle message, const Request &req) {
    if (!orv::truthy(field(self, ORV_STR("_is_updating_model")))) return false;
    logger.warning("[Stepgate] Model update in progress, waiting before handling message id=%s type=%s "
                   "unique_id=%s",
                   orv::attr(message, ORV_STR("message_id")), req.type, req.raw_unique_id);
    return true;
}

// The schema probe's unique id is the node's own: no request reaches it.
// Its refusal, or a null object for any other unique id.
[[gnu::always_inline]] inline nb::object reserved_id_refusal(nb::handle self, nb::handle message, const Request &req) {
    if (!same_text(req.unique_id, probe_unique_id(self))) return nb::object();
    logger.warning("[Stepgate] Rejecting message id=%s type=%s: unique_id %s is reserved",
                   orv::attr(message, ORV_STR("message_id")), req.type, req.unique_id);
    nb::object text = nb::steal(PyUnicode_FromFormat("unique_id '%S' is reserved", req.unique_id.ptr()));
    if (!text) throw nb::python_error();
    return short_error_reply(text, message);
}

// The refusal of a step that meets a schema not ready yet.
nb::object schema_not_ready_refusal(nb::handle message, nb::handle unique_id) {
    logger.error("[Stepgate] Received a step for unique_id=%s before the training observation schema "
                 "was ready \xe2\x80\x94 the pre-flight barrier was bypassed. Rejecting.",
                 unique_id);
    return short_error_reply(ORV_STR("Step received before training observation schema was ready"), message);
}

// A step's checks before its lock: the schema is ready and no fatal error
// is latched; then a step without a policy is noted.  The refusal, or a null
// object when the step goes on.
[[gnu::always_inline]] inline nb::object step_refusal(nb::handle self, nb::handle message, const Request &req,
                                                     const OwnOps &own) {
    if (!event_is_set(field(self, ORV_STR("_schema_ready")))) return schema_not_ready_refusal(message, req.unique_id);
    nb::object fatal = field(self, ORV_STR("_fatal_error"));
    if (!fatal.is_none()) return call_error_reply(self, fatal, req.data, message, req.unique_id, nb::handle(Py_True));
    if (own.has(OP_NOTE)) note_policy_less_step(nb::borrow(self), req.unique_id);
    else call_method(self, ORV_STR("_note_policy_less_step"), req.unique_id);
    return nb::object();
}

// The unique id's lock, from the class's own operation or through self.
[[gnu::always_inline]] inline nb::object processing_lock(nb::handle self, nb::handle unique_id, const OwnOps &own) {
    if (own.has(OP_GET_LOCK)) return get_processing_lock(nb::borrow(self), nb::borrow(unique_id));
    return call_method(self, ORV_STR("_get_processing_lock"), unique_id);
}

// The unique id's component when it has one and the class's own
// _get_or_create_agent_processor would only look it up (with debug lines
// off, since it writes some); a null object when that operation is awaited.
nb::object known_component(nb::handle self, const Request &req, const OwnOps &own) {
    if (!own.has(OP_GET_OR_CREATE) || req.debug) return nb::object();
    nb::object table = field(self, ORV_STR("agent_processors"));
    if (!PyDict_CheckExact(table.ptr())) return nb::object();
    nb::handle found = orv::dict_get(table, req.unique_id);
    return found ? nb::borrow(found) : nb::object();
}

// Entering the gate without waiting, through the class's own operation:
// 1 entered, 0 refused (an update holds the barrier), -1 when the caller
// must wait for the condition.
int enter_gate_at_once(nb::handle self, nb::handle cond) {
    int now = enter_gate_now(self, cond);
    if (now >= 0 || !interp::take_lock_now(cond)) return now;
    Release held(cond);
    return enter_gate_locked(self) ? 1 : 0;
}

// Entering the gate when that could not be done at once: through the
// condition's lock `cond` (`own`: the class's own operation) or through
// self._try_begin_processing; a raised barrier (`refused`: met at the first
// try) is waited out once, then tried again.  Answers whether the request
// entered.
Coro enter_gate_waiting(nb::object self, nb::object cond, nb::object message, nb::object request_type,
                        nb::object unique_id, bool own, bool refused) {
    bool entered = false;
    if (!refused && own) {
        nb::object take = call_method(cond, ORV_STR("acquire"));
        co_await std::move(take);
        Release held(cond);
        entered = enter_gate_locked(self);
    } else if (!refused) {
        nb::object begin = call_method(self, ORV_STR("_try_begin_processing"));
        entered = orv::truthy(co_await std::move(begin));
    }
    if (entered) co_return true;
    logger.warning("[Stepgate] Update barrier active, waiting before handling message id=%s type=%s "
                   "unique_id=%s",
                   orv::attr(message, ORV_STR("message_id")), request_type, unique_id);
    nb::object wait = call_method(self, ORV_STR("_wait_for_model_update"));
    co_await std::move(wait);
    nb::object again = call_method(self, ORV_STR("_try_begin_processing"));
    if (orv::truthy(co_await std::move(again))) co_return true;
    logger.error("[Stepgate] Update barrier still active after waiting; rejecting message id=%s "
                 "type=%s unique_id=%s",
                 orv::attr(message, ORV_STR("message_id")), request_type, unique_id);
    co_return false;
}

// The reply to a step from the step handler's result: the full error reply
// when it failed, the step envelope otherwise.
nb::object step_outcome(nb::handle self, nb::handle result, bool failed, nb::handle message, nb::handle component,
                        const Request &req) {
    if (failed) {
        return call_error_reply(self, get_or_none(result, ORV_STR("error")), req.data, message, req.unique_id,
                                nb::handle(Py_False));
    }
    if (req.debug) logger.debug("[Stepgate] Step request processed for unique_id=%s", req.unique_id);
    return step_reply(self, result, req.data, message, component, req.unique_id);
}

// The gated types other than reset and step: a peer's error report and the
// metadata responses are logged and need no reply; any other type is
// refused.
nb::object other_type_reply(nb::handle message, const Request &req) {
    if (same_text(req.type, ORV_STR("error"))) {
        nb::object text = nb::borrow(ORV_STR("Unknown error"));
        int has = PySequence_Contains(req.data.ptr(), ORV_STR("error").ptr());
        if (has < 0) throw nb::python_error();
        if (has) {
            PyObject *v = PyObject_GetItem(req.data.ptr(), ORV_STR("error").ptr());
            if (!v) throw nb::python_error();
            text = nb::steal(v);
        }
        logger.debug("[Stepgate] Received error message: %s", text);
        return nb::none();
    }
    if (same_text(req.type, ORV_STR("action_space_info_response")) ||
        same_text(req.type, ORV_STR("set_scenario_response")) ||
        same_text(req.type, ORV_STR("get_scenario_response"))) {
        logger.debug("[Stepgate] Ignoring metadata response: %s", req.type);
        return nb::none();
    }
    nb::object type_text = orv::str(req.type);
    nb::object text = nb::steal(PyUnicode_FromFormat("Unknown request type: %S", type_text.ptr()));
    if (!text) throw nb::python_error();
    logger.warning("Unknown request type: %s", type_text);
    return short_error_reply(text, message);
}

// Leaving the gate without waiting, through the class's own operation:
// false when the caller must wait for the condition.
bool leave_gate_at_once(nb::handle self, nb::handle cond) {
    if (leave_gate_now(self, cond)) return true;
    if (!interp::take_lock_now(cond)) return false;
    Release held(cond);
    leave_gate_locked(self, cond);
    return true;
}

}  // namespace

void note_policy_less_step(nb::object self, nb::object unique_id) {
    nb::object table = field(self, ORV_STR("agent_processors"));
    nb::object component = get_or_none(table, unique_id);
    if (!component.is_none() && !orv::attr(component, ORV_STR("policy")).is_none()) return;
    nb::object logged = field(self, ORV_STR("_policy_less_logged_unique_ids"));
    int seen = PySequence_Contains(logged.ptr(), unique_id.ptr());
    if (seen < 0) throw nb::python_error();
    if (seen) return;
    call_method(logged, ORV_STR("add"), unique_id);
    logger.info("[Stepgate] No policy loaded yet for unique_id=%s; answering steps without an action "
                "(discovery) until the first model update.",
                unique_id);
}

nb::object queue_key(nb::object /*self*/, nb::object message) {
    // The type decides first: a directly dispatched type takes no lock, so it
    // never waits behind the messages of its unique id.  A message whose type
    // cannot be read takes no lock either.
    nb::object request_type;
    try {
        request_type = get_or_none(message_attr(message, ORV_STR("data")), ORV_STR("type"));
    } catch (...) {
        orv::ordinary_error();
        return nb::none();
    }
    if (request_type.is_none() || direct_index(request_type) >= 0) return nb::none();
    // The gated types queue under the lock they take: the unique id's, or
    // "default" without one.
    nb::object raw_unique_id = message_attr(message, ORV_STR("unique_id"));
    if (orv::truthy(raw_unique_id)) return raw_unique_id;
    return nb::borrow(ORV_STR("default"));
}

Coro process_message(nb::object self, nb::object message) {
    nb::object failure;
    try {
        Request req;
        if (!read_request(self, message, req)) co_return nb::none();

        int direct = direct_index(req.type);
        if (direct >= 0) {
            nb::object handled = call_method(self, nb::handle(names().handler[direct]), req.data, message);
            nb::object reply = co_await std::move(handled);
            co_return reply;
        }

        // Gated types.  A running model update is waited out first.
        if (update_in_progress(self, message, req)) {
            nb::object wait = call_method(self, ORV_STR("_wait_for_model_update"));
            co_await std::move(wait);
        }
        req.unique_id = orv::truthy(req.raw_unique_id) ? req.raw_unique_id : nb::borrow(ORV_STR("default"));
        if (nb::object refused = reserved_id_refusal(self, message, req); refused.is_valid()) co_return refused;

        req.is_step = same_text(req.type, ORV_STR("step"));
        const OwnOps own(self);
        if (req.is_step) {
            if (nb::object refused = step_refusal(self, message, req, own); refused.is_valid()) co_return refused;
        }
        merge_connection_urls(self, req.data);

        // Whether other code may have run since the schema was checked: an
        // await, or an operation replaced on the instance or in a subclass.
        bool others_ran = !own.has(OP_NOTE) || !own.has(OP_GET_LOCK) || !own.has(OP_TRY_BEGIN);
        nb::object lock = processing_lock(self, req.unique_id, own);
        if (!interp::take_lock_now(lock)) {
            others_ran = true;
            nb::object acquire = call_method(lock, ORV_STR("acquire"));
            co_await std::move(acquire);
        }
        Release unlock(lock);

        // The processing gate.
        nb::object cond = own.has(OP_TRY_BEGIN) ? field(self, ORV_STR("_active_processing_cond")) : nb::none();
        const int at_once = own.has(OP_TRY_BEGIN) ? enter_gate_at_once(self, cond) : -1;
        if (at_once != 1) {
            others_ran = true;
            Coro enter = enter_gate_waiting(self, cond, message, req.type, req.unique_id, own.has(OP_TRY_BEGIN),
                                            at_once == 0);
            if (!orv::truthy(co_await std::move(enter))) {
                co_return short_error_reply(ORV_STR("Model update barrier did not clear"), message);
            }
        }

        // Inside the gate: leave it on every way out, before the lock goes.
        nb::object reply;
        std::exception_ptr pending;
        try {
            if (req.debug) logger.debug("[Stepgate] Using unique_id: %s", req.unique_id);
            // A step that waited for its lock or at the gate while the node
            // switched agent meets the new agent's schema, not ready yet.
            const bool stale_step =
                req.is_step && others_ran && !event_is_set(field(self, ORV_STR("_schema_ready")));
            nb::object component = stale_step ? nb::object() : known_component(self, req, own);
            if (!stale_step && !component.is_valid()) {
                nb::object get = call_method(self, ORV_STR("_get_or_create_agent_processor"), req.unique_id);
                component = co_await std::move(get);
            }

            if (stale_step) {
                reply = schema_not_ready_refusal(message, req.unique_id);
            } else if (same_text(req.type, ORV_STR("reset"))) {
                if (req.debug) logger.debug("[Stepgate] Handling reset request for unique_id=%s", req.unique_id);
                nb::object handled = call_method(self, ORV_STR("_handle_reset_request"), req.data, message,
                                                 component, req.unique_id);
                reply = co_await std::move(handled);
            } else if (req.is_step) {
                if (req.debug) logger.debug("[Stepgate] Handling step request for unique_id=%s", req.unique_id);
                nb::object result;
                bool failed;
                if (own.has(OP_HANDLE_STEP)) {
                    // The step handler, run in place.
                    nb::object step_failure;
                    try {
                        StepCall call = begin_step(self, req.data, message, component, req.debug);
                        nb::object out = co_await std::move(call.awaitable);
                        result = finish_step(self, call, std::move(out), req.data, req.unique_id);
                    } catch (...) {
                        step_failure = orv::ordinary_error();
                    }
                    failed = step_failure.is_valid();
                    if (failed) result = failed_step(step_failure, message);
                } else {
                    nb::object handled = call_method(self, ORV_STR("_handle_step_request"), req.data, message,
                                                     component, req.unique_id);
                    result = co_await std::move(handled);
                    failed = is_error_mapping(result);
                }
                reply = step_outcome(self, result, failed, message, component, req);
            } else {
                reply = other_type_reply(message, req);
            }
        } catch (...) {
            pending = std::current_exception();
        }

        // Leaving the gate; a cancellation meanwhile still lets the leave
        // happen, and is raised after it in place of what the request gave
        // (a reply or an error), as when the leave goes through self.
        bool cancelled = false;
        if (!own.has(OP_END)) {
            nb::object leave = call_method(self, ORV_STR("_end_processing"));
            co_await std::move(leave);
        } else if (nb::object held = field(self, ORV_STR("_active_processing_cond")); !leave_gate_at_once(self, held)) {
            Coro leave = leave_gate_waiting(self, held);
            cancelled = orv::truthy(co_await std::move(leave));
        }
        if (cancelled) {
            PyErr_SetNone(host.cancelled_error.ptr());
            pending = std::make_exception_ptr(nb::python_error());
        }
        if (pending) std::rethrow_exception(pending);
        co_return reply;
    } catch (...) {
        failure = orv::ordinary_error();
    }

    // The catch-all: every ordinary failure becomes the full error reply.
    co_return catch_all_reply(self, message, failure);
}

}  // namespace stepgate
