"""The observation schema bundle: its build from the agent's spaces, sensors,
enriched space and teacher; the sync that locks the schema and pushes the
bundle into every component."""
import itertools
import logging

import pytest

import stepgate_standins as si
from orvia_core import spaces
from orvia_core.orchestration.sensors.sensor import SensorSchema
from orvia_core.utils import space_utils

BUNDLE_KEYS = ["sim_sensor_space", "action_space", "filter_keys", "brisklet_sensor_space",
               "filtered_brisklet_sensor_space", "action_mask_space", "no_action_mask", "observation_space",
               "curriculum"]
PUSH = ("set_observation_schema_bundle",)


def sim_space(**extra):
    return spaces.Dict(x=spaces.Box(0, 1, (1,)), y=spaces.Box(0, 1, (2,)), **extra)


def context(teacher=None, sensors=("x",), perceptors=(), **kwargs):
    agent = si.Agent(teacher=teacher)
    agent.sim_sensor_space = sim_space()
    orchestration = si.Orchestration(sensors=[SensorSchema(n) for n in sensors], perceptors=list(perceptors))
    return si.make_context(agent, orchestration, **kwargs)


@pytest.fixture
def info_log(caplog):
    caplog.set_level(logging.INFO, logger=si.LOGGER)
    return caplog


async def test_bundle_holds_nine_keys_in_order(make_node, info_log):
    teacher = si.Teacher(keys=["y", "x"], curriculum={"easy": 0.5})
    ctx = context(teacher)
    ctx.agent.action_space = spaces.Discrete(3)
    node = await make_node(context=ctx, ready=False)
    await node._sync_shared_observation_schema_bundle()
    bundle = node._shared_observation_schema_bundle
    assert list(bundle) == BUNDLE_KEYS
    assert bundle["sim_sensor_space"] is ctx.agent.sim_sensor_space
    assert bundle["action_space"] is ctx.agent.action_space
    assert bundle["filter_keys"] == ["y", "x"]
    assert list(bundle["brisklet_sensor_space"].spaces) == ["x", "y"]
    assert list(bundle["filtered_brisklet_sensor_space"].spaces) == ["y", "x"]
    assert bundle["action_mask_space"] == spaces.Box(0, 1, (3,)) and bundle["no_action_mask"] == [1, 1, 1]
    observation = bundle["observation_space"]
    assert isinstance(observation, spaces.Dict) and list(observation.spaces) == ["observation", "action_mask"]
    assert observation["observation"].shape == (3,) and observation["action_mask"].shape == (3,)
    assert bundle["curriculum"] == {"easy": 0.5}
    assert teacher.calls == ["filtered_sensor_space", "compute_scenario_advancement"]
    # Complete, with an action space: locked at once.
    assert node._schema_ready.is_set() and node._locked_observation_flat_shape == (3,)
    assert node._locked_curriculum == {"easy": 0.5} and node._schema_sync_attempts == 1
    assert si.logged(info_log, logging.INFO) == [
        "[Stepgate] Built shared schema bundle: sensor_count=1 filter_keys=['y', 'x'] action_space_present=True",
        "[Stepgate] Training observation space locked: shape=(3,)",
        "[Stepgate] Schema sync #1 applying bundle to 0 processor(s).",
    ]


@pytest.mark.parametrize("teacher,debug_line", [
    (None, None),
    (si.Teacher(), None),
    (si.Teacher(keys=None), None),
    (si.Teacher(keys=[]), None),
    (si.Teacher(keys=RuntimeError("no keys"), curriculum={"easy": 1.0}),
     "[Stepgate] Failed to compute filtered_sensor_space from local agent: no keys"),
])
async def test_no_declared_keys_means_every_key(make_node, debug_log, teacher, debug_line):
    node = await make_node(context=context(teacher), ready=False)
    bundle = await node._rebuild_shared_observation_schema_bundle()
    assert bundle["filter_keys"] == ["x", "y"]
    assert list(bundle["filtered_brisklet_sensor_space"].spaces) == ["x", "y"]
    assert bundle["curriculum"] == {}  # a failing key read leaves the curriculum unread
    debug = [m for m in si.logged(debug_log, logging.DEBUG) if "local agent" in m]
    assert debug == ([debug_line] if debug_line else [])


