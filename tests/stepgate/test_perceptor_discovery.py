"""Perceptor nodes' replies merged into the discovered sensor space, and the
hand-over of a whole space."""
import logging

import pytest

import stepgate_standins as si
from orvia_core import spaces
from orvia_core.orchestration.sensors.sensor import SensorSchema


def box(n):
    return spaces.Box(0, 1, (n,))


def reply(result=None, names=None, error=None, as_json=True):
    data = {"type": "sensor_space_info_response"}
    if result is not None:
        space = spaces.Dict(result)
        data["result"] = space.to_json() if as_json else space
    if names is not None:
        data["perceptor_names"] = names
    if error is not None:
        data["error"] = error
    return data


async def external_node(make_node, perceptors=("p1", "p2")):
    """A node whose perceptors run on their own nodes; its sync is recorded."""
    orchestration = si.Orchestration(perceptors=[si.Perceptor(p) for p in perceptors])
    node = await make_node(context=si.make_context(orchestration=orchestration, perceptors_handled_externally=True),
                           ready=False)
    await node.init()
    syncs = []

    async def sync():
        syncs.append((node._discovered_brisklet_sensor_space, set(node._received_perceptor_names),
                      node._schema_is_complete()))

    node._sync_shared_observation_schema_bundle = sync
    return node, syncs


def keys(space):
    return {k: v.shape for k, v in space.spaces.items()}


async def test_replies_merge_by_key_and_complete_the_schema(make_node, caplog):
    caplog.set_level(logging.INFO, logger=si.LOGGER)
    node, syncs = await external_node(make_node)
    assert await node.process_message(si.message(reply({"x": box(1), "depth": box(4)}, ["p1"]))) is None
    second = reply({"x": box(2), "seg": box(8)}, ["p2", "", None], as_json=False)  # a space object as result
    assert await node.process_message(si.message(second)) is None
    space = node._discovered_brisklet_sensor_space
    # The later reply wins for x, which keeps its first place; new keys follow.
    assert keys(space) == {"x": (2,), "depth": (4,), "seg": (8,)}
    assert list(space.spaces) == ["x", "depth", "seg"]
    assert node._received_perceptor_names == {"p1", "p2"}
    assert [complete for _, _, complete in syncs] == [False, True]
    assert node._discovered_space_is_final is False
    assert si.logged(caplog, logging.INFO) == ["[Stepgate] Received discovered brisklet sensor space."] * 2


async def test_reply_without_names_merges_but_does_not_advance(make_node):
    node, syncs = await external_node(make_node, perceptors=("p1",))
    await node.process_message(si.message(reply({"x": box(1)})))
    assert keys(node._discovered_brisklet_sensor_space) == {"x": (1,)}
    assert node._received_perceptor_names == set() and syncs[0][2] is False


@pytest.mark.parametrize("data", [
    {"type": "sensor_space_info_response"},
    {"type": "sensor_space_info_response", "result": None, "perceptor_names": ["p1"]},
])
async def test_reply_without_result_is_ignored(make_node, caplog, data):
    caplog.set_level(logging.DEBUG, logger=si.LOGGER)
    node, syncs = await external_node(make_node)
    caplog.clear()
    assert await node.process_message(si.message(data)) is None
    assert syncs == [] and node._discovered_brisklet_sensor_space is None
    assert node._received_perceptor_names == set()
    assert [m for m in si.logged(caplog) if "discovered" in m] == []


async def test_error_reply_fails_the_schema_and_merges_nothing(make_node, caplog):
    node, syncs = await external_node(make_node)
    await node.process_message(si.message(reply({"x": box(1)}, ["p1"], error="perceptor p1 crashed")))
    assert node._schema_error == "perceptor p1 crashed" and node._schema_settled.is_set()
    assert not node._schema_ready.is_set()
    assert node._discovered_brisklet_sensor_space is None and syncs == []
    assert si.logged(caplog, logging.ERROR) == ["[Stepgate] Training observation schema failed: perceptor p1 crashed"]


