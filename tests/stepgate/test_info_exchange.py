"""The training observation space info reply (published once the schema has
settled), its missing-keys diagnostic, and the episode manager's broadcast."""
import asyncio
import gc
import logging
import os
import subprocess
import sys
import weakref

import pytest

import stepgate_standins as si
from orvia_core import spaces
from orvia_core.networking.remote_agent.v2 import stepgate
from orvia_core.orchestration.sensors.sensor import SensorSchema


class Group:
    def __init__(self, first):
        self.first = si.Agent(first)

    def get_first_agent(self):
        return self.first


async def info_node(make_node, **context_kwargs):
    node = await make_node(context=si.make_context(**context_kwargs), ready=False)
    await node.init()
    published = []

    async def publish(reply, correlation_id=None, unique_id=None):
        published.append((reply, correlation_id, unique_id))

    node.publish_message = publish
    return node, published


async def ask(node, request_id="r1", **kwargs):
    data = {"type": "training_observation_space_info"}
    if request_id is not None:
        data["request_id"] = request_id
    msg = si.message(data, **kwargs)
    assert await node.process_message(msg) is None  # no direct reply
    return msg


async def settle(node):
    """Lets every pending reply task finish."""
    for _ in range(100):
        if not node._background_tasks:
            return
        await asyncio.sleep(0)
    await asyncio.wait_for(asyncio.gather(*node._background_tasks, return_exceptions=True), 5)


def expected_reply(msg, request_id, result, error):
    return {"type": "training_observation_space_info_response", "request_id": request_id,
            "message_id": msg.message_id, "correlation_id": msg.correlation_id, "result": result, "error": error}


async def test_request_after_the_lock_is_answered_from_a_task(make_node):
    node, published = await info_node(make_node)
    bundle = si.locked_bundle()
    node._lock_schema(bundle)
    msg = await ask(node, correlation_id="c-1", unique_id="sim-4")
    assert published == [] and len(node._background_tasks) == 1
    await settle(node)
    ((reply, correlation_id, unique_id),) = published
    assert (correlation_id, unique_id) == ("c-1", "sim-4")
    assert reply == expected_reply(msg, "r1", {
        "observation_space": bundle["filtered_brisklet_sensor_space"].to_json(),
        "action_space": bundle["action_space"].to_json(),
        "curriculum": {"easy": 0.5}}, None)
    assert list(reply) == list(expected_reply(msg, 0, 0, 0)) and list(reply["result"]) == [
        "observation_space", "action_space", "curriculum"]
    assert reply["result"]["curriculum"] is node._locked_curriculum
    assert node._background_tasks == set()


async def test_requests_before_the_settle_wait_for_it(make_node):
    node, published = await info_node(make_node)
    first = await ask(node, "r1", correlation_id="c-1", unique_id=None)
    second = await ask(node, None, correlation_id="c-2")
    await asyncio.sleep(0.01)
    assert published == [] and len(node._background_tasks) == 2
    node._lock_schema({"filtered_brisklet_sensor_space": None, "action_space": None, "curriculum": None})
    await settle(node)
    result = {"observation_space": None, "action_space": None, "curriculum": {}}
    assert sorted(published, key=lambda p: p[1]) == [
        (expected_reply(first, "r1", result, None), "c-1", None),
        (expected_reply(second, None, result, None), "c-2", "u1")]


async def test_failed_schema_answers_with_the_first_error(make_node):
    node, published = await info_node(make_node)
    msg = await ask(node)
    node._fail_schema(ValueError("perceptor p1 crashed"))
    node._fail_schema("second failure")
    await settle(node)
    assert published == [(expected_reply(msg, "r1", None, "perceptor p1 crashed"), msg.correlation_id, "u1")]


async def test_a_switch_between_settle_and_wake_makes_the_task_wait_again(make_node):
    node, published = await info_node(make_node)
    msg = await ask(node)
    await asyncio.sleep(0)
    node._fail_schema("old agent's failure")  # wakes the task ...
    node._reset_per_agent_state()  # ... but the switch clears the schema before it runs
    await asyncio.sleep(0.01)
    assert published == [] and len(node._background_tasks) == 1
    node._lock_schema(si.locked_bundle())
    await settle(node)
    ((reply, _, _),) = published
    assert reply["error"] is None and reply["result"]["curriculum"] == {"easy": 0.5}
    assert reply["message_id"] == msg.message_id