async def test_unknown_keys_give_an_empty_space_and_the_error_line(make_node, caplog):
    # Names of mixed types sort by their text form.
    node = await make_node(context=context(si.Teacher(keys=["zz", 7, "a-missing"])), ready=False)
    await node._sync_shared_observation_schema_bundle()
    bundle = node._shared_observation_schema_bundle
    assert bundle["filtered_brisklet_sensor_space"].spaces == {}
    assert si.logged(caplog, logging.ERROR) == [
        "[Stepgate] Agent 'pilot' training observation space is empty: none of the teacher's "
        "filtered_sensor_space() keys exist in the sim/perceptor sensor space. Perceptor-produced keys require the "
        "perceptor to be declared in the agent's orchestration. filter_keys=[7, 'a-missing', 'zz'] "
        "available_keys=['x', 'y']"]


async def test_perceptor_outputs_enrich_the_space(make_node):
    perceptor = si.Perceptor("depth", outputs={"depth": spaces.Box(0, 1, (4,))})
    node = await make_node(context=context(perceptors=[perceptor]), ready=False)
    bundle = await node._rebuild_shared_observation_schema_bundle()
    assert list(bundle["brisklet_sensor_space"].spaces) == ["x", "y", "depth"]
    assert bundle["observation_space"]["observation"].shape == (7,)


@pytest.fixture
def enrichment_calls(monkeypatch):
    calls = []
    original = space_utils.get_orvia_space_info

    async def record(*args):
        calls.append(args)
        return await original(*args)

    monkeypatch.setattr(space_utils, "get_orvia_space_info", record)
    return calls


async def test_discovered_space_skips_the_enrichment(make_node, enrichment_calls):
    node = await make_node(context=context(), ready=False)
    discovered = spaces.Dict(z=spaces.Box(0, 1, (5,)))
    node._discovered_brisklet_sensor_space = discovered
    bundle = await node._rebuild_shared_observation_schema_bundle()
    assert enrichment_calls == []
    assert bundle["brisklet_sensor_space"] is discovered and bundle["filter_keys"] == ["z"]


async def test_external_perceptors_without_a_discovered_space(make_node, enrichment_calls):
    ctx = context(perceptors=[si.Perceptor("depth")], perceptors_handled_externally=True)
    node = await make_node(context=ctx, ready=False)
    await node._sync_shared_observation_schema_bundle()
    ((sim, sensors, perceptors, extra),) = enrichment_calls
    assert sim is ctx.agent.sim_sensor_space and sensors is ctx.orchestration.sensors
    assert perceptors == [] and extra == []
    assert node._shared_observation_schema_bundle is not None and not node._schema_ready.is_set()


@pytest.mark.parametrize("action_space,mask", [(None, False), (spaces.Box(-1, 1, (2,)), False),
                                               (spaces.Discrete(2), True)])
async def test_action_space_and_mask(make_node, action_space, mask):
    ctx = context()
    ctx.agent.action_space = action_space
    node = await make_node(context=ctx, ready=False)
    await node._sync_shared_observation_schema_bundle()
    bundle = node._shared_observation_schema_bundle
    assert bundle["action_space"] is action_space
    assert list(bundle["observation_space"].spaces) == ["observation"] + (["action_mask"] if mask else [])
    assert (bundle["action_mask_space"] is not None) == mask
    assert bundle["no_action_mask"] == ([1, 1] if mask else None)
    assert node._schema_ready.is_set() == (action_space is not None)


