"""Schema pushes: "set_action_space", "set_sensor_space" and "set_sensors"."""
import logging

import pytest

import stepgate_standins as si
from orvia_core import spaces
from orvia_core.orchestration.sensors.sensor import SensorSchema

PUSHES = [
    ("set_action_space", "action_space", "action_space is required for set_action_space request"),
    ("set_sensor_space", "sensor_space", "sensor_space is required for set_sensor_space request"),
    ("set_sensors", "sensors", "sensors is required for set_sensors request"),
]


@pytest.fixture
async def node(make_node):
    node = await make_node(ready=False)
    await node.init()
    node.syncs = 0

    async def counted_sync():
        node.syncs += 1

    node._sync_shared_observation_schema_bundle = counted_sync
    return node


@pytest.mark.parametrize("kind,key,text", PUSHES, ids=[p[0] for p in PUSHES])
@pytest.mark.parametrize("given", ["absent", "null"])
async def test_missing_value_is_refused(node, caplog, kind, key, text, given):
    caplog.set_level(logging.INFO, logger=si.LOGGER)
    agent, orchestration = node.context.agent, node.context.orchestration
    before = (agent.action_space, agent.sim_sensor_space, orchestration.sensors)
    data = {"type": kind, "sim_id": "s1"}
    if given == "null":
        data[key] = None
    msg = si.message(data, unique_id=None, correlation_id="c1")
    reply = await node.process_message(msg)
    assert reply == {"type": "error", "error": text, "fatal": False, "request_type": kind, "unique_id": None,
                     "sim_id": "s1", "episode_id": None, "episode_step": None, "message_id": msg.message_id,
                     "correlation_id": "c1"}
    assert (agent.action_space, agent.sim_sensor_space, orchestration.sensors) == before
    assert node.syncs == 0 and not [m for m in si.logged(caplog, logging.INFO) if "Received" in m]


@pytest.mark.parametrize("kind,key,setter", [("set_action_space", "action_space", "action_space"),
                                             ("set_sensor_space", "sensor_space", "sim_sensor_space")])
async def test_space_push_stores_logs_syncs_and_acknowledges(node, caplog, kind, key, setter):
    caplog.set_level(logging.INFO, logger=si.LOGGER)
    msg = si.message({"type": kind, key: {"type": "Discrete", "n": 4}, "message_id": "not-this",
                      "correlation_id": "nor-this"}, correlation_id="corr-7", message_id="7-0")
    reply = await node.process_message(msg)
    assert reply == {"type": f"{kind}_response", "status": "success", "message_id": "7-0",
                     "correlation_id": "corr-7"}
    assert list(reply) == ["type", "status", "message_id", "correlation_id"]
    assert getattr(node.context.agent, setter) == spaces.Discrete(4)
    assert node.syncs == 1
    assert si.logged(caplog, logging.INFO) == [f"[Stepgate] Received {kind} (message_id=7-0)."]


async def test_space_objects_pass_unchanged_and_empty_mappings_reach_from_json(node, monkeypatch):
    built = spaces.Box(0, 1, (9,))
    await node._handle_set_action_space_request({"action_space": built}, si.message())
    assert node.context.agent.action_space is built
    seen = []
    monkeypatch.setattr(spaces, "from_json", lambda value: seen.append(value) or built)
    await node._handle_set_sensor_space_request({"sensor_space": {}}, si.message())
    assert seen == [{}] and node.context.agent.sim_sensor_space is built


async def test_sensors_are_converted_in_order_into_a_new_list(node, caplog):
    caplog.set_level(logging.INFO, logger=si.LOGGER)
    previous = node.context.orchestration.sensors
    kept = SensorSchema("lidar")
    reply = await node._handle_set_sensors_request(
        {"sensors": ({"name": "camera", "space": {"type": "Box"}}, kept, "raw")}, si.message(message_id="3-0"))
    sensors = node.context.orchestration.sensors
    assert reply["type"] == "set_sensors_response"
    assert sensors is not previous and previous == []
    assert sensors[0] == SensorSchema("camera", {"type": "Box"}) and sensors[1] is kept and sensors[2] == "raw"
    await node._handle_set_sensors_request({"sensors": []}, si.message(message_id="4-0"))
    assert node.context.orchestration.sensors == [] and node.syncs == 2
    assert si.logged(caplog, logging.INFO) == [
        "[Stepgate] Received set_sensors (message_id=3-0, sensor_count=3).",
        "[Stepgate] Received set_sensors (message_id=4-0, sensor_count=0).",
    ]


async def test_malformed_sensor_keeps_the_previous_list(node):
    previous = node.context.orchestration.sensors = [SensorSchema("old")]
    msg = si.message({"type": "set_sensors", "sensors": [{"name": "a"}, {"name": "b"}, {"space": "no name"}]})
    reply = await node.process_message(msg)
    assert reply["type"] == "error" and "Invalid sensor schema" in reply["error"]
    assert node.context.orchestration.sensors is previous and node.syncs == 0


async def test_failing_sync_keeps_the_stored_value(node):
    async def failing_sync():
        raise RuntimeError("sync broke")

    node._sync_shared_observation_schema_bundle = failing_sync
    reply = await node.process_message(si.message({"type": "set_action_space", "action_space": {"type": "Discrete",
                                                                                                "n": 2}}))
    assert reply["type"] == "error" and reply["error"] == "sync broke" and reply["fatal"] is False
    assert node.context.agent.action_space == spaces.Discrete(2)
