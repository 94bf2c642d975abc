"""Request dispatch: checks, handlers, lock and gate, and the replies."""
import logging
import types

import pytest

import stepgate_standins as si
from orvia_core.networking.event_base import EventMessage

DIRECT = [
    ("skill_training_started", "_handle_skill_training_started_request"),
    ("update_model", "_handle_update_model_request"),
    ("set_action_space", "_handle_set_action_space_request"),
    ("set_sensor_space", "_handle_set_sensor_space_request"),
    ("set_sensors", "_handle_set_sensors_request"),
    ("sensor_space_info_response", "_handle_sensor_space_info_response"),
    ("training_observation_space_info", "_handle_training_observation_space_info_request"),
    ("training_observation_space_broadcast", "_handle_training_observation_space_broadcast"),
]


def full_error(error, data, msg, unique_id, fatal=False):
    return {"type": "error", "error": error, "fatal": fatal, "request_type": data.get("type"),
            "unique_id": unique_id, "sim_id": data.get("sim_id"), "episode_id": data.get("episode_id"),
            "episode_step": data.get("episode_step"), "message_id": msg.message_id,
            "correlation_id": msg.correlation_id}


@pytest.mark.parametrize("data", [si.step_data(), {"type": "update_model", "model_uri": "m"}, {"type": "reset"}])
async def test_messages_before_init_are_dropped(make_node, debug_log, data):
    cls = si.component_class()
    node = await make_node(cls, ready=False)
    msg = si.message(data, unique_id="u1", message_id="1-0")
    assert await node.process_message(msg) is None
    assert si.logged(debug_log) == ["[Stepgate] Processing message: id=1-0, unique_id=u1",
                                    "Stepgate not initialized, skipping message"]
    assert cls.calls == [] and node._processing_locks == {}


@pytest.mark.parametrize("data", [{}, {"type": None, "sim_id": "s"}])
async def test_messages_without_type_are_skipped(make_node, debug_log, data):
    cls = si.component_class()
    node = await make_node(cls)
    assert await node.process_message(si.message(data, message_id="2-0")) is None
    assert "[Stepgate] Skipping message without type field: 2-0" in si.logged(debug_log)
    assert cls.calls == [] and node._processing_locks == {}


@pytest.mark.parametrize("request_type,error", [("", "Unknown request type: "), (5, "Unknown request type: 5"),
                                                ("stepp", "Unknown request type: stepp")])
async def test_unrecognised_types_get_the_short_error_reply(make_node, caplog, request_type, error):
    cls = si.component_class()
    node = await make_node(cls)
    msg = si.message({"type": request_type}, message_id="3-0")
    assert await node.process_message(msg) == {"type": "error", "error": error, "message_id": "3-0"}
    assert list(node.agent_processors) == ["u1"]  # the gated path ran
    assert error in si.logged(caplog, logging.WARNING)


@pytest.mark.parametrize("request_type,handler", DIRECT)
async def test_direct_types_reach_their_handler_by_name(make_node, request_type, handler):
    cls = si.component_class()
    node = await make_node(cls)
    seen = []

    async def handle(request_data, message):
        seen.append((request_data, message))
        return {"handled": request_type}

    setattr(node, handler, handle)
    node._is_updating_model = True  # no wait, no lock, no gate, no component
    msg = si.message({"type": request_type, "connection_urls": {"x": "y"}})
    assert await node.process_message(msg) == {"handled": request_type}
    assert seen == [(msg.data, msg)]
    assert cls.calls == [] and node._processing_locks == {} and node.context.connection_urls == {}


async def test_step_before_the_schema_is_locked_is_refused(make_node, caplog):
    cls = si.component_class()
    node = await make_node(cls, ready=False)
    await node.init()
    data = dict(si.step_data(), connection_urls={"peer": "redis://x"})
    reply = await node.process_message(si.message(data, unique_id="u9", message_id="4-0"))
    assert reply == {"type": "error", "error": "Step received before training observation schema was ready",
                     "message_id": "4-0"}
    assert si.logged(caplog, logging.ERROR) == [
        "[Stepgate] Received a step for unique_id=u9 before the training observation schema was ready "
        "\u2014 the pre-flight barrier was bypassed. Rejecting."]
    assert cls.calls == [] and node.context.connection_urls == {} and node._policy_less_logged_unique_ids == set()