@pytest.mark.parametrize("missing", ["sensors", "sim_space"])
async def test_missing_inputs_skip_the_sync_and_drop_an_unlocked_bundle(make_node, info_log, missing):
    ctx = context()
    ctx.agent.action_space = None
    node = await make_node(context=ctx, ready=False)
    await node._sync_shared_observation_schema_bundle()
    assert node._shared_observation_schema_bundle is not None
    if missing == "sensors":
        ctx.orchestration.sensors = None
    else:
        ctx.agent.sim_sensor_space = None
    info_log.clear()
    await node._sync_shared_observation_schema_bundle()
    assert node._shared_observation_schema_bundle is None
    present, count = ("True", 0) if missing == "sensors" else ("False", 1)
    assert si.logged(info_log, logging.INFO) == [
        f"[Stepgate] Shared schema bundle unavailable: sim_sensor_space_present={present} sensor_count={count}",
        "[Stepgate] Schema sync #2 skipped because bundle is unavailable.",
    ]


async def test_locked_bundle_survives_a_rebuild_without_inputs(make_node):
    cls = si.component_class(optional=PUSH)
    ctx = context()
    node = await make_node(cls, context=ctx, ready=False)
    await node._sync_shared_observation_schema_bundle()
    locked = node._shared_observation_schema_bundle
    assert node._schema_ready.is_set()
    ctx.orchestration.sensors = []
    await node._sync_shared_observation_schema_bundle()
    assert node._shared_observation_schema_bundle is locked
    component = await node._get_or_create_agent_processor("late")
    assert component.bundle is locked  # created later, still built with the locked schema


async def test_shape_rule_after_the_lock(make_node, caplog):
    cls = si.component_class(optional=PUSH)
    ctx = context()
    node = await make_node(cls, context=ctx, ready=False)
    await node._sync_shared_observation_schema_bundle()
    component = await node._get_or_create_agent_processor("u1")
    locked = node._shared_observation_schema_bundle

    ctx.agent.sim_sensor_space = sim_space(late=spaces.Box(0, 1, (4,)))  # a larger space
    node._received_perceptor_names = {"b", 2}
    await node._sync_shared_observation_schema_bundle()
    assert node._shared_observation_schema_bundle is locked
    assert si.logged(caplog, logging.ERROR) == [
        "[Stepgate] Rebuilt training observation shape (7,) does not match the locked shape (3,) \u2014 rejecting "
        "this schema rebuild; the run continues on the locked space. If the rebuild is LARGER, the schema most "
        "likely locked before a perceptor's augmented sensor_space_info_response landed (see _schema_is_complete) "
        "and every perceptor output is being dropped from the policy observation for the rest of the run \u2014 "
        "that is a bug, not a reconnect. received_perceptors=[2, 'b'] filter_keys=['x', 'y', 'late']"]

    ctx.agent.sim_sensor_space = spaces.Dict(a=spaces.Box(0, 1, (3,)))  # another space of the same shape
    await node._sync_shared_observation_schema_bundle()
    rebuilt = node._shared_observation_schema_bundle
    assert rebuilt is not locked and rebuilt["filter_keys"] == ["a"]
    assert node._locked_training_observation_space is locked["filtered_brisklet_sensor_space"]
    pushes = [c[2][0] for c in cls.calls if c[1] == "set_observation_schema_bundle"]
    assert pushes == [locked, rebuilt] and component.number == 0


@pytest.mark.parametrize("action_space,external,fails", [
    (spaces.Box(-1, 1, (2,)), False, True),
    (None, False, False),
    (spaces.Box(-1, 1, (2,)), True, False),  # perceptors still awaited: not complete
])
async def test_failing_rebuild(make_node, monkeypatch, action_space, external, fails):
    ctx = context(perceptors=[si.Perceptor("p")], perceptors_handled_externally=external)
    ctx.agent.action_space = action_space

    def broken(space, keys):
        raise RuntimeError("filter broke")

    monkeypatch.setattr(space_utils, "filter_space", broken)
    node = await make_node(context=ctx, ready=False)
    with pytest.raises(RuntimeError, match="filter broke"):
        await node._sync_shared_observation_schema_bundle()
    assert node._schema_error == ("filter broke" if fails else None)
    assert node._schema_settled.is_set() == fails and not node._schema_ready.is_set()


