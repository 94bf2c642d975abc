"""Module bindings, class shape, constructor, state fields and init."""
import asyncio
import logging

import pytest

import stepgate_standins as si
from orvia_core.networking import event_base
from orvia_core.networking.remote_agent.v2 import stepgate

OPERATIONS = [
    "__init__", "_get_processing_lock", "_try_begin_processing", "_wait_for_model_update", "_end_processing",
    "_note_policy_less_step", "_record_fatal_error", "_error_reply", "_flat_shape", "_schema_is_complete",
    "_teacher_curriculum", "_remote_curriculum", "_declared_curriculum_from", "_lock_schema", "_fail_schema",
    "init", "_get_or_create_agent_processor", "set_discovered_brisklet_sensor_space", "_remote_filter_keys",
    "_declared_keys_from", "_rebuild_shared_observation_schema_bundle", "_sync_shared_observation_schema_bundle",
    "process_message", "_handle_reset_request", "_handle_step_request", "_handle_update_model_request",
    "_apply_checkpoint_uris", "_reset_per_agent_state", "_activate_agent", "_handle_skill_training_started_request",
    "_handle_set_action_space_request", "_handle_set_sensor_space_request", "_handle_set_sensors_request",
    "_handle_sensor_space_info_response", "_handle_training_observation_space_info_request",
    "_respond_training_observation_space_info", "_missing_filter_keys_error",
    "_handle_training_observation_space_broadcast", "_update_all_agent_processors_model", "reset",
    "is_compute_done", "get_name", "get_agent_name", "get_action_space", "get_agent_sensor_space",
    "get_brisklet_sensor_space", "get_teacher", "get_agent", "is_done", "get_agent_processor_for_unique_id",
    "get_all_agent_processors",
]

ASYNC_OPERATIONS = {
    "_try_begin_processing", "_wait_for_model_update", "_end_processing", "_teacher_curriculum",
    "_remote_curriculum", "_declared_curriculum_from", "init", "_get_or_create_agent_processor",
    "set_discovered_brisklet_sensor_space", "_remote_filter_keys", "_declared_keys_from",
    "_rebuild_shared_observation_schema_bundle", "_sync_shared_observation_schema_bundle", "process_message",
    "_handle_reset_request", "_handle_step_request", "_handle_update_model_request", "_activate_agent",
    "_handle_skill_training_started_request", "_handle_set_action_space_request",
    "_handle_set_sensor_space_request", "_handle_set_sensors_request", "_handle_sensor_space_info_response",
    "_handle_training_observation_space_info_request", "_respond_training_observation_space_info",
    "_handle_training_observation_space_broadcast", "_update_all_agent_processors_model", "reset",
    "is_compute_done",
}

# Arguments of the operations that take some.
ARGS = {
    "_teacher_curriculum": (None,), "_declared_curriculum_from": (None,), "_declared_keys_from": (None,),
    "_handle_update_model_request": ({}, None), "_handle_set_action_space_request": ({}, None),
    "_handle_set_sensor_space_request": ({}, None), "_handle_set_sensors_request": ({}, None),
    "_update_all_agent_processors_model": ("m",), "set_discovered_brisklet_sensor_space": (None,),
    "_activate_agent": ("a", {}), "_handle_skill_training_started_request": ({}, None),
    "_handle_sensor_space_info_response": ({}, None), "_handle_training_observation_space_info_request": ({}, None),
    "_respond_training_observation_space_info": ({}, None), "_handle_training_observation_space_broadcast": ({}, None),
}