async def test_latched_failure_answers_every_step(make_node):
    cls = si.component_class()
    node = await make_node(cls)
    node._record_fatal_error("update_model m", "load failed")
    data = si.step_data(step=3)
    msg = si.message(data, unique_id="never-seen", correlation_id="c")
    assert await node.process_message(msg) == full_error("update_model m: load failed", data, msg,
                                                         "never-seen", fatal=True)
    assert cls.calls == [] and node._processing_locks == {}
    assert await node.process_message(si.message({"type": "reset"}, unique_id="never-seen")) is None
    assert [c[1] for c in cls.calls] == ["construct", "init", "reset"]


async def test_peer_error_and_metadata_replies_are_logged_only(make_node, debug_log):
    cls = si.component_class()
    node = await make_node(cls)
    reply = await node.process_message(si.message({"type": "error", "connection_urls": {"sim": "u"}}))
    assert reply is None and list(node.agent_processors) == ["u1"]
    assert node.context.connection_urls == {"sim": "u"}
    assert await node.process_message(si.message({"type": "error", "error": "peer broke"})) is None
    assert await node.process_message(si.message({"type": "get_scenario_response"})) is None
    lines = si.logged(debug_log)
    assert "[Stepgate] Received error message: Unknown error" in lines
    assert "[Stepgate] Received error message: peer broke" in lines
    assert "[Stepgate] Ignoring metadata response: get_scenario_response" in lines


async def test_reserved_probe_unique_id_is_refused(make_node, caplog):
    cls = si.component_class()
    node = await make_node(cls)
    for data in (si.step_data(), {"type": "reset"}, {"type": "error"}):
        msg = si.message(data, unique_id="__schema_probe__", message_id="5-0")
        assert await node.process_message(msg) == {
            "type": "error", "error": "unique_id '__schema_probe__' is reserved", "message_id": "5-0"}
    assert cls.calls == [] and node.agent_processors == {} and node._processing_locks == {}
    assert len(si.logged(caplog, logging.WARNING)) == 3


@pytest.mark.parametrize("data", [["type", "step"], "step", 7, {"type"}])
async def test_data_that_is_not_a_mapping_gets_the_full_error_reply(make_node, caplog, data):
    node = await make_node()
    msg = si.message(None, unique_id="", correlation_id="c-2", message_id="6-0")
    msg.data = data
    reply = await node.process_message(msg)
    assert reply["type"] == "error" and reply["fatal"] is False and reply["unique_id"] == ""
    assert [reply[k] for k in ("request_type", "sim_id", "episode_id", "episode_step")] == [None] * 4
    assert (reply["message_id"], reply["correlation_id"]) == ("6-0", "c-2")
    record = [r for r in caplog.records if r.getMessage().startswith("Error processing message 6-0: ")]
    assert record and record[0].exc_info is not None


@pytest.mark.parametrize("unique_id", [None, ""])
async def test_messages_without_unique_id_are_handled_as_default(make_node, unique_id):
    cls = si.component_class()
    node = await make_node(cls)
    reply = await node.process_message(si.message(si.step_data(), unique_id=unique_id))
    assert reply["type"] == "step" and reply["episode_step"] == 1
    assert list(node.agent_processors) == ["default"] and list(node._processing_locks) == ["default"]
    assert node._episode_step_by_unique == {"default": 1}


async def test_catch_all_carries_the_raw_unique_id(make_node, caplog):
    cls = si.component_class(fail_init=RuntimeError("init broke"))
    node = await make_node(cls)
    data = si.step_data(step=2)
    msg = si.message(data, unique_id=None, message_id="8-0")
    assert await node.process_message(msg) == full_error("init broke", data, msg, None)
    assert "Error processing message 8-0: init broke" in si.logged(caplog, logging.ERROR)
    assert node._active_processing_count == 0 and not node._processing_locks["default"].locked()


async def test_connection_urls_that_cannot_be_merged_fail_into_the_catch_all(make_node):
    node = await make_node()
    data = dict(si.step_data(), connection_urls=["not", "a", "mapping"])
    reply = await node.process_message(si.message(data))
    assert reply["type"] == "error" and reply["fatal"] is False and reply["request_type"] == "step"