async def test_push_reaches_every_component_that_offers_it(make_node, info_log):
    log = []
    node = await make_node(si.component_class(optional=PUSH, log=log), context=context(), ready=False)
    await node._get_or_create_agent_processor("u1")
    node.agent_processor_component_cls = si.component_class(log=log)
    await node._get_or_create_agent_processor("u2")
    node.agent_processor_component_cls = si.component_class(optional=PUSH, log=log)
    await node._get_or_create_agent_processor("__schema_probe__")
    info_log.clear()
    await node._sync_shared_observation_schema_bundle()
    bundle = node._shared_observation_schema_bundle
    assert [(c[0], c[2]) for c in log if c[1] == "set_observation_schema_bundle"] == [(0, (bundle,)), (0, (bundle,))]
    assert "[Stepgate] Schema sync #1 applying bundle to 3 processor(s)." in si.logged(info_log)


ORDERS = list(itertools.permutations(["set_action_space", "set_sensor_space", "set_sensors"]))


@pytest.mark.parametrize("order", ORDERS, ids=["-".join(o) for o in ORDERS])
async def test_pushes_in_any_order_lock_once_when_the_last_arrives(make_node, info_log, order):
    agent = si.Agent()
    agent.action_space = agent.sim_sensor_space = None
    node = await make_node(si.component_class(optional=PUSH), context=si.make_context(agent), ready=False)
    await node.init()
    data = {
        "set_action_space": {"action_space": {"type": "Discrete", "n": 2}},
        "set_sensor_space": {"sensor_space": sim_space().to_json()},
        "set_sensors": {"sensors": [{"name": "x"}]},
    }
    for i, kind in enumerate(order):
        reply = await node.process_message(si.message(dict(type=kind, **data[kind])))
        assert reply["type"] == f"{kind}_response"
        assert node._schema_ready.is_set() == (i == 2)
    locked = [m for m in si.logged(info_log) if "locked" in m]
    assert locked == ["[Stepgate] Training observation space locked: shape=(3,)"]
    assert node._schema_sync_attempts == 3
    # A further push re-syncs without a second lock.
    await node.process_message(si.message(dict(type="set_sensors", **data["set_sensors"])))
    assert [m for m in si.logged(info_log) if "locked" in m] == locked


async def test_components_added_during_the_pushes_are_left_out(make_node):
    pushed = []

    class Growing(si.component_class()):
        async def set_observation_schema_bundle(self, bundle):
            pushed.append(self.number)
            if self.number == 0:
                await node._get_or_create_agent_processor("joined-meanwhile")

    node = await make_node(Growing, context=context(), ready=False)
    await node._get_or_create_agent_processor("u1")
    await node._get_or_create_agent_processor("u2")
    await node._sync_shared_observation_schema_bundle()
    assert pushed == [0, 1] and list(node.agent_processors) == ["u1", "u2", "joined-meanwhile"]
    assert node.agent_processors["joined-meanwhile"].bundle is node._shared_observation_schema_bundle


async def test_a_sync_for_a_switched_agent_stores_nothing(make_node, monkeypatch):
    node = await make_node(si.component_class(optional=PUSH), context=context(), ready=False)
    await node._get_or_create_agent_processor("u1")
    original = space_utils.get_orvia_space_info

    async def switching(*args):
        node._agent_generation = 1  # the node moves to another agent meanwhile
        return await original(*args)

    monkeypatch.setattr(space_utils, "get_orvia_space_info", switching)
    await node._sync_shared_observation_schema_bundle()
    assert node._shared_observation_schema_bundle is None and not node._schema_ready.is_set()
    assert [c for c in node.agent_processor_component_cls.calls if c[1] == "set_observation_schema_bundle"] == []
