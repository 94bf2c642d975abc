// The agent node's event processor: the module's host bindings and the
// class `Stepgate`, built on the host's stream processor base.
#include "stepgate/common.hpp"
#include "stepgate/schema_ops.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;
using namespace stepgate;

namespace {

// Builds the Python class by binding each free function as a method. Methods registered with
// def_async return awaitables, and the others run synchronously. Every `.none()` argument accepts
// None from Python. Methods whose names start with an underscore are the helpers that the public
// entry points call back through the instance.
nb::object build_class(nb::module_ &m, nb::handle base) {
    orv::ClassBuilder cb(m, "Stepgate",
                         "Event processor of an agent node: answers its simulators' reset and step requests "
                         "through one agent processor component per unique id.");
    // A class-level string attribute, so it can be read from the class or from any instance
    // without construction.
    cb.attr("_SCHEMA_PROBE_UNIQUE_ID", nb::str("__schema_probe__"));
    // The defaults apply when Python omits an argument, for example processor_idle_timeout falls
    // back to 300. The annotate text supplies the Python-side signature that the bare function
    // pointer cannot express.
    cb.def("__init__", &construct, nb::arg("context").none(), nb::arg("agent_processor_component_cls").none(),
           nb::arg("redis_url").none() = "redis://localhost:6379", nb::arg("input_topic").none() = "orvia.agent.input",
           nb::arg("output_topic").none() = "orvia.agent.output",
           nb::arg("consumer_group").none() = "orvia-agent-consumer-group", nb::arg("consumer_name").none() = nb::none(),
           nb::arg("processor_idle_timeout").none() = 300, nb::arg("assigned_sim_id").none() = nb::none(),
           nb::arg("context_factory").none() = nb::none())
        .annotate("context: AgentProcessorContext, agent_processor_component_cls: Type, redis_url: str, "
                  "input_topic: str, output_topic: str, consumer_group: str, consumer_name: Optional[str], "
                  "processor_idle_timeout: int, assigned_sim_id: Optional[str], "
                  "context_factory: Optional[Callable[[str], Awaitable[AgentProcessorContext]]]");
    // Only the lock lookup is synchronous. The begin, wait, end and barrier steps below are async,
    // so callers must await them.
    cb.def("_get_processing_lock", &get_processing_lock, nb::arg("unique_id").none());
    cb.def_async("_try_begin_processing", &try_begin_processing);
    // The wait is bounded by default: timeout_s is 120.0 unless the caller passes another value.
    cb.def_async("_wait_for_model_update", &wait_for_model_update, nb::arg("timeout_s").none() = 120.0);
    cb.def_async("_end_processing", &end_processing);
    cb.def_async("_raise_update_barrier", &raise_update_barrier);
    cb.def_async("_lower_update_barrier", &lower_update_barrier, nb::arg("holder").none());
    cb.def("_note_policy_less_step", &note_policy_less_step, nb::arg("unique_id").none());
    cb.def("_record_fatal_error", &record_fatal_error, nb::arg("context").none(), nb::arg("error").none());
    // fatal defaults to false, so a reply is non-fatal unless a caller asks otherwise.
    cb.def("_error_reply", &error_reply, nb::arg("error").none(), nb::arg("request_data").none(),
           nb::arg("message").none(), nb::arg("unique_id").none(), nb::arg("fatal").none() = false);
    cb.def("_flat_shape", &flat_shape, nb::arg("space").none());
    cb.def("_schema_is_complete", &schema_is_complete);
    cb.def_async("_teacher_curriculum", &teacher_curriculum, nb::arg("teacher").none());
    cb.def_async("_remote_curriculum", &remote_curriculum);
    cb.def_async("_declared_curriculum_from", &declared_curriculum_from, nb::arg("processor").none());
    cb.def("_lock_schema", &lock_schema, nb::arg("bundle").none());
    cb.def("_fail_schema", &fail_schema, nb::arg("error").none());
    // Async and public. Callers await it on the instance like the other entry points.
    cb.def_async("init", &init);
    cb.def_async("_get_or_create_agent_processor", &get_or_create_agent_processor, nb::arg("unique_id").none());
    cb.def_async("set_discovered_brisklet_sensor_space", &set_discovered_brisklet_sensor_space,
                 nb::arg("brisklet_sensor_space").none());
    cb.def_async("_remote_filter_keys", &remote_filter_keys);
    cb.def_async("_declared_keys_from", &declared_keys_from, nb::arg("processor").none());
    cb.def_async("_rebuild_shared_observation_schema_bundle", &rebuild_shared_observation_schema_bundle);
    cb.def_async("_sync_shared_observation_schema_bundle", &sync_shared_observation_schema_bundle);
    // process_message is the public entry for incoming events. The request handlers below are
    // bound as private methods that it can reach through the instance.
    cb.def_async("process_message", &process_message, nb::arg("message").none());
    cb.def("_queue_key", &queue_key, nb::arg("message").none());
    cb.def_async("_handle_reset_request", &handle_reset_request, nb::arg("request_data").none(),
                 nb::arg("message").none(), nb::arg("agent_processor").none(), nb::arg("unique_id").none());
    cb.def_async("_handle_step_request", &handle_step_request, nb::arg("request_data").none(),
                 nb::arg("message").none(), nb::arg("agent_processor").none(), nb::arg("unique_id").none());
    cb.def_async("_handle_update_model_request", &handle_update_model_request, nb::arg("request_data").none(),
                 nb::arg("message").none());
    cb.def("_apply_checkpoint_uris", &apply_checkpoint_uris, nb::arg("orchestration").none(),
           nb::arg("checkpoint_uris").none());
    cb.def("_reset_per_agent_state", &reset_per_agent_state);
    cb.def_async("_activate_agent", &activate_agent, nb::arg("agent_name").none(),
                 nb::arg("checkpoint_uris").none());
    cb.def_async("_handle_skill_training_started_request", &handle_skill_training_started_request,
                 nb::arg("request_data").none(), nb::arg("message").none());
    cb.def_async("_handle_set_action_space_request", &handle_set_action_space_request,
                 nb::arg("request_data").none(), nb::arg("message").none());
    cb.def_async("_handle_set_sensor_space_request", &handle_set_sensor_space_request,
                 nb::arg("request_data").none(), nb::arg("message").none());
    cb.def_async("_handle_set_sensors_request", &handle_set_sensors_request, nb::arg("request_data").none(),
                 nb::arg("message").none());
    cb.def_async("_handle_sensor_space_info_response", &handle_sensor_space_info_response,
                 nb::arg("request_data").none(), nb::arg("message").none());
    cb.def_async("_handle_training_observation_space_info_request", &handle_training_observation_space_info_request,
                 nb::arg("request_data").none(), nb::arg("message").none());
    cb.def_async("_respond_training_observation_space_info", &respond_training_observation_space_info,
                 nb::arg("request_data").none(), nb::arg("message").none());
    cb.def("_missing_filter_keys_error", &missing_filter_keys_error);
    cb.def_async("_handle_training_observation_space_broadcast", &handle_training_observation_space_broadcast,
                 nb::arg("request_data").none(), nb::arg("message").none());
    cb.def_async("_update_all_agent_processors_model", &update_all_agent_processors_model, nb::arg("model_uri").none());
    cb.def_async("reset", &reset);
    cb.def_async("is_compute_done", &is_compute_done);
    cb.def("get_name", &get_name);
    cb.def("get_agent_name", &get_agent_name);
    cb.def("get_action_space", &get_action_space);
    cb.def("get_agent_sensor_space", &get_agent_sensor_space);
    cb.def("get_brisklet_sensor_space", &get_brisklet_sensor_space);
    cb.def("get_teacher", &get_teacher);
    cb.def("get_agent", &get_agent);
    cb.def("is_done", &is_done);
    cb.def("get_agent_processor_for_unique_id", &get_agent_processor_for_unique_id, nb::arg("unique_id").none());
    cb.def("get_all_agent_processors", &get_all_agent_processors);
    // The class is created with EventBase as its base, so the base's own methods stay reachable
    // alongside the ones bound here.
    return cb.build(base);
}

}  // namespace

