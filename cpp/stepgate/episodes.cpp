// Reset and step handling on a unique id's component, with the per-unique-id
// episode bookkeeping.
#include "stepgate/schema_ops.hpp"

namespace stepgate {

namespace {

// mapping.get(key, fallback): the fallback only when the key is absent.
nb::object get_or(nb::handle mapping, nb::handle key, nb::handle fallback) {
    // Any dict, subclasses included, is read through orv::dict_get without calling a get method;
    // every other mapping gets a real call to its own get.
    if (PyDict_Check(mapping.ptr())) {
        nb::handle v = orv::dict_get(mapping, key);
        return nb::borrow(v ? v : fallback);
    }
    PyObject *args[3] = {mapping.ptr(), key.ptr(), fallback.ptr()};
    // args[0] is the receiver and the two after it are get's positional arguments, so the count is
    // 3.
    PyObject *r = PyObject_VectorcallMethod(ORV_STR("get").ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    // A null result means get raised, and that Python error is rethrown as a C++ exception.
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// mapping[key]
nb::object item(nb::handle mapping, nb::handle key) {
    // Only an exact dict takes the direct lookup, so a dict subclass still goes through
    // PyObject_GetItem and keeps its __missing__ behaviour.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        // PyDict_GetItemWithError returns null without setting an error for an absent key, so a
        // KeyError carrying the key is raised here, as mapping[key] would.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw nb::python_error();
    }
    PyObject *v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

bool contains(nb::handle mapping, nb::handle key) {
    // Anything other than an exact dict is asked through the `in` protocol (__contains__); a
    // negative answer means the check itself raised.
    int r = PyDict_CheckExact(mapping.ptr()) ? PyDict_Contains(mapping.ptr(), key.ptr())
                                             : PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// The keys of a step result, in the order of the reply; required ones first
// flagged.  The first seven required keys are also the tuple form's order.
struct Key {
    const char *name;
    // Required keys are read with item(), so a missing one raises; optional ones fall back to None
    // and are then left unstored.
    bool required;
};
// step_result indexes this table and result_layout with the same position, so the two must list
// the names in the same order.
constexpr Key kResultKeys[] = {
    {"action", true},           {"top_orchestrator_action", false}, {"policy_action", false},
    {"sensors_filtered", true}, {"orvia_obs", true},                {"teacher_reward", true},
    {"teacher_success", true},  {"teacher_terminated", true},       {"truncated", true},
    {"policy_observation", false}, {"_agent_action_space_json", false}, {"_agent_action_space_resolved", false},
};
constexpr int kResultKeyCount = sizeof(kResultKeys) / sizeof(kResultKeys[0]);

// The StepResult's keys (kResultKeys' names) as a reply layout.
const DictLayout &result_layout() {
    return ORV_ONCE_VALUE(DictLayout, "action", "top_orchestrator_action", "policy_action", "sensors_filtered",
                          "orvia_obs", "teacher_reward", "teacher_success", "teacher_terminated", "truncated",
                          "policy_observation", "_agent_action_space_json", "_agent_action_space_resolved");
}

// The keywords of compute_step's call.
PyObject *compute_kwnames() {
    // The order of these names must match args[1..7] in begin_step, since vectorcall pairs
    // trailing arguments with kwnames by position.
    return ORV_ONCE(nb::make_tuple(ORV_STR("sim_sensors"), ORV_STR("sim_reward"), ORV_STR("sim_terminated"),
                                   ORV_STR("truncated"), ORV_STR("info"), ORV_STR("previous_action"),
                                   ORV_STR("episode_step")))
        .ptr();
}

// The seven-item tuple form: its length is checked before anything is counted.
void check_tuple_form(nb::handle t) {
    // PyTuple_GET_SIZE does no type check; finish_step calls this only after PyTuple_Check.
    Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    if (n != 7) {
        orv::raise(PyExc_ValueError, "compute_step returned a tuple of %zd items; expected 7", n);
    }
}

// The StepResult of the tuple form: its items by position, the optional
// keys none.
nb::object result_from_tuple(nb::handle t) {
    // Tuple item i goes to layout slot kPositions[i]: item 1 lands in slot 3 (sensors_filtered)
    // and item 6 in slot 8 (truncated), while slots 1, 2, 9, 10 and 11 keep the template's value.
    static constexpr int kPositions[7] = {0, 3, 4, 5, 6, 7, 8};  // action, sensors_filtered, ... truncated
    const DictLayout &layout = result_layout();
    nb::object result = layout.make();
    // The unchecked PyTuple_GET_ITEM relies on check_tuple_form having confirmed seven items.
    for (int i = 0; i < 7; ++i) layout.set(result, kPositions[i], PyTuple_GET_ITEM(t.ptr(), i));
    return result;
}

// True when `out` is a plain dict holding exactly the StepResult's keys in
// its order: a copy of it is then the StepResult.
bool is_step_result_shaped(nb::handle out, const DictLayout &layout) {
    if (!PyDict_CheckExact(out.ptr()) || PyDict_GET_SIZE(out.ptr()) != kResultKeyCount) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // PyDict_Next walks in insertion order, so the i-th key is compared with the layout's i-th
    // key; the same keys in another order fail.
    for (int i = 0; PyDict_Next(out.ptr(), &pos, &key, &value); ++i) {
        PyObject *want = layout.key(i);
        // The identity test catches a key that is the very string object the layout holds, without
        // a comparison.
        if (key == want) continue;
        if (!PyUnicode_CheckExact(key) || PyUnicode_Compare(key, want) != 0) {
            // PyUnicode_Compare may have left an error set, and a false answer here must not leave
            // one behind.
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// The 12-key StepResult from the component's step result.
nb::object step_result(nb::handle out) {
    const DictLayout &layout = result_layout();
    if (is_step_result_shaped(out, layout)) {
        // PyDict_Copy is shallow: the reply gets its own dict, while the values stay shared with
        // the component's result.
        PyObject *copy = PyDict_Copy(out.ptr());
        if (!copy) throw nb::python_error();
        return nb::steal(copy);
    }
    // A copy of the key template (values none): an optional key that is
    // absent needs no store.
    nb::object result = layout.make();
    for (int i = 0; i < kResultKeyCount; ++i) {
        nb::handle key(layout.key(i));
        // A missing required key raises from item() and becomes the step's error reply; a missing
        // optional key reads as None.
        nb::object v = kResultKeys[i].required ? item(out, key) : get_or(out, key, Py_None);
        // A value of None, present or defaulted, is not stored and keeps the template's value.
        if (!v.is_none()) layout.set(result, i, v);
    }
    return result;
}

}  // namespace

StepCall begin_step(nb::handle self, nb::handle request_data, nb::handle message, nb::handle component,
                    bool debug) {
    StepCall call;
    // The loop clock is read only when the step line will be written.
    call.debug = debug;
    if (call.debug) call.start = loop_time();

    // The flag is cleared right after logging, so only the first step after a model update writes
    // this line.
    if (orv::truthy(field(self, ORV_STR("_awaiting_first_step_after_model_update")))) {
        nb::object message_uid = orv::attr(message, ORV_STR("unique_id"));
        // A falsy unique_id (None or an empty string) is logged as "default".
        if (!orv::truthy(message_uid)) message_uid = nb::borrow(ORV_STR("default"));
        logger.info("[Stepgate] First step request received after model update (unique_id=%s, episode_id=%s, "
                    "model_uri=%s).",
                    message_uid, get_or_none(request_data, ORV_STR("episode_id")),
                    masked_uri(field(self, ORV_STR("_last_model_update_uri"))));
        set_field(self, ORV_STR("_awaiting_first_step_after_model_update"), Py_False);
    }

    // A request without "result" raises KeyError here, which handle_step_request turns into an
    // error reply.
    nb::object sim = item(request_data, ORV_STR("result"));
    nb::object sim_sensors = get_or(sim, ORV_STR("sim_sensors"), Py_None);
    nb::handle zero = ORV_ONCE(nb::float_(0.0));
    nb::object sim_reward = get_or(sim, ORV_STR("sim_reward"), zero);
    nb::object sim_terminated = get_or(sim, ORV_STR("sim_terminated"), Py_False);
    nb::object truncated = get_or(sim, ORV_STR("truncated"), Py_False);
    // A fresh object that no request can hold tells an absent "info" apart from an explicit None:
    // absence gets a new dict per call, while None is passed on as None.
    nb::handle absent = ORV_ONCE(nb::steal(PyObject_CallNoArgs((PyObject *) &PyBaseObject_Type)));
    nb::object info = get_or(sim, ORV_STR("info"), absent);
    if (info.is(absent)) info = nb::dict();
    nb::object previous_action = get_or(sim, ORV_STR("action"), Py_None);
    // This check runs after all reads, so an explicit None is rejected just like an absent key.
    if (sim_sensors.is_none()) orv::raise(PyExc_ValueError, "sim_sensors is required for step request");

    // The presence of episode_step, not its value, decides: an episode_step of None is used as
    // None rather than falling back to step_number.
    if (PyDict_CheckExact(request_data.ptr())) {
        nb::handle episode_step = orv::dict_get(request_data, ORV_STR("episode_step"));
        call.step_number = episode_step ? nb::borrow(episode_step) : get_or(request_data, ORV_STR("step_number"), Py_None);
    } else {
        call.step_number = contains(request_data, ORV_STR("episode_step"))
                               ? item(request_data, ORV_STR("episode_step"))
                               : get_or(request_data, ORV_STR("step_number"), Py_None);
    }

    PyObject *args[8] = {component.ptr(),       sim_sensors.ptr(), sim_reward.ptr(),
                         sim_terminated.ptr(),  truncated.ptr(),   info.ptr(),
                         previous_action.ptr(), call.step_number.ptr()};
    // A count of 1 makes the component the only positional item; the seven values after it are
    // passed by keyword through compute_kwnames.
    PyObject *r = PyObject_VectorcallMethod(ORV_STR("compute_step").ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            compute_kwnames());
    if (!r) throw nb::python_error();
    // The coroutine is returned unawaited; handle_step_request awaits it between begin_step and
    // finish_step.
    call.awaitable = nb::steal(r);
    return call;
}

nb::object finish_step(nb::handle self, const StepCall &call, nb::object out, nb::handle request_data,
                       nb::handle unique_id) {
    const bool tuple_form = PyTuple_Check(out.ptr());
    // The tuple is checked before the counter moves, so a wrong-length tuple leaves the step count
    // unchanged.
    if (tuple_form) check_tuple_form(out);

    nb::object counters = field(self, ORV_STR("_episode_step_by_unique"));
    nb::handle zero = ORV_ONCE(nb::int_(0)), one = ORV_ONCE(nb::int_(1));
    // An id with no entry counts from 0, so its first step stores 1; handle_reset_request sets the
    // entry back to 0.
    nb::object count = get_or(counters, unique_id, zero);
    nb::object next = nb::steal(PyNumber_Add(count.ptr(), one.ptr()));
    // A failed addition leaves next null, and the same throw covers it and a failed store.
    if (!next || PyObject_SetItem(counters.ptr(), unique_id.ptr(), next.ptr()) < 0) throw nb::python_error();

    if (call.debug) {
        nb::object elapsed = nb::float_(loop_time() - call.start);
        logger.debug("[Stepgate] step compute done (unique_id=%s episode_id=%s step=%s elapsed=%.3fs)", unique_id,
                     get_or_none(request_data, ORV_STR("episode_id")), call.step_number, elapsed);
    }
    // Only a tuple, subclasses included, takes the positional form; any other result is read as a
    // mapping by key.
    return tuple_form ? result_from_tuple(out) : step_result(out);
}

nb::object failed_step(nb::handle failure, nb::handle message) {
    nb::object text = orv::str(failure);
    logger.error("Error in step request: %s", text);
    print_failure(failure, "Stepgate._handle_step_request");
    return short_error_reply(text, message);
}

Coro handle_step_request(nb::object self, nb::object request_data, nb::object message,
                         nb::object agent_processor, nb::object unique_id) {
    nb::object failure;
    try {
        StepCall call = begin_step(self, request_data, message, agent_processor, debug_enabled());
        nb::object out = co_await std::move(call.awaitable);
        // finish_step runs only when the compute call returned, so a failed step leaves the id's
        // counter where it was.
        co_return finish_step(self, call, std::move(out), request_data, unique_id);
    } catch (...) {
        // Any failure, from the request, the compute call or the result, is captured here, and the
        // reply is built after the handler.
        failure = orv::ordinary_error();
    }
    co_return failed_step(failure, message);
}

Coro handle_reset_request(nb::object self, nb::object /*request_data*/, nb::object message,
                          nb::object agent_processor, nb::object unique_id) {
    nb::object failure;
    try {
        // Reset is awaited before any bookkeeping, so a failing reset leaves the counter and the
        // episode id unchanged.
        nb::object reset = call_method(agent_processor, ORV_STR("reset"));
        co_await std::move(reset);

        nb::object counters = field(self, ORV_STR("_episode_step_by_unique"));
        nb::object zero = nb::int_(0);
        if (PyObject_SetItem(counters.ptr(), unique_id.ptr(), zero.ptr()) < 0) throw nb::python_error();

        nb::object episode_id = orv::attr(message, ORV_STR("correlation_id"));
        // Only None or an empty str is replaced; a correlation id of another type is stored as it
        // is.
        if (episode_id.is_none() || (PyUnicode_Check(episode_id.ptr()) && PyUnicode_GET_LENGTH(episode_id.ptr()) == 0)) {
            nb::object clock = call_method(host.get_running_loop(), ORV_STR("time"));
            // PyNumber_Long truncates the loop time, so 1234.7 gives "episode_1234", and resets
            // within the same second of loop time get the same id.
            nb::object seconds = nb::steal(PyNumber_Long(clock.ptr()));
            if (!seconds) throw nb::python_error();
            episode_id = nb::steal(PyUnicode_FromFormat("episode_%S", orv::str(seconds).ptr()));
            if (!episode_id) throw nb::python_error();
        }
        nb::object episodes = field(self, ORV_STR("_current_episode_by_unique"));
        if (PyObject_SetItem(episodes.ptr(), unique_id.ptr(), episode_id.ptr()) < 0) throw nb::python_error();
        logger.debug("[Stepgate] Reset completed for unique_id=%s episode=%s", unique_id, episode_id);
        co_return nb::none();
    } catch (...) {
        failure = orv::ordinary_error();
    }
    nb::object text = orv::str(failure);
    logger.error("Error in reset request: %s", text);
    // Failures are returned as a short error reply rather than raised; success returns None.
    co_return short_error_reply(text, message);
}

}  // namespace stepgate