async def test_waiting_replies_are_bounded(make_node, caplog):
    node, published = await info_node(make_node)
    for i in range(64):
        await ask(node, f"r{i}")
    msg = si.message({"type": "training_observation_space_info", "request_id": "r64"}, message_id="9-0")
    refused = await node.process_message(msg)
    assert refused == {"type": "error", "message_id": "9-0",
                       "error": "Too many training observation space info requests waiting"}
    assert len(node._background_tasks) == 64
    assert si.logged(caplog, logging.ERROR) == [
        "[Stepgate] Refusing training_observation_space_info id=9-0: 64 info replies are already waiting for the "
        "schema"]
    node._lock_schema(si.locked_bundle())
    # Once the schema has settled no reply waits for it: a request is taken
    # even before the woken replies have gone out.
    await ask(node, "after-lock")
    await settle(node)
    assert len(published) == 65 and node._background_tasks == set() and node._info_replies_waiting == set()
    assert published[-1][0]["request_id"] == "after-lock"
    # The next agent's schema is unsettled again: its own 64 may wait.
    node._reset_per_agent_state()
    for i in range(64):
        await ask(node, f"next-{i}")
    assert (await node.process_message(msg))["type"] == "error"


async def test_a_burst_after_the_lock_is_answered_in_full(make_node):
    node, published = await info_node(make_node)
    node._lock_schema(si.locked_bundle())
    messages = [si.message({"type": "training_observation_space_info", "request_id": f"r{i}"}) for i in range(100)]
    direct = await asyncio.gather(*(node.process_message(m) for m in messages))
    assert direct == [None] * 100  # none refused
    await settle(node)
    assert sorted(reply["request_id"] for reply, _, _ in published) == sorted(f"r{i}" for i in range(100))
    assert all(reply["type"] == "training_observation_space_info_response" for reply, _, _ in published)


async def test_replies_woken_after_a_switch_wait_again_and_count(make_node):
    """A reply made while the schema was settled that finds it cleared by an
    agent switch waits for the next agent's schema, and counts as waiting."""
    node, published = await info_node(make_node)
    node._lock_schema(si.locked_bundle())
    await ask(node)
    node._reset_per_agent_state()  # before the reply task has run
    await asyncio.sleep(0.01)
    (task,) = node._background_tasks
    assert node._info_replies_waiting == {task} and published == []
    node._lock_schema(si.locked_bundle())
    await settle(node)
    assert len(published) == 1 and node._info_replies_waiting == set()


class FailingGroup:
    def get_first_agent(self):
        raise LookupError("group without agents")


@pytest.mark.parametrize("where", ["publish", "diagnostic"])
async def test_a_failing_reply_task_is_logged_with_its_traceback(make_node, caplog, where):
    node, published = await info_node(make_node)
    if where == "publish":
        async def publish(*args, **kwargs):
            raise ConnectionError("stream down")

        node.publish_message = publish
        text = "stream down"
    else:
        node.context.orchestration.agent_groups = [FailingGroup()]
        text = "group without agents"
    node._lock_schema(si.locked_bundle())
    node._shared_observation_schema_bundle = {"brisklet_sensor_space": spaces.Dict(x=spaces.Box(0, 1, (1,))),
                                              "filter_keys": ["x"]}
    unhandled = []
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: unhandled.append(context))
    await ask(node, message_id="7-0")
    await settle(node)
    assert published == [] and node._background_tasks == set()
    (record,) = [r for r in caplog.records if r.name == si.LOGGER and r.levelno == logging.ERROR]
    assert record.getMessage() == f"[Stepgate] Training observation space info reply for id=7-0 failed: {text}"
    assert record.exc_info and record.exc_info[1].__traceback__ is not None
    gc.collect()
    await asyncio.sleep(0)
    assert unhandled == []  # no "Task exception was never retrieved"


async def test_a_dropped_node_with_waiting_replies_is_collected():
    """Pending reply tasks hold their node only in ways the collector sees."""
    node = stepgate.Stepgate(si.make_context(), si.component_class())
    await node.init()
    for i in range(3):
        await ask(node, f"r{i}")
    await asyncio.sleep(0.01)
    assert len(node._info_replies_waiting) == 3
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)  # "destroyed but pending"
    ref = weakref.ref(node)
    del node
    gc.collect()
    assert ref() is None


def diagnostic_node(node, available, filter_keys, groups=()):
    node.context.orchestration.agent_groups = [Group(g) for g in groups]
    node._shared_observation_schema_bundle = {
        "brisklet_sensor_space": spaces.Dict({k: spaces.Box(0, 1, (1,)) for k in available}),
        "filter_keys": filter_keys}
    return node._missing_filter_keys_error()