@pytest.mark.parametrize("error", ["", None, 0])
async def test_falsy_error_is_no_error(make_node, error):
    node, syncs = await external_node(make_node)
    await node.process_message(si.message(reply({"x": box(1)}, ["p1"]) | {"error": error}))
    assert node._schema_error is None and len(syncs) == 1


@pytest.mark.parametrize("data,merged", [
    ({"result": {"type": "Nope"}, "perceptor_names": ["p1"]}, None),
    ({"result": "not a space", "perceptor_names": ["p1"]}, None),
    ({"result": spaces.Dict(x=box(1)).to_json(), "perceptor_names": 5}, {"x": (1,)}),
])
async def test_unreadable_reply_is_warned_and_not_synced(make_node, caplog, data, merged):
    node, syncs = await external_node(make_node)
    data = {"type": "sensor_space_info_response", **data}
    assert await node.process_message(si.message(data)) is None
    (warning,) = si.logged(caplog, logging.WARNING)
    assert warning.startswith("[Stepgate] Failed to parse discovered sensor space: ")
    assert syncs == [] and node._received_perceptor_names == set()
    space = node._discovered_brisklet_sensor_space
    assert (None if space is None else keys(space)) == merged


async def test_hand_over_replaces_the_merge_and_stays_final(make_node):
    node, syncs = await external_node(make_node)
    await node.process_message(si.message(reply({"x": box(1)}, ["p1"])))
    whole = spaces.Dict(x=box(1), y=box(2))
    assert await node.set_discovered_brisklet_sensor_space(whole) is None
    assert node._discovered_brisklet_sensor_space is whole and node._discovered_space_is_final is True
    assert syncs[-1] == (whole, {"p1"}, True)
    # A later reply merges into the handed-over space; the flag stays.
    await node.process_message(si.message(reply({"z": box(3)}, ["p2"])))
    assert keys(node._discovered_brisklet_sensor_space) == {"x": (1,), "y": (2,), "z": (3,)}
    assert node._discovered_space_is_final is True and len(syncs) == 3


async def test_sync_failure_reaches_the_dispatch_with_the_merge_kept(make_node):
    node, _ = await external_node(make_node)

    async def failing():
        raise RuntimeError("rebuild broke")

    node._sync_shared_observation_schema_bundle = failing
    msg = si.message(reply({"x": box(1)}, ["p1"]))
    answer = await node.process_message(msg)
    assert answer["type"] == "error" and answer["error"] == "rebuild broke"
    assert keys(node._discovered_brisklet_sensor_space) == {"x": (1,)}
    assert node._received_perceptor_names == {"p1"}
    with pytest.raises(RuntimeError, match="rebuild broke"):
        await node.set_discovered_brisklet_sensor_space(spaces.Dict(y=box(1)))


async def test_the_last_declared_perceptor_locks_the_schema(make_node):
    """With the real sync: the schema waits for every declared perceptor, then
    locks on the merged space; steps are refused until then."""
    agent = si.Agent()
    agent.sim_sensor_space = spaces.Dict(x=box(1))
    orchestration = si.Orchestration(sensors=[SensorSchema("x")],
                                     perceptors=[si.Perceptor("p1"), si.Perceptor("p2")])
    node = await make_node(context=si.make_context(agent, orchestration, perceptors_handled_externally=True),
                           ready=False)
    await node.init()
    await node.process_message(si.message(reply({"x": box(1), "depth": box(4)}, ["p1"])))
    assert node._shared_observation_schema_bundle is not None and not node._schema_ready.is_set()
    refused = await node.process_message(si.message(si.step_data()))
    assert refused["error"] == "Step received before training observation schema was ready"
    await node.process_message(si.message(reply({"seg": box(8)}, ["p2"])))
    assert node._schema_ready.is_set() and node._locked_observation_flat_shape == (13,)
    assert list(node._locked_training_observation_space.spaces) == ["x", "depth", "seg"]
    # A perceptor's failure after the lock is recorded but the schema stays locked.
    await node.process_message(si.message(reply(error="p2 restarted")))
    assert node._schema_ready.is_set() and node._schema_error == "p2 restarted"
