// Node set-up: the constructor (consumer group, stream base, state) and init.
#include "stepgate/common.hpp"

namespace stepgate {

namespace {

void set(nb::handle self, const char *name, nb::handle value) {
    if (PyObject_SetAttrString(self.ptr(), name, value.ptr()) < 0) throw nb::python_error();
}

nb::object make(nb::handle factory) {
    PyObject *r = PyObject_CallNoArgs(factory.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace

void construct(nb::object self, nb::object context, nb::object agent_processor_component_cls,
               nb::object redis_url, nb::object input_topic, nb::object output_topic,
               nb::object consumer_group, nb::object consumer_name, nb::object processor_idle_timeout,
               nb::object assigned_sim_id, nb::object context_factory) {
    // A node paired with a sim reads in its own consumer group.
    if (orv::truthy(assigned_sim_id)) {
        nb::object group = nb::steal(PyUnicode_FromFormat("%S-%S", orv::str(consumer_group).ptr(),
                                                          orv::str(assigned_sim_id).ptr()));
        if (!group) throw nb::python_error();
        consumer_group = group;
        logger.debug("[Stepgate] Assigned to sim '%s', consumer group: %s", assigned_sim_id, consumer_group);
    }

    // The stream processor base gets exactly the six stream settings.
    nb::object super_ = nb::borrow((PyObject *) &PySuper_Type)(host.cls, self);
    super_.attr("__init__")(nb::arg("redis_url") = redis_url, nb::arg("input_topic") = input_topic,
                            nb::arg("output_topic") = output_topic, nb::arg("consumer_group") = consumer_group,
                            nb::arg("consumer_name") = consumer_name,
                            nb::arg("processor_idle_timeout") = processor_idle_timeout);

    nb::handle asyncio = host.asyncio;
    set(self, "context", context);
    set(self, "agent_processor_component_cls", agent_processor_component_cls);
    set(self, "assigned_sim_id", assigned_sim_id);
    set(self, "context_factory", context_factory);
    set(self, "agent_processors", nb::dict());
    set(self, "_is_initialized", Py_False);
    set(self, "_current_episode_by_unique", nb::dict());
    set(self, "_episode_step_by_unique", nb::dict());
    set(self, "_processing_locks", nb::dict());
    set(self, "_model_update_lock", make(host.lock_cls));
    set(self, "_is_updating_model", Py_False);
    set(self, "_active_processing_count", nb::int_(0));
    set(self, "_active_processing_cond", make(asyncio.attr("Condition")));
    set(self, "_awaiting_first_step_after_model_update", Py_False);
    set(self, "_last_model_update_uri", Py_None);
    set(self, "_shared_observation_schema_bundle", Py_None);
    set(self, "_schema_sync_attempts", nb::int_(0));
    set(self, "_discovered_brisklet_sensor_space", Py_None);
    set(self, "_received_perceptor_names", nb::set());
    set(self, "_remote_filter_keys_cache", Py_None);
    set(self, "_remote_curriculum_cache", Py_None);
    set(self, "_discovered_space_is_final", Py_False);
    set(self, "_schema_ready", make(asyncio.attr("Event")));
    set(self, "_schema_settled", make(asyncio.attr("Event")));
    set(self, "_schema_error", Py_None);
    set(self, "_locked_observation_flat_shape", Py_None);
    set(self, "_locked_training_observation_space", Py_None);
    set(self, "_locked_action_space", Py_None);
    set(self, "_locked_curriculum", nb::dict());
    set(self, "_policy_less_logged_unique_ids", nb::set());
    set(self, "_fatal_error", Py_None);
    set(self, "_background_tasks", nb::set());
    // The info reply tasks among them that wait for the schema to settle.
    set(self, "_info_replies_waiting", nb::set());
    // Holders of the model-update barrier (model updates and agent switches
    // that raised it and have not lowered it yet).
    set(self, "_model_update_holders", nb::set());
    // Counts agent switches: work that spans a switch compares it with the
    // value it started under and stores nothing for the new agent.
    set(self, "_agent_generation", nb::int_(0));
}

Coro init(nb::object self) {
    orv::set_attr(self, ORV_STR("_is_initialized"), Py_True);
    nb::object agent = orv::attr(orv::attr(self, ORV_STR("context")), ORV_STR("agent"));
    nb::object name = call_method(agent, ORV_STR("get_name"));
    if (debug_enabled()) {
        nb::object text = nb::steal(PyUnicode_FromFormat("Stepgate initialized for agent: %S", orv::str(name).ptr()));
        if (!text) throw nb::python_error();
        orv::attr(logger.obj(), ORV_STR("debug"))(text);
    }
    co_return nb::none();
}

}  // namespace stepgate