@pytest.mark.parametrize("step_in_request,counter,expected", [
    (7, 3, 7), (None, 3, None), ("absent", 3, 3), ("absent", "absent", 0)])
async def test_step_reply_envelope(make_node, step_in_request, counter, expected):
    cls = si.component_class(done=True)
    node = await make_node(cls)
    result = {"computed": True}

    async def handle(request_data, message, agent_processor, unique_id):
        if counter != "absent":
            node._episode_step_by_unique[unique_id] = counter
        return result

    node._handle_step_request = handle
    data = si.step_data()
    if step_in_request != "absent":
        data["episode_step"] = step_in_request
    data["connection_urls"] = urls = {"sim": "redis://sim"}
    msg = si.message(data, unique_id="u2", correlation_id="corr", message_id="10-0")
    reply = await node.process_message(msg)
    assert list(reply.items()) == [
        ("type", "step"), ("result", result), ("sim_id", "sim-1"), ("episode_id", "ep-1"),
        ("connection_urls", urls), ("message_id", "10-0"), ("correlation_id", "corr"),
        ("episode_step", expected), ("done", True)]
    assert reply["result"] is result and reply["connection_urls"] is urls
    assert node.context.connection_urls == urls and node.context.connection_urls is not urls


async def test_step_reply_without_optional_request_fields(make_node):
    node = await make_node()
    data = {"type": "step", "result": {"sim_sensors": [1]}}
    reply = await node.process_message(si.message(data))
    assert (reply["sim_id"], reply["episode_id"], reply["connection_urls"], reply["done"]) == (None, None, None,
                                                                                               False)


async def test_step_handler_error_mapping_becomes_the_full_error_reply(make_node):
    node = await make_node(si.component_class(fail_step=ValueError("bad step")))
    data = si.step_data(step=4)
    msg = si.message(data, unique_id=None, correlation_id="c")
    assert await node.process_message(msg) == full_error("bad step", data, msg, "default")

    async def no_error_key(*args):
        return {"type": "error"}

    node._handle_step_request = no_error_key
    assert (await node.process_message(msg))["error"] == "None"


async def test_reset_handler_error_reply_is_returned_unchanged(make_node):
    node = await make_node(si.component_class(fail_reset=RuntimeError("reset broke")))
    reply = await node.process_message(si.message({"type": "reset"}, message_id="11-0"))
    assert reply == {"type": "error", "error": "reset broke", "message_id": "11-0"}


async def test_policy_less_notice_once_per_unique_id(make_node, caplog):
    caplog.set_level(logging.INFO, logger=si.LOGGER)
    node = await make_node(si.component_class(policy=None))
    for uid in ("a", "a", "b"):
        await node.process_message(si.message(si.step_data(), unique_id=uid))
    notices = [m for m in si.logged(caplog, logging.INFO) if "No policy loaded yet" in m]
    assert notices == [
        f"[Stepgate] No policy loaded yet for unique_id={uid}; answering steps without an action (discovery) "
        "until the first model update." for uid in ("a", "b")]

    with_policy = await make_node(si.component_class(policy="loaded"))
    await with_policy._get_or_create_agent_processor("c")
    with_policy._note_policy_less_step("c")
    assert with_policy._policy_less_logged_unique_ids == set()


OVERRIDABLE = ["_note_policy_less_step", "_get_processing_lock", "_try_begin_processing", "_end_processing",
               "_get_or_create_agent_processor", "_handle_step_request"]


@pytest.mark.parametrize("where", ["subclass", "instance"])
async def test_operations_called_by_the_dispatch_can_be_replaced(make_node, where):
    calls = []
    node = await make_node()

    def recorder(name):
        original = getattr(type(node), name)

        def wrapped(self, *args):
            calls.append(name)
            return original(self, *args)
        return wrapped

    if where == "subclass":
        node.__class__ = type("Sub", (type(node),), {name: recorder(name) for name in OVERRIDABLE})
    else:
        for name in OVERRIDABLE:
            setattr(node, name, recorder(name).__get__(node))
    reply = await node.process_message(si.message(si.step_data()))
    assert reply["type"] == "step"
    assert calls == ["_note_policy_less_step", "_get_processing_lock", "_try_begin_processing",
                     "_get_or_create_agent_processor", "_handle_step_request", "_end_processing"]


