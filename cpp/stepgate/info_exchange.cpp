// The training observation space info exchange (answered from a background
// task once the schema has settled, with the missing-keys diagnostic) and
// the episode manager's broadcast of the resolved observation space.
#include "stepgate/common.hpp"

namespace stepgate {

namespace {

// At most this many info replies wait for the schema to settle at once; a
// request beyond it is refused while the schema is unsettled, so repeated
// requests cannot grow memory without end.  Once the schema has settled,
// every request is answered.
constexpr Py_ssize_t kMaxWaitingInfoReplies = 64;

nb::handle get_close_matches() { return ORV_ONCE(orv::import("difflib").attr("get_close_matches")); }

nb::object to_json_or_none(nb::handle space) {
    if (space.is_none()) return nb::none();
    return call_method(space, ORV_STR("to_json"));
}

// Whether one of the texts `a`, `b` contains the other (case-sensitive).
bool related(nb::handle a, nb::handle b) {
    int r = PySequence_Contains(b.ptr(), a.ptr());
    if (r < 0) throw nb::python_error();
    if (r) return true;
    r = PySequence_Contains(a.ptr(), b.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// " (did you mean '<name>'?)" for a key that no sensor or perceptor
// provides, or the empty text when nothing comes close.  `key` and the
// `names` (the available names in the set's order) are text forms, so keys
// and names of any type compare as the texts they are shown as.
nb::object hint_for(nb::handle key, nb::handle names) {
    nb::object candidates = checked(PyList_New(0));
    for (nb::handle name : names) {
        if (related(name, key) && PyList_Append(candidates.ptr(), name.ptr()) < 0) throw nb::python_error();
    }
    if (PyList_GET_SIZE(candidates.ptr()) == 0) {
        candidates = checked(PySequence_List(get_close_matches()(key, names, 1).ptr()));
    }
    nb::handle longest;
    Py_ssize_t best = -1;
    for (nb::handle name : candidates) {
        Py_ssize_t len = PyObject_Length(name.ptr());
        if (len < 0) throw nb::python_error();
        if (len > best) {
            best = len;
            longest = name;
        }
    }
    if (!longest) return nb::str("");
    return checked(PyUnicode_FromFormat(" (did you mean '%U'?)", longest.ptr()));
}

// The text forms of the items, in their order.
nb::object text_forms(nb::handle items) {
    nb::object texts = checked(PyList_New(0));
    for (nb::handle item : items) {
        if (PyList_Append(texts.ptr(), text_form(item).ptr()) < 0) throw nb::python_error();
    }
    return texts;
}

// The info replies waiting for the schema to settle (reply tasks), kept
// beside `_background_tasks`.
nb::object waiting_replies(nb::handle self) { return field(self, ORV_STR("_info_replies_waiting")); }

void set_add(nb::handle set, nb::handle item) {
    if (PySet_Check(set.ptr())) {
        if (PySet_Add(set.ptr(), item.ptr()) < 0) throw nb::python_error();
    } else {
        call_method(set, ORV_STR("add"), item);
    }
}

void set_discard(nb::handle set, nb::handle item) {
    if (PySet_Check(set.ptr())) {
        if (PySet_Discard(set.ptr(), item.ptr()) < 0) throw nb::python_error();
    } else {
        call_method(set, ORV_STR("discard"), item);
    }
}

// The reply task's completion: it leaves both sets, and a failure that
// ended it is logged with its traceback (the task is never awaited, so
// nothing else would report it).
void reply_done(nb::handle tasks, nb::handle waiting, nb::handle message_id, nb::handle task) {
    set_discard(tasks, task);
    set_discard(waiting, task);
    if (orv::truthy(call_method(task, ORV_STR("cancelled")))) return;
    nb::object failure = call_method(task, ORV_STR("exception"));
    if (failure.is_none()) return;
    log_with_exc(orv::ERROR, "[Stepgate] Training observation space info reply for id=%s failed: %s", failure,
                 message_id, failure);
}

// functools.partial(reply_done, tasks, waiting, message_id): the partial
// holds the three where the garbage collector sees them.
nb::object reply_done_callback(nb::handle tasks, nb::handle waiting, nb::handle message_id) {
    nb::handle done = ORV_ONCE(nb::cpp_function(&reply_done));
    nb::handle partial = ORV_ONCE(orv::import("functools").attr("partial"));
    return checked(PyObject_CallFunctionObjArgs(partial.ptr(), done.ptr(), tasks.ptr(), waiting.ptr(), message_id.ptr(),
                                                nullptr));
}

// Counts the running task among the replies waiting for the schema, or no
// longer (nothing outside a task).
void count_as_waiting(nb::handle self, bool waiting) {
    nb::object task = host.asyncio.attr("current_task")();
    if (task.is_none()) return;
    if (waiting) set_add(waiting_replies(self), task);
    else set_discard(waiting_replies(self), task);
}

}  // namespace

Coro handle_training_observation_space_info_request(nb::object self, nb::object request_data, nb::object message) {
    nb::object tasks = field(self, ORV_STR("_background_tasks"));
    nb::object waiting = waiting_replies(self);
    // A reply made while the schema is unsettled waits for it from the start.
    const bool will_wait = !event_is_set(field(self, ORV_STR("_schema_settled")));
    if (will_wait) {
        Py_ssize_t count = PyObject_Length(waiting.ptr());
        if (count < 0) throw nb::python_error();
        if (count >= kMaxWaitingInfoReplies) {
            logger.error("[Stepgate] Refusing training_observation_space_info id=%s: %d info replies are already "
                         "waiting for the schema",
                         orv::attr(message, ORV_STR("message_id")), nb::int_(count));
            co_return short_error_reply(ORV_STR("Too many training observation space info requests waiting"),
                                        message);
        }
    }
    nb::object respond = call_method(self, ORV_STR("_respond_training_observation_space_info"), request_data, message);
    nb::object loop = host.get_running_loop();
    PyObject *task = PyObject_CallMethodOneArg(loop.ptr(), ORV_STR("create_task").ptr(), respond.ptr());
    if (!task) {
        // The reply coroutine never runs: close it rather than leave it unawaited.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject *closed = PyObject_CallMethodNoArgs(respond.ptr(), ORV_STR("close").ptr());
        Py_XDECREF(closed);
        PyErr_Clear();
        PyErr_Restore(t, v, tb);
        throw nb::python_error();
    }
    nb::object reply_task = nb::steal(task);
    set_add(tasks, reply_task);
    if (will_wait) set_add(waiting, reply_task);
    call_method(reply_task, ORV_STR("add_done_callback"),
                reply_done_callback(tasks, waiting, orv::attr(message, ORV_STR("message_id"))));
    // The stream loop acknowledges the request's entry once the task has sent
    // the reply, not when this handler returns.
    call_method(self, ORV_STR("reply_later"), message, reply_task);
    co_return nb::none();
}

Coro respond_training_observation_space_info(nb::object self, nb::object request_data, nb::object message) {
    // An agent switch clears the settled schema of the previous agent; a
    // task that wakes after such a clear waits again, for the new agent's.
    // While it waits, the running task counts among the waiting replies.
    // Nothing of the task is kept in the frame across the wait.
    for (;;) {
        if (event_is_set(field(self, ORV_STR("_schema_settled")))) break;
        count_as_waiting(self, true);
        try {
            nb::object wait = call_method(field(self, ORV_STR("_schema_settled")), ORV_STR("wait"));
            co_await std::move(wait);
            raise_if_cancelling();
        } catch (...) {
            count_as_waiting(self, false);
            throw;
        }
    }
    count_as_waiting(self, false);

    nb::object result;
    nb::object error;
    if (event_is_set(field(self, ORV_STR("_schema_ready")))) {
        const DictLayout &result_layout =
            ORV_ONCE_VALUE(DictLayout, "observation_space", "action_space", "curriculum");
        result = result_layout.make();
        result_layout.set(result, 0, to_json_or_none(field(self, ORV_STR("_locked_training_observation_space"))));
        result_layout.set(result, 1, to_json_or_none(field(self, ORV_STR("_locked_action_space"))));
        result_layout.set(result, 2, field(self, ORV_STR("_locked_curriculum")));
        error = call_method(self, ORV_STR("_missing_filter_keys_error"));
    } else {
        result = nb::none();
        error = field(self, ORV_STR("_schema_error"));
    }

    const DictLayout &layout =
        ORV_ONCE_VALUE(DictLayout, "type", "request_id", "message_id", "correlation_id", "result", "error");
    nb::object reply = layout.make();
    layout.set(reply, 0, ORV_STR("training_observation_space_info_response"));
    layout.set(reply, 1, get_or_none(request_data, ORV_STR("request_id")));
    layout.set(reply, 2, orv::attr(message, ORV_STR("message_id")));
    layout.set(reply, 3, orv::attr(message, ORV_STR("correlation_id")));
    layout.set(reply, 4, result);
    layout.set(reply, 5, error);

    PyObject *kwnames = ORV_ONCE(nb::make_tuple(ORV_STR("correlation_id"), ORV_STR("unique_id"))).ptr();
    nb::object correlation_id = orv::attr(message, ORV_STR("correlation_id"));
    nb::object unique_id = orv::attr(message, ORV_STR("unique_id"));
    PyObject *args[4] = {self.ptr(), reply.ptr(), correlation_id.ptr(), unique_id.ptr()};
    nb::object publish = checked(PyObject_VectorcallMethod(ORV_STR("publish_message").ptr(), args,
                                                           2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    co_await std::move(publish);
    co_return nb::none();
}

nb::object missing_filter_keys_error(nb::object self) {
    if (orv::truthy(field(self, ORV_STR("_discovered_space_is_final")))) return nb::none();
    nb::object bundle = field(self, ORV_STR("_shared_observation_schema_bundle"));
    if (bundle.is_none() || !orv::truthy(bundle)) return nb::none();

    nb::object space = checked(PyObject_GetItem(bundle.ptr(), ORV_STR("brisklet_sensor_space").ptr()));
    nb::object available = checked(PySet_New(orv::attr(space, ORV_STR("spaces")).ptr()));
    nb::object context = field(self, ORV_STR("context"));
    nb::object groups = getattr_or_none(orv::attr(context, ORV_STR("orchestration")), ORV_STR("agent_groups"));
    if (!groups.is_none() && orv::truthy(groups)) {
        for (nb::handle group : groups) {
            nb::object first = call_method(group, ORV_STR("get_first_agent"));
            if (PySet_Add(available.ptr(), call_method(first, ORV_STR("get_name")).ptr()) < 0) {
                throw nb::python_error();
            }
        }
    }

    // Keys and names are compared by value, and shown and matched for the
    // hint as their text forms (a teacher may declare keys that are no text).
    nb::object filter_keys = checked(PyObject_GetItem(bundle.ptr(), ORV_STR("filter_keys").ptr()));
    nb::object entries = checked(PyList_New(0));
    nb::object names;
    for (nb::handle key : filter_keys) {
        int known = PySet_Contains(available.ptr(), key.ptr());
        if (known < 0) {
            // A key that cannot be hashed is no name of the set.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
        }
        if (known > 0) continue;
        if (!names.is_valid()) names = text_forms(available);
        nb::object key_text = text_form(key);
        nb::object entry = checked(PyUnicode_FromFormat("'%U'%U", key_text.ptr(), hint_for(key_text, names).ptr()));
        if (PyList_Append(entries.ptr(), entry.ptr()) < 0) throw nb::python_error();
    }
    if (PyList_GET_SIZE(entries.ptr()) == 0) return nb::none();

    if (PyList_Sort(names.ptr()) < 0) throw nb::python_error();
    nb::object agent_name = call_method(orv::attr(context, ORV_STR("agent")), ORV_STR("get_name"));
    nb::object joined = checked(PyUnicode_Join(nb::str(", ").ptr(), entries.ptr()));
    return checked(PyUnicode_FromFormat("Agent '%U' filtered_sensor_space() declares key(s) that no sensor or "
                                        "perceptor provides: %U. Available keys: %R",
                                        orv::str(agent_name).ptr(), joined.ptr(), names.ptr()));
}

Coro handle_training_observation_space_broadcast(nb::object self, nb::object request_data, nb::object /*message*/) {
    if (event_is_set(field(self, ORV_STR("_schema_ready")))) co_return nb::none();
    nb::object described = get_or_none(request_data, ORV_STR("observation_space"));
    if (described.is_none()) co_return nb::none();

    nb::object space;
    nb::object failure;
    try {
        space = call_method(spaces_module(), ORV_STR("from_json"), described);
    } catch (...) {
        failure = orv::ordinary_error();
    }
    if (failure.is_valid()) {
        logger.warning("[Stepgate] Failed to parse broadcast training schema: %s", failure);
        co_return nb::none();
    }
    nb::object adopt = call_method(self, ORV_STR("set_discovered_brisklet_sensor_space"), space);
    co_await std::move(adopt);
    co_return nb::none();
}

}  // namespace stepgate