FIELDS = [
    "context", "agent_processor_component_cls", "assigned_sim_id", "context_factory", "agent_processors",
    "_is_initialized", "_current_episode_by_unique", "_episode_step_by_unique", "_processing_locks",
    "_model_update_lock", "_is_updating_model", "_active_processing_count", "_active_processing_cond",
    "_awaiting_first_step_after_model_update", "_last_model_update_uri", "_shared_observation_schema_bundle",
    "_schema_sync_attempts", "_discovered_brisklet_sensor_space", "_received_perceptor_names",
    "_remote_filter_keys_cache", "_remote_curriculum_cache", "_discovered_space_is_final", "_schema_ready",
    "_schema_settled", "_schema_error", "_locked_observation_flat_shape", "_locked_training_observation_space",
    "_locked_action_space", "_locked_curriculum", "_policy_less_logged_unique_ids", "_fatal_error",
    "_background_tasks",
]


def test_module_bindings_in_order():
    names = [n for n in vars(stepgate) if not n.startswith("_")]
    assert names == ["asyncio", "difflib", "brisklet_spaces", "logger_util", "sanitize_curriculum",
                     "ensure_cls_is_initialized", "AgentProcessorContext", "EventBase", "EventMessage",
                     "SensorSchema", "logger", "Stepgate"]
    assert stepgate.asyncio is asyncio
    assert stepgate.EventBase is event_base.EventBase and stepgate.EventMessage is event_base.EventMessage
    assert stepgate.logger is logging.getLogger(si.LOGGER)


def test_class_shape():
    cls = stepgate.Stepgate
    assert cls.__bases__ == (event_base.EventBase,) and type(cls) is type
    assert cls.__orvia_guarded__ is True  # passed through the host's class decorator
    assert cls._SCHEMA_PROBE_UNIQUE_ID == "__schema_probe__"
    defined = [n for n in vars(cls) if callable(getattr(cls, n)) and not n.startswith("__") or n == "__init__"]
    after_dispatch = OPERATIONS.index("process_message") + 1
    assert defined == (OPERATIONS[:5] + ["_raise_update_barrier", "_lower_update_barrier"]
                       + OPERATIONS[5:after_dispatch] + ["_queue_key"] + OPERATIONS[after_dispatch:])


@pytest.mark.parametrize("name", sorted(ASYNC_OPERATIONS))
def test_asynchronous_operations_return_coroutines(make_node, name):
    node = stepgate.Stepgate(si.make_context(), si.component_class())
    args = {"_wait_for_model_update": (), "_get_or_create_agent_processor": ("u",),
            "process_message": (None,), "_handle_reset_request": (None,) * 4,
            "_handle_step_request": (None,) * 4}.get(name, ARGS.get(name, ()))
    coro = getattr(node, name)(*args)
    assert asyncio.iscoroutine(coro)
    assert coro.__qualname__ == f"Stepgate.{name}"
    coro.close()


@pytest.fixture
def base_calls(monkeypatch):
    """Records the keywords the stream base's constructor receives."""
    calls = []
    original = event_base.EventBase.__init__

    def record(self, *args, **kwargs):
        calls.append((args, kwargs))
        assert not hasattr(self, "context")  # the base runs before any field exists
        original(self, *args, **kwargs)

    monkeypatch.setattr(event_base.EventBase, "__init__", record)
    return calls


@pytest.mark.parametrize("sim_id,group,logged", [
    (None, "orvia-agent-consumer-group", False),
    ("", "orvia-agent-consumer-group", False),
    ("sim-7", "orvia-agent-consumer-group-sim-7", True),
    (42, "orvia-agent-consumer-group-42", True),
])
def test_constructor_hands_the_six_stream_settings_to_the_base(base_calls, debug_log, sim_id, group, logged):
    ctx = si.make_context()
    node = stepgate.Stepgate(ctx, si.component_class(), assigned_sim_id=sim_id)
    assert base_calls == [((), {
        "redis_url": "redis://localhost:6379", "input_topic": "orvia.agent.input",
        "output_topic": "orvia.agent.output", "consumer_group": group, "consumer_name": None,
        "processor_idle_timeout": 300})]
    assert list(base_calls[0][1]) == ["redis_url", "input_topic", "output_topic", "consumer_group",
                                      "consumer_name", "processor_idle_timeout"]
    assert node.consumer_group == group and node.assigned_sim_id == sim_id
    line = f"[Stepgate] Assigned to sim '{sim_id}', consumer group: {group}"
    assert (line in si.logged(debug_log)) is logged