PREFIX = "Agent 'pilot' filtered_sensor_space() declares key(s) that no sensor or perceptor provides: "


@pytest.mark.parametrize("available,filter_keys,groups,expected", [
    (["x", "y"], ["x", "y"], (), None),
    (["x"], ["x", "copilot"], ["copilot"], None),  # a group's first agent counts as available
    (["camera", "camera_depth", "x"], ["camera_depth_left", "x"], (),
     "'camera_depth_left' (did you mean 'camera_depth'?). Available keys: ['camera', 'camera_depth', 'x']"),
    (["lidar", "x"], ["lidr"], (), "'lidr' (did you mean 'lidar'?). Available keys: ['lidar', 'x']"),
    (["depth"], ["dep"], (), "'dep' (did you mean 'depth'?). Available keys: ['depth']"),  # the key inside a name
    (["y", "x"], ["qqq", "zzz", "qqq"], ["lead"],
     "'qqq', 'zzz', 'qqq'. Available keys: ['lead', 'x', 'y']"),
    # keys that are no text are matched and shown as their text forms
    (["x"], ["x", 7], (), "'7'. Available keys: ['x']"),
    (["x", "a7"], [7, ("x",)], (), "'7' (did you mean 'a7'?), '('x',)' (did you mean 'x'?). Available keys: "
                                   "['a7', 'x']"),
    (["x", "7"], ["x", 7, ["x"]], (), "'7' (did you mean '7'?), '['x']' (did you mean 'x'?). Available keys: "
                                      "['7', 'x']"),
])
async def test_missing_keys_diagnostic(make_node, available, filter_keys, groups, expected):
    node = await make_node(ready=False)
    assert diagnostic_node(node, available, filter_keys, groups) == (expected and PREFIX + expected)


@pytest.mark.parametrize("setup", ["final", "no bundle", "empty bundle", "no groups attribute"])
async def test_diagnostic_off_cases(make_node, setup):
    node = await make_node(ready=False)
    if setup == "final":
        node._discovered_space_is_final = True
        assert diagnostic_node(node, ["x"], ["nowhere"]) is None
    elif setup == "no groups attribute":
        del node.context.orchestration.agent_groups
        node._shared_observation_schema_bundle = {"brisklet_sensor_space": spaces.Dict(x=spaces.Box(0, 1, (1,))),
                                                  "filter_keys": ["x"]}
        assert node._missing_filter_keys_error() is None
    else:
        node._shared_observation_schema_bundle = None if setup == "no bundle" else {}
        assert node._missing_filter_keys_error() is None


async def test_diagnostic_reaches_the_info_reply(make_node):
    node, published = await info_node(make_node)
    node._lock_schema(si.locked_bundle())
    node._shared_observation_schema_bundle = {"brisklet_sensor_space": spaces.Dict(x=spaces.Box(0, 1, (1,))),
                                              "filter_keys": ["x", "zzz"]}
    await ask(node)
    await settle(node)
    assert published[0][0]["error"] == PREFIX + "'zzz'. Available keys: ['x']"


# Two nodes in two threads ask for the diagnostic's first hint at once.  The
# first thread's import of the close-match helper pauses (letting the
# interpreter lock go, as any import may) until the second thread has set out
# for the same helper.  A stall shows every thread's stack (the watchdog).
FIRST_HINTS = r"""
import faulthandler, importlib.machinery, sys, threading, time
faulthandler.dump_traceback_later(60, exit=True)
import stepgate_standins as si
from orvia_core import spaces
from orvia_core.networking.remote_agent.v2 import stepgate

def node():
    n = stepgate.Stepgate(si.make_context(), si.component_class())
    n._shared_observation_schema_bundle = {"brisklet_sensor_space": spaces.Dict(lidar=spaces.Box(0, 1, (1,))),
                                           "filter_keys": ["lidr"]}
    return n

nodes = [node(), node()]
importing, second_set_out = threading.Event(), threading.Event()

class PausedImport:
    def find_spec(self, name, path=None, target=None):
        if name != "difflib":
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        self.loader, spec.loader = spec.loader, self
        return spec

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        importing.set()
        second_set_out.wait()
        time.sleep(0.5)  # the second thread runs on meanwhile
        self.loader.exec_module(module)

sys.modules.pop("difflib", None)
sys.meta_path.insert(0, PausedImport())
hints = []

def second():
    importing.wait()
    second_set_out.set()
    hints.append(nodes[1]._missing_filter_keys_error())

threads = [threading.Thread(target=lambda: hints.append(nodes[0]._missing_filter_keys_error())),
           threading.Thread(target=second)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(len(hints), all("'lidr' (did you mean 'lidar'?)" in h for h in hints))
"""