class SlottedMessage:
    """A message type of its own with slots, as a host may hand over."""

    __slots__ = ("message_id", "timestamp", "data", "correlation_id", "unique_id")

    def __init__(self, message_id, data, correlation_id, unique_id):
        self.message_id, self.timestamp, self.data = message_id, 0.0, data
        self.correlation_id, self.unique_id = correlation_id, unique_id


class RenamingMessage(EventMessage):
    """An EventMessage whose unique id is computed by a property."""

    unique_id = property(lambda self: "u-prop", lambda self, value: None)


def plain_message(message_id, data, correlation_id, unique_id):
    return types.SimpleNamespace(message_id=message_id, timestamp=0.0, data=data, correlation_id=correlation_id,
                                 unique_id=unique_id)


def event_message(message_id, data, correlation_id, unique_id):
    return EventMessage(message_id, 0.0, data, correlation_id, unique_id)


def renaming_message(message_id, data, correlation_id, unique_id):
    return RenamingMessage(message_id, 0.0, data, correlation_id, unique_id)


@pytest.mark.parametrize("make,unique_id", [(event_message, "u1"), (SlottedMessage, "u1"),
                                            (renaming_message, "u-prop"), (plain_message, "u1")])
async def test_messages_of_every_kind_are_read_through_their_attributes(make_node, make, unique_id):
    node = await make_node()
    reply = await node.process_message(make("9-0", si.step_data(), "c-9", "u1"))
    assert reply["type"] == "step" and reply["message_id"] == "9-0" and reply["correlation_id"] == "c-9"
    assert list(node.agent_processors) == [unique_id]


async def test_a_message_class_changed_between_messages_is_read_anew(make_node):
    """Replacing a slot of the message class by a property takes effect at once."""

    class Message(SlottedMessage):
        __slots__ = ()

    node = await make_node()
    first = await node.process_message(Message("1-0", si.step_data(), "c-1", "u1"))
    Message.correlation_id = property(lambda self: "replaced", lambda self, value: None)
    second = await node.process_message(Message("2-0", si.step_data(), "c-2", "u1"))
    assert (first["correlation_id"], second["correlation_id"]) == ("c-1", "replaced")


class BorrowingMessage:
    """A message class whose unique_id is another class's slot descriptor."""

    __slots__ = ("message_id", "timestamp", "data", "correlation_id")
    unique_id = SlottedMessage.__dict__["unique_id"]


def unset_correlation_id():
    msg = SlottedMessage.__new__(SlottedMessage)
    msg.message_id, msg.data, msg.unique_id = "5-0", si.step_data(), "u1"
    return msg


def borrowed_unique_id():
    msg = BorrowingMessage()
    msg.message_id, msg.timestamp, msg.data, msg.correlation_id = "5-0", 0.0, si.step_data(), None
    return msg


@pytest.mark.parametrize("make,text", [(unset_correlation_id, "correlation_id"),
                                       (borrowed_unique_id, "doesn't apply to a 'BorrowingMessage' object")])
async def test_a_message_field_that_cannot_be_read_fails_into_the_full_error_reply(make_node, make, text):
    node = await make_node()
    reply = await node.process_message(make())
    assert reply["type"] == "error" and reply["fatal"] is False and text in reply["error"]
    assert reply["message_id"] == "5-0" and reply["correlation_id"] is None


@pytest.mark.parametrize("operation", ["_note_policy_less_step", "_get_processing_lock"])
async def test_a_replaced_operation_that_unlocks_the_schema_gets_the_step_refused(make_node, operation):
    """The schema is checked again inside the gate when code other than the
    node's own ran after the first check."""
    node = await make_node()
    own = getattr(node, operation)

    def replaced(unique_id):
        node._schema_ready.clear()
        return own(unique_id)

    setattr(node, operation, replaced)
    reply = await node.process_message(si.message(si.step_data()))
    assert reply["error"] == "Step received before training observation schema was ready"
    assert node.agent_processors == {} and node._active_processing_count == 0
