// Agent switching: following the trainer to the agent it is about to
// train, recording the checkpoints it knows, and forgetting everything the
// node derived from the previous agent.
#include "stepgate/common.hpp"

#include <exception>

namespace stepgate {

namespace {

// "<a><b>..." from text pieces, each rendered as text.
nb::object joined_text(std::initializer_list<nb::handle> pieces) {
    // Starting from an empty str means an empty list yields "", and each piece makes a new str:
    // {"to '", x, "'"} with x = walker gives "to 'walker'".
    nb::object out = nb::str("");
    for (nb::handle p : pieces) out = checked(PyUnicode_Concat(out.ptr(), text_form(p).ptr()));
    return out;
}

[[noreturn]] void raise_runtime(nb::handle text) {
    // The text becomes the RuntimeError's value, and throwing nb::python_error carries that
    // pending error out through the C++ frames to the Python caller.
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    throw nb::python_error();
}

// The applied names as the logs show them: the list, or "none".
nb::object shown_names(nb::handle applied) {
    // A non-empty list is returned as the same object, and an empty one shows as "none", so the
    // log reads "applied for: none".
    if (PyObject_Length(applied.ptr()) > 0) return nb::borrow(applied);
    return nb::str("none");
}

// The served agent's name, or none without a served agent.
nb::object served_name(nb::handle context) {
    nb::object agent = orv::attr(context, ORV_STR("agent"));
    // A falsy agent gives None, which compares unequal to any non-empty requested skill name, so a
    // node serving no agent is always asked to switch.
    if (!orv::truthy(agent)) return nb::none();
    return call_method(agent, ORV_STR("get_name"));
}

// Whether a per-unique-id lock is in use: held, or with requests queued on
// it (a lock whose queue cannot be read counts as in use).
bool lock_in_use(nb::handle lock) {
    // Either a holder or any queued waiter keeps the lock in the table during
    // reset_per_agent_state.
    if (orv::truthy(call_method(lock, ORV_STR("locked")))) return true;
    return interp::lock_waiter_count(lock) != 0;
}

// The existing object is cleared rather than replaced, so any other holder of a reference to it
// also sees it emptied.
void clear_in_place(nb::handle self, nb::handle name) { call_method(field(self, name), ORV_STR("clear")); }

}  // namespace

// Returns the names, as text, of the nodes that accepted a URI. The result is empty when there is
// no orchestration or checkpoint_uris is not a mapping.
nb::object apply_checkpoint_uris(nb::object /*self*/, nb::object orchestration, nb::object checkpoint_uris) {
    nb::object applied = checked(PyList_New(0));
    if (orchestration.is_none() || !is_mapping(checkpoint_uris)) return applied;
    nb::object items = call_method(checkpoint_uris, ORV_STR("items"));
    for (nb::handle item : items) {
        nb::object name = item[0];
        nb::object uri = item[1];
        // Entries with an empty name or an empty URI are skipped without a lookup.
        if (!orv::truthy(name) || !orv::truthy(uri)) continue;
        nb::object node;
        try {
            node = call_method(orchestration, ORV_STR("get_node_by_name"), name);
        } catch (...) {
            // An ordinary error from the lookup drops only this entry, and the remaining entries
            // are still applied.
            orv::ordinary_error();  // a name the orchestration does not hold
            continue;
        }
        if (node.is_none()) continue;
        PyObject *setter = PyObject_GetAttr(node.ptr(), ORV_STR("set_checkpoint_uri").ptr());
        if (!setter) {
            // Only a missing attribute is tolerated. Any other error from the attribute lookup
            // propagates, and URIs already set on earlier nodes stay set.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            continue;
        }
        nb::steal(setter)(text_form(uri));
        // The name is appended only after the setter returned, so the list holds exactly the nodes
        // that took a URI.
        if (PyList_Append(applied.ptr(), text_form(name).ptr()) < 0) throw nb::python_error();
    }
    return applied;
}

void reset_per_agent_state(nb::object self) {
    // Work still under way for the previous agent compares this number
    // with the one it started under, and stores nothing once it changed.
    nb::object generation = field(self, ORV_STR("_agent_generation"));
    // PyNumber_Add works on whatever number is stored. For example, 3 becomes 4, and in-flight
    // work started under 3 then sees a mismatch.
    set_field(self, ORV_STR("_agent_generation"), checked(PyNumber_Add(generation.ptr(), nb::int_(1).ptr())));

    // A fresh dict replaces the table instead of clearing it, so a walk already holding the old
    // table, as reset does, is not disturbed.
    set_field(self, ORV_STR("agent_processors"), nb::dict());
    set_field(self, ORV_STR("_fatal_error"), Py_None);
    clear_in_place(self, ORV_STR("_current_episode_by_unique"));
    clear_in_place(self, ORV_STR("_episode_step_by_unique"));

    // A lock that a request holds (or waits on) stays in the table: a later
    // request of the same unique id must queue behind it, or two requests
    // would run for one unique id at once.
    nb::object locks = field(self, ORV_STR("_processing_locks"));
    // The items are snapshotted into a list so that deleting keys inside the loop does not change
    // the dict being iterated.
    nb::object entries = checked(PySequence_List(call_method(locks, ORV_STR("items")).ptr()));
    for (nb::handle item : entries) {
        nb::object lock = item[1];
        if (lock_in_use(lock)) continue;
        nb::object key = item[0];
        if (PyObject_DelItem(locks.ptr(), key.ptr()) < 0) throw nb::python_error();
    }

    // The schema, spaces, caches and curriculum learnt from the previous run return to their
    // starting values, and the two schema objects below are cleared in place.
    set_field(self, ORV_STR("_awaiting_first_step_after_model_update"), Py_False);
    set_field(self, ORV_STR("_last_model_update_uri"), Py_None);
    set_field(self, ORV_STR("_shared_observation_schema_bundle"), Py_None);
    set_field(self, ORV_STR("_schema_sync_attempts"), nb::int_(0));
    set_field(self, ORV_STR("_discovered_brisklet_sensor_space"), Py_None);
    set_field(self, ORV_STR("_received_perceptor_names"), nb::set());
    set_field(self, ORV_STR("_remote_filter_keys_cache"), Py_None);
    set_field(self, ORV_STR("_remote_curriculum_cache"), Py_None);
    set_field(self, ORV_STR("_discovered_space_is_final"), Py_False);
    clear_in_place(self, ORV_STR("_schema_ready"));
    clear_in_place(self, ORV_STR("_schema_settled"));
    set_field(self, ORV_STR("_schema_error"), Py_None);
    set_field(self, ORV_STR("_locked_observation_flat_shape"), Py_None);
    set_field(self, ORV_STR("_locked_training_observation_space"), Py_None);
    set_field(self, ORV_STR("_locked_action_space"), Py_None);
    set_field(self, ORV_STR("_locked_curriculum"), nb::dict());
    set_field(self, ORV_STR("_policy_less_logged_unique_ids"), nb::set());
}

// The order is: build and check the new context, apply its checkpoints, carry over URLs, then swap
// and reset. Any raise before the swap leaves the old context and per-agent state untouched.
Coro activate_agent(nb::object self, nb::object agent_name, nb::object checkpoint_uris) {
    nb::object factory = field(self, ORV_STR("context_factory"));
    if (factory.is_none()) {
        raise_runtime(joined_text({ORV_STR("Cannot switch to agent '"), agent_name,
                                   ORV_STR("': no context_factory configured")}));
    }
    nb::object made = factory(agent_name);
    // The factory's result is awaited, so the factory must return an awaitable that yields the
    // context.
    nb::object new_context = co_await std::move(made);

    if (new_context.is_none() || orv::attr(new_context, ORV_STR("agent")).is_none()) {
        raise_runtime(
            joined_text({ORV_STR("context_factory returned no agent context for '"), agent_name, ORV_STR("'")}));
    }
    nb::object resolved = call_method(orv::attr(new_context, ORV_STR("agent")), ORV_STR("get_name"));
    // A mismatch is an error. For example, requesting "walker" when the factory resolves
    // "walker_v2" raises a RuntimeError.
    int differs = PyObject_RichCompareBool(resolved.ptr(), agent_name.ptr(), Py_NE);
    if (differs < 0) throw nb::python_error();
    if (differs) {
        raise_runtime(joined_text({ORV_STR("context_factory resolved '"), resolved,
                                   ORV_STR("' for requested agent '"), agent_name, ORV_STR("'")}));
    }

    // Checkpoints go to the new context's orchestration before that context becomes current.
    nb::object applied = call_method(self, ORV_STR("_apply_checkpoint_uris"),
                                     orv::attr(new_context, ORV_STR("orchestration")), checkpoint_uris);

    // The peers' connection URLs learnt so far carry over; the new context's
    // own entries win.
    nb::object old_context = field(self, ORV_STR("context"));
    nb::object old_urls = getattr_or_none(old_context, ORV_STR("connection_urls"));
    nb::object previous = nb::dict();
    // The old URLs are copied into a separate dict first, and a missing or empty mapping leaves it
    // empty, so no merge happens.
    if (!old_urls.is_none() && orv::truthy(old_urls)) {
        if (PyDict_Merge(previous.ptr(), old_urls.ptr(), 1) < 0) throw nb::python_error();
    }
    if (PyDict_GET_SIZE(previous.ptr()) > 0) {
        nb::object target = orv::attr(new_context, ORV_STR("connection_urls"));
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(previous.ptr(), &pos, &key, &value)) {
            int has = PySequence_Contains(target.ptr(), key);
            if (has < 0) throw nb::python_error();
            // Only keys the new context lacks are added. For example, old {a:1, b:2} merged into
            // new {b:9} gives {b:9, a:1}.
            if (!has && PyObject_SetItem(target.ptr(), key, value) < 0) throw nb::python_error();
        }
    }
    // The previous name is read before the context is replaced, for the log line.
    nb::object previous_name = served_name(old_context);