// Order matters here. Coroutine support is installed first, the dependencies are published as
// module attributes, the host fields are filled, and only then is the class built.
NB_MODULE(stepgate, m) {
    // This runs before build_class, which registers async methods through def_async.
    orv::init_coroutines(m);
    nb::module_ asyncio = nb::module_::import_("asyncio");
    m.attr("asyncio") = asyncio;
    // These imports are stored as module attributes instead of being held in C++. Code that reads
    // them by name at the moment of use picks up a replacement assigned later from Python.
    m.attr("difflib") = nb::module_::import_("difflib");
    m.attr("brisklet_spaces") = nb::module_::import_("orvia_core.spaces");
    nb::module_ logger_util = nb::module_::import_("orvia_core.utils.logger");
    m.attr("logger_util") = logger_util;
    m.attr("sanitize_curriculum") =
        nb::module_::import_("orvia_core.networking.remote_agent.curriculum").attr("sanitize_curriculum");
    nb::object decorator =
        nb::module_::import_("orvia_core.decorators.ensure_is_initialized").attr("ensure_cls_is_initialized");
    m.attr("ensure_cls_is_initialized") = decorator;
    m.attr("AgentProcessorContext") =
        nb::module_::import_("orvia_core.networking.config.agent_processor_context").attr("AgentProcessorContext");
    nb::module_ event_base = nb::module_::import_("orvia_core.networking.event_base");
    nb::object base = event_base.attr("EventBase");
    m.attr("EventBase") = base;
    m.attr("EventMessage") = event_base.attr("EventMessage");
    m.attr("SensorSchema") = nb::module_::import_("orvia_core.orchestration.sensors.sensor").attr("SensorSchema");
    // The C++ logger is bound to the named logger from the host's logger utility. The same object
    // is then exposed as the module's `logger`, so Python and C++ log through one logger.
    logger.bind(logger_util.attr("get_logger")("orvia_core.networking.remote_agent.v2.stepgate"));
    m.attr("logger") = logger.obj();

    // The version whose asyncio and logging fields the fast paths read is
    // checked once, here.
    orv::interp::layout_known();
    // The asyncio callables and classes are cached once in `host` for the C++ paths. Unlike the
    // module attributes above, these are not re-read, so replacing `stepgate.asyncio` later does
    // not change them.
    host.asyncio = asyncio;
    host.lock_cls = asyncio.attr("Lock");
    host.get_running_loop = asyncio.attr("get_running_loop");
    host.wait_for = asyncio.attr("wait_for");
    host.timeout_error = asyncio.attr("TimeoutError");
    host.cancelled_error = asyncio.attr("CancelledError");
    host.condition_cls = asyncio.attr("Condition");
    host.event_cls = asyncio.attr("Event");

    // The class is built only after `host` holds the asyncio pieces, and host.cls is set before
    // remember_own_ops runs on it.
    nb::object cls = build_class(m, base);
    host.cls = cls;
    remember_own_ops(cls);
    // The module exports the class wrapped by ensure_cls_is_initialized, while host.cls keeps the
    // unwrapped class built above.
    m.attr("Stepgate") = orv::decorate(decorator, cls);
}