def test_first_hints_from_two_threads_at_once_both_come():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.path.dirname(__file__),
                                                                     os.environ.get("PYTHONPATH")])))
    proc = subprocess.Popen([sys.executable, "-c", FIRST_HINTS], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=100)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"the child did not end:\n{out}{err}")
    assert (proc.returncode, out.split()) == (0, ["2", "True"]), err


async def test_a_teacher_key_that_is_no_text_still_gets_the_reply(make_node):
    """The real sync locks on the keys that exist; the reply names the other."""
    agent = si.Agent(teacher=si.Teacher(keys=["x", 7]))
    orchestration = si.Orchestration(sensors=[SensorSchema("x")])
    node, published = await info_node(make_node, agent=agent, orchestration=orchestration)
    msg = await ask(node)
    await node._sync_shared_observation_schema_bundle()
    assert node._schema_ready.is_set()
    await settle(node)
    ((reply, _, _),) = published
    assert reply["message_id"] == msg.message_id
    assert reply["result"]["observation_space"] == spaces.Dict(x=spaces.Box(0, 1, (1,))).to_json()
    assert reply["error"] == PREFIX + "'7'. Available keys: ['x']"


async def broadcast_node(make_node):
    node = await make_node(ready=False)
    await node.init()
    adopted = []

    async def sync():
        adopted.append(node._discovered_brisklet_sensor_space)

    node._sync_shared_observation_schema_bundle = sync
    return node, adopted


async def test_broadcast_is_adopted_before_the_lock_and_ignored_after(make_node, caplog):
    caplog.set_level(logging.INFO, logger=si.LOGGER)
    node, adopted = await broadcast_node(make_node)
    space = spaces.Dict(x=spaces.Box(0, 1, (3,)))
    data = {"type": "training_observation_space_broadcast", "observation_space": space.to_json(),
            "action_space": spaces.Box(-1, 1, (2,)).to_json()}
    assert await node.process_message(si.message(data)) is None
    (got,) = adopted
    assert got.to_json() == space.to_json() and node._discovered_space_is_final is True
    node._lock_schema(si.locked_bundle())
    caplog.clear()
    other = dict(data, observation_space=spaces.Dict(y=spaces.Box(0, 1, (1,))).to_json())
    assert await node.process_message(si.message(other)) is None
    assert len(adopted) == 1 and node._discovered_brisklet_sensor_space is got
    assert si.logged(caplog) == []


@pytest.mark.parametrize("value,warned", [(None, False), ("absent", False), ({"type": "Bogus"}, True),
                                          ("not json", True)])
async def test_broadcast_without_a_readable_space_changes_nothing(make_node, caplog, value, warned):
    node, adopted = await broadcast_node(make_node)
    data = {"type": "training_observation_space_broadcast"}
    if value != "absent":
        data["observation_space"] = value
    assert await node.process_message(si.message(data)) is None
    assert adopted == [] and node._discovered_brisklet_sensor_space is None
    assert node._discovered_space_is_final is False
    warnings = si.logged(caplog, logging.WARNING)
    assert len(warnings) == warned
    if warned:
        assert warnings[0].startswith("[Stepgate] Failed to parse broadcast training schema: ")


async def test_broadcast_locks_the_schema_and_the_reply_skips_the_diagnostic(make_node):
    """With the real sync: the broadcast space is final, so the schema locks
    without any perceptor reply, and keys outside it are not reported."""
    agent = si.Agent(teacher=si.Teacher(keys=["x", "not-broadcast"]))
    orchestration = si.Orchestration(sensors=[SensorSchema("x")], perceptors=[si.Perceptor("p1")])
    node, published = await info_node(make_node, agent=agent, orchestration=orchestration,
                                      perceptors_handled_externally=True)
    msg = await ask(node)
    space = spaces.Dict(x=spaces.Box(0, 1, (1,)), depth=spaces.Box(0, 1, (4,)))
    await node.process_message(si.message({"type": "training_observation_space_broadcast",
                                           "observation_space": space.to_json()}))
    assert node._schema_ready.is_set() and node._received_perceptor_names == set()
    await settle(node)
    ((answer, _, _),) = published
    assert answer["message_id"] == msg.message_id and answer["error"] is None
    assert answer["result"]["observation_space"] == spaces.Dict(x=spaces.Box(0, 1, (1,))).to_json()