    set_field(self, ORV_STR("context"), new_context);
    // The reset runs after the swap, so the new context starts with an empty component table and a
    // bumped generation.
    call_method(self, ORV_STR("_reset_per_agent_state"));
    logger.info("[Stepgate] Switched active agent '%s' -> '%s' (checkpoint_uris applied for: %s). Awaiting the new "
                "run's schema and model.",
                previous_name, agent_name, shown_names(applied));
    co_return nb::none();
}

// This handler has three outcomes: same agent (apply checkpoints and acknowledge), no factory
// (error reply without a switch), or a switch under the update barrier and the model-update lock.
Coro handle_skill_training_started_request(nb::object self, nb::object request_data, nb::object message) {
    nb::object skill_name = get_or_none(request_data, ORV_STR("skill_name"));
    nb::object checkpoint_uris = get_or_none(request_data, ORV_STR("checkpoint_uris"));
    // A missing or empty value becomes {}, so the apply step returns an empty list.
    if (!orv::truthy(checkpoint_uris)) checkpoint_uris = nb::dict();

    nb::object context = field(self, ORV_STR("context"));
    nb::object current_name = served_name(context);

    // A request that names no skill counts as the agent already being served.
    bool same_agent = !orv::truthy(skill_name);
    if (!same_agent) {
        int eq = PyObject_RichCompareBool(skill_name.ptr(), current_name.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        same_agent = eq != 0;
    }
    if (same_agent) {
        nb::object applied = call_method(self, ORV_STR("_apply_checkpoint_uris"),
                                         orv::attr(context, ORV_STR("orchestration")), checkpoint_uris);
        // When no skill name was given, the current agent's name is the one logged and
        // acknowledged.
        nb::object shown = orv::truthy(skill_name) ? skill_name : current_name;
        logger.info("[Stepgate] skill_training_started for '%s' (already active); checkpoint_uris applied for: %s",
                    shown, shown_names(applied));
        co_return acknowledgement(ORV_STR("skill_training_started_response"), message, "skill_name", shown);
    }

    if (field(self, ORV_STR("context_factory")).is_none()) {
        logger.error("[Stepgate] skill_training_started names '%s' but this processor serves '%s' and has no "
                     "context_factory to switch with -- every step of the new run will be computed by the wrong "
                     "agent.",
                     skill_name, current_name);
        // No barrier is raised on this path, and the reply names both agents.
        co_return short_error_reply(joined_text({ORV_STR("Cannot switch active agent from '"), current_name,
                                                 ORV_STR("' to '"), skill_name,
                                                 ORV_STR("': no context_factory configured")}),
                                    message);
    }

    // No request is in flight while the context changes.
    nb::object raise = call_method(self, ORV_STR("_raise_update_barrier"));
    // The barrier is raised before the lock is taken, and the holder it yields is what lowering
    // needs later.
    nb::object holder = co_await std::move(raise);

    nb::object reply;
    nb::object failure;
    std::exception_ptr passing;  // an error that is not an ordinary one
    try {
        // The inner catch turns an ordinary failure into an error reply. The outer catch keeps any
        // other error so the barrier is lowered before that error is rethrown.
        try {
            nb::object lock = field(self, ORV_STR("_model_update_lock"));
            nb::object acquire = call_method(lock, ORV_STR("acquire"));
            co_await std::move(acquire);
            {
                Release held(lock);
                nb::object activate = call_method(self, ORV_STR("_activate_agent"), skill_name, checkpoint_uris);
                co_await std::move(activate);
            }
            // The acknowledgement is built only after activation has completed.
            reply = acknowledgement(ORV_STR("skill_training_started_response"), message, "skill_name", skill_name);
        } catch (...) {
            failure = orv::ordinary_error();
        }
        if (failure.is_valid()) {
            // The failure is logged with its traceback, and the reply carries only its str().
            log_with_exc(orv::ERROR, "[Stepgate] Failed to switch active agent to '%s': %s", failure, skill_name,
                         failure);
            reply = short_error_reply(orv::str(failure), message);
        }
    } catch (...) {
        passing = std::current_exception();
    }

    nb::object lower = call_method(self, ORV_STR("_lower_update_barrier"), holder);
    co_await std::move(lower);
    // A non-ordinary error surfaces only after the barrier is lowered. Otherwise the reply, either
    // an acknowledgement or an error, is returned.
    if (passing) std::rethrow_exception(passing);
    co_return reply;
}

}  // namespace stepgate