def test_constructor_positional_and_custom_settings(base_calls, debug_log):
    factory = object()
    ctx, cls = si.make_context(), si.component_class()
    node = stepgate.Stepgate(ctx, cls, "redis://h:1/0", "in", "out", "grp", "me", 5, "s1", factory)
    assert base_calls[0][1] == {"redis_url": "redis://h:1/0", "input_topic": "in", "output_topic": "out",
                                "consumer_group": "grp-s1", "consumer_name": "me", "processor_idle_timeout": 5}
    assert (node.context, node.agent_processor_component_cls, node.context_factory) == (ctx, cls, factory)
    with pytest.raises(TypeError):
        stepgate.Stepgate(ctx)
    with pytest.raises(TypeError):
        stepgate.Stepgate(ctx, cls, "redis://h:1/0", "in", "out", "grp", "me", 5, "s1", factory, "extra")


def test_state_fields_and_initial_values():
    ctx, cls = si.make_context(), si.component_class()
    node = stepgate.Stepgate(ctx, cls)
    state = {name: value for name, value in vars(node).items() if name in FIELDS}
    assert list(state) == FIELDS
    expected = {
        "context": ctx, "agent_processor_component_cls": cls, "assigned_sim_id": None, "context_factory": None,
        "agent_processors": {}, "_is_initialized": False, "_current_episode_by_unique": {},
        "_episode_step_by_unique": {}, "_processing_locks": {}, "_is_updating_model": False,
        "_active_processing_count": 0, "_awaiting_first_step_after_model_update": False,
        "_last_model_update_uri": None, "_shared_observation_schema_bundle": None, "_schema_sync_attempts": 0,
        "_discovered_brisklet_sensor_space": None, "_received_perceptor_names": set(),
        "_remote_filter_keys_cache": None, "_remote_curriculum_cache": None, "_discovered_space_is_final": False,
        "_schema_error": None, "_locked_observation_flat_shape": None, "_locked_training_observation_space": None,
        "_locked_action_space": None, "_locked_curriculum": {}, "_policy_less_logged_unique_ids": set(),
        "_fatal_error": None, "_background_tasks": set(),
    }
    for name, value in expected.items():
        assert state[name] == value and type(state[name]) is type(value), name
    assert isinstance(node._model_update_lock, asyncio.Lock) and not node._model_update_lock.locked()
    assert isinstance(node._active_processing_cond, asyncio.Condition)
    for name in ("_schema_ready", "_schema_settled"):
        assert isinstance(state[name], asyncio.Event) and not state[name].is_set()

    other = stepgate.Stepgate(ctx, cls)
    for name in FIELDS[4:]:
        value = getattr(node, name)
        if not isinstance(value, (bool, int, type(None))):
            assert getattr(other, name) is not value, name


async def test_init_marks_initialised_and_logs_the_agent(debug_log):
    cls = si.component_class()
    node = stepgate.Stepgate(si.make_context(si.Agent("pilot-%s")), cls)
    assert await node.init() is None
    assert node._is_initialized is True
    assert "Stepgate initialized for agent: pilot-%s" in si.logged(debug_log)
    # Nothing was built, created or published.
    assert node.agent_processors == {} and cls.calls == [] and node.redis_client is None
    assert not node._schema_ready.is_set() and node._shared_observation_schema_bundle is None


async def test_init_with_failing_agent_name_still_initialises():
    class Broken(si.Agent):
        def get_name(self):
            raise RuntimeError("no name")

    node = stepgate.Stepgate(si.make_context(Broken()), si.component_class())
    with pytest.raises(RuntimeError, match="no name"):
        await node.init()
    assert node._is_initialized is True
