"""An agent node run by the stream loop over a real Redis server."""
import asyncio
import json
import os
import signal
import subprocess
import sys

import pytest

import stepgate_standins as si
from orvia_core.networking.remote_agent.v2.stepgate import Stepgate

HERE = os.path.dirname(os.path.abspath(__file__))
INPUT, OUTPUT = "orvia.agent.input", "orvia.agent.output"


def send(redis_sync, data, correlation_id, unique_id="sim-1"):
    redis_sync.xadd(INPUT, {"data": json.dumps(data), "correlation_id": correlation_id, "unique_id": unique_id})


async def replies(redis_sync, count, timeout=20.0):
    """Waits until the output stream holds `count` entries; returns them decoded."""
    deadline = asyncio.get_running_loop().time() + timeout
    while True:
        entries = redis_sync.xrange(OUTPUT)
        if len(entries) >= count or asyncio.get_running_loop().time() > deadline:
            break
        await asyncio.sleep(0.02)
    out = []
    for entry_id, fields in entries:
        fields = {k.decode(): v.decode() for k, v in fields.items()}
        fields["data"] = json.loads(fields["data"])
        out.append(fields)
    return out


async def test_node_answers_a_reset_and_steps_over_redis(redis_url, redis_sync):
    cls = si.component_class()
    node = Stepgate(si.make_context(), cls, redis_url=redis_url, assigned_sim_id="sim-1")
    await node.init()
    loop_task = asyncio.create_task(node.start())
    try:
        # A step before the schema is locked is refused with the short error reply.
        send(redis_sync, si.step_data(step=0), "early")
        (early,) = await replies(redis_sync, 1)
        assert early["correlation_id"] == "early" and early["unique_id"] == "sim-1"
        assert early["data"]["type"] == "error"
        assert early["data"]["error"] == "Step received before training observation schema was ready"
        assert cls.calls == []

        node._lock_schema(si.locked_bundle())
        send(redis_sync, {"type": "reset", "sim_id": "sim-1"}, "episode-1")
        for i in range(1, 101):
            send(redis_sync, si.step_data(step=i), f"step-{i}")
        out = (await replies(redis_sync, 101))[1:]
        assert len(out) == 100
        # Replies leave in completion order; each carries its request's ids.
        assert sorted(r["correlation_id"] for r in out) == sorted(f"step-{i}" for i in range(1, 101))
        for r in out:
            reply, i = r["data"], int(r["correlation_id"].split("-")[1])
            assert r["unique_id"] == "sim-1"
            assert reply["type"] == "step" and reply["correlation_id"] == r["correlation_id"]
            assert reply["episode_step"] == i and reply["done"] is False
            assert reply["result"]["action"] == si.STEP_OUTPUT["action"]
        assert node._current_episode_by_unique == {"sim-1": "episode-1"}
        assert node._episode_step_by_unique == {"sim-1": 100}
        assert node.consumer_group == "orvia-agent-consumer-group-sim-1"
        # Every entry is acknowledged (just after its reply is published).
        deadline = asyncio.get_running_loop().time() + 10
        while redis_sync.xpending(INPUT, node.consumer_group)["pending"] and \
                asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.02)
        assert redis_sync.xpending(INPUT, node.consumer_group)["pending"] == 0
    finally:
        node.stop()
        await asyncio.wait_for(loop_task, 10)
        await node.disconnect()


async def test_pushes_lock_the_schema_then_an_update_and_steps_over_redis(redis_url, redis_sync):
    cls = si.component_class(optional=("set_observation_schema_bundle",))
    agent = si.Agent()
    agent.action_space = agent.sim_sensor_space = None
    node = Stepgate(si.make_context(agent), cls, redis_url=redis_url)
    await node.init()
    loop_task = asyncio.create_task(node.start())
    try:
        pushes = [
            {"type": "set_action_space", "action_space": {"type": "Discrete", "n": 3}},
            {"type": "set_sensor_space", "sensor_space": {"type": "Dict", "spaces": {"x": {"type": "Box",
                                                                                          "shape": [2]}}}},
            {"type": "set_sensors", "sensors": [{"name": "x"}]},
            {"type": "update_model", "model_uri": "http://store/model-1"},
        ]
        for i, data in enumerate(pushes):
            send(redis_sync, data, f"push-{i}", unique_id="trainer")
            out = await replies(redis_sync, i + 1)
            assert out[i]["correlation_id"] == f"push-{i}"
            assert out[i]["data"]["type"] == data["type"] + "_response", out[i]
            assert out[i]["data"]["status"] == "success"
        assert node._schema_ready.is_set() and node._locked_observation_flat_shape == (2,)
        assert out[3]["data"]["model_uri"] == "http://store/model-1"

        for i in range(1, 101):
            send(redis_sync, si.step_data(step=i), f"step-{i}")
        steps = (await replies(redis_sync, 104))[4:]
        assert sorted(r["correlation_id"] for r in steps) == sorted(f"step-{i}" for i in range(1, 101))
        for r in steps:
            assert r["data"]["type"] == "step" and r["data"]["correlation_id"] == r["correlation_id"]
            assert r["data"]["episode_step"] == int(r["correlation_id"].split("-")[1])
        # The stepping component was created after the update and loaded its model itself; it was
        # built with the locked bundle.
        component = node.agent_processors["sim-1"]
        assert (component.number, "update_model", "http://store/model-1") in cls.calls
        assert component.bundle is node._shared_observation_schema_bundle
    finally:
        node.stop()
        await asyncio.wait_for(loop_task, 10)
        await node.disconnect()


async def reply_to(redis_sync, correlation_id, timeout=20.0):
    """The output entry answering `correlation_id`, once it is there."""
    deadline = asyncio.get_running_loop().time() + timeout
    while asyncio.get_running_loop().time() < deadline:
        for _, fields in redis_sync.xrange(OUTPUT):
            if fields[b"correlation_id"].decode() == correlation_id:
                return json.loads(fields[b"data"]), fields[b"unique_id"].decode()
        await asyncio.sleep(0.02)
    raise AssertionError(f"no reply to {correlation_id}")


SCHEMA_PUSHES = [
    {"type": "set_action_space", "action_space": {"type": "Discrete", "n": 3}},
    {"type": "set_sensor_space", "sensor_space": {"type": "Dict", "spaces": {"x": {"type": "Box", "shape": [2]}}}},
    {"type": "set_sensors", "sensors": [{"name": "x"}]},
]


async def test_two_runs_on_one_node_across_an_agent_switch(redis_url, redis_sync):
    contexts = {"b": si.make_context(si.Agent("b"))}

    async def factory(name):
        return contexts[name]

    cls = si.component_class()
    node = Stepgate(si.make_context(si.Agent("a"), connection_urls={"peer": "redis://p"}), cls,
                    redis_url=redis_url, context_factory=factory)
    await node.init()
    loop_task = asyncio.create_task(node.start())
    try:
        components = []
        for run in ("a", "b"):
            # An info request before the run's schema settles is answered once its pushes lock it.
            send(redis_sync, {"type": "training_observation_space_info", "request_id": f"q-{run}"}, f"info-{run}",
                 "trainer")
            send(redis_sync, si.step_data(step=1), f"early-{run}")
            early, _ = await reply_to(redis_sync, f"early-{run}")
            assert early["error"] == "Step received before training observation schema was ready"
            for i, data in enumerate(SCHEMA_PUSHES):
                send(redis_sync, data, f"push-{run}-{i}", "trainer")
                assert (await reply_to(redis_sync, f"push-{run}-{i}"))[0]["status"] == "success"
            info, unique_id = await reply_to(redis_sync, f"info-{run}")
            assert unique_id == "trainer" and info["type"] == "training_observation_space_info_response"
            assert info["request_id"] == f"q-{run}" and info["error"] is None
            assert info["result"]["action_space"] == {"type": "Discrete", "n": 3}

            send(redis_sync, {"type": "reset"}, f"reset-{run}")
            send(redis_sync, si.step_data(step=1), f"step-{run}")
            step, _ = await reply_to(redis_sync, f"step-{run}")
            assert step["type"] == "step" and step["episode_step"] == 1
            components.append(node.agent_processors["sim-1"])

            if run == "a":  # the trainer moves on to agent b
                send(redis_sync, {"type": "skill_training_started", "skill_name": "b"}, "switch", "trainer")
                ack, _ = await reply_to(redis_sync, "switch")
                assert ack == {"type": "skill_training_started_response", "status": "success", "skill_name": "b",
                               "message_id": ack["message_id"], "correlation_id": "switch"}
                assert node.context is contexts["b"] and contexts["b"].connection_urls == {"peer": "redis://p"}
        assert components[0].context.agent.get_name() == "a" and components[1].context is contexts["b"]
    finally:
        node.stop()
        await asyncio.wait_for(loop_task, 10)
        await node.disconnect()


async def test_hung_steps_without_a_unique_id_stall_no_one(redis_url, redis_sync):
    """Steps without a unique id are handled under "default", one at a time:
    300 of them stuck behind a step that never finishes wait in the stream
    loop's queue, not in its slots, so 20 other unique ids are answered, and
    so is an info request without a unique id."""

    hung = []

    class Hanging(si.component_class()):
        async def compute_step(self, **kwargs):
            if (kwargs.get("info") or {}).get("hang"):
                hung.append(kwargs["episode_step"])
                await asyncio.Event().wait()
            return await super().compute_step(**kwargs)

    node = Stepgate(si.make_context(), Hanging, redis_url=redis_url)
    node.STOP_GRACE_PERIOD = 0.2
    await node.init()
    node._lock_schema(si.locked_bundle())
    pipe = redis_sync.pipeline()
    for i in range(300):
        pipe.xadd(INPUT, {"data": json.dumps(si.step_data(step=i, info={"hang": True})),
                          "correlation_id": f"hung-{i}"})
    hung_ids = pipe.execute()
    loop_task = asyncio.create_task(node.start())
    try:
        for n in range(20):
            send(redis_sync, si.step_data(step=1), f"step-{n}", unique_id=f"sim-{n}")
        redis_sync.xadd(INPUT, {"data": json.dumps({"type": "training_observation_space_info", "request_id": "q"}),
                                "correlation_id": "info"})
        out = await replies(redis_sync, 21, timeout=30)
        answered = {r["correlation_id"]: r["data"] for r in out}
        assert sorted(answered) == sorted([f"step-{n}" for n in range(20)] + ["info"])
        assert all(answered[f"step-{n}"]["type"] == "step" for n in range(20))
        assert answered["info"]["type"] == "training_observation_space_info_response"
        assert hung == [0]  # the others wait their turn
        assert set(node.agent_processors) == {"default"} | {f"sim-{n}" for n in range(20)}
    finally:
        node.stop()
        await asyncio.wait_for(loop_task, 10)
        await node.disconnect()
    pending = redis_sync.xpending_range(INPUT, node.consumer_group, "-", "+", 1000)
    assert [p["message_id"] for p in pending] == hung_ids


async def test_direct_messages_with_a_hung_steps_unique_id_are_answered(redis_url, redis_sync):
    """A push and an info request that carry the unique id of a step that
    never finishes go straight to their handlers: they are answered while the
    step hangs, and only the step's entry stays pending."""

    hung = asyncio.Event()

    class Hanging(si.component_class()):
        async def compute_step(self, **kwargs):
            hung.set()
            await asyncio.Event().wait()

    node = Stepgate(si.make_context(), Hanging, redis_url=redis_url)
    node.STOP_GRACE_PERIOD = 0.2
    await node.init()
    node._lock_schema(si.locked_bundle())
    loop_task = asyncio.create_task(node.start())
    try:
        send(redis_sync, si.step_data(step=1), "hung", unique_id="sim-h")
        await asyncio.wait_for(hung.wait(), 20)
        send(redis_sync, SCHEMA_PUSHES[1], "push", unique_id="sim-h")
        send(redis_sync, {"type": "training_observation_space_info", "request_id": "q"}, "info", unique_id="sim-h")
        push, push_unique_id = await reply_to(redis_sync, "push")
        info, info_unique_id = await reply_to(redis_sync, "info")
        assert push["type"] == "set_sensor_space_response" and push_unique_id == "sim-h"
        assert info["type"] == "training_observation_space_info_response" and info["request_id"] == "q"
        assert info_unique_id == "sim-h"
    finally:
        node.stop()
        await asyncio.wait_for(loop_task, 10)
        await node.disconnect()
    pending = redis_sync.xpending_range(INPUT, node.consumer_group, "-", "+", 10)
    assert [json.loads(redis_sync.xrange(INPUT, p["message_id"], p["message_id"])[0][1][b"data"])["type"]
            for p in pending] == ["step"]


def pending_ids(redis_sync, group):
    return [p["message_id"] for p in redis_sync.xpending_range(INPUT, group, "-", "+", 100)]


async def test_an_info_request_waiting_at_the_stop_stays_pending_until_answered(redis_url, redis_sync):
    """After an agent switch the info reply waits for the new schema: a stop
    then leaves the request's entry pending, unanswered; the next run answers
    it once the pushes lock the schema, and only then acknowledges it."""
    contexts = {"b": si.make_context(si.Agent("b"))}

    async def factory(name):
        return contexts[name]

    node = Stepgate(si.make_context(si.Agent("a")), si.component_class(), redis_url=redis_url,
                    context_factory=factory)
    node.STOP_GRACE_PERIOD = 0.2
    await node.init()
    node._lock_schema(si.locked_bundle())
    loop_task = asyncio.create_task(node.start())
    try:
        send(redis_sync, {"type": "skill_training_started", "skill_name": "b"}, "switch", "trainer")
        await reply_to(redis_sync, "switch")
        info_id = redis_sync.xadd(INPUT, {"data": json.dumps({"type": "training_observation_space_info",
                                                              "request_id": "q"}),
                                          "correlation_id": "info", "unique_id": "trainer"})
        deadline = asyncio.get_running_loop().time() + 20
        while not node._info_replies_waiting:
            assert asyncio.get_running_loop().time() < deadline, "the info reply never started waiting"
            await asyncio.sleep(0.01)
    finally:
        node.stop()
        await asyncio.wait_for(loop_task, 10)
    assert pending_ids(redis_sync, node.consumer_group) == [info_id]
    assert [f[b"correlation_id"] for _, f in redis_sync.xrange(OUTPUT)] == [b"switch"]

    # The reply task went on waiting; the next run locks the schema and the reply goes out.
    loop_task = asyncio.create_task(node.start())
    try:
        for i, data in enumerate(SCHEMA_PUSHES):
            send(redis_sync, data, f"push-{i}", "trainer")
        info, _ = await reply_to(redis_sync, "info")
        assert info["request_id"] == "q" and info["error"] is None
        deadline = asyncio.get_running_loop().time() + 20
        while pending_ids(redis_sync, node.consumer_group):
            assert asyncio.get_running_loop().time() < deadline, "the answered request stayed pending"
            await asyncio.sleep(0.02)
    finally:
        node.stop()
        await asyncio.wait_for(loop_task, 10)
        await node.disconnect()


def info_request(request_id):
    return {"data": json.dumps({"type": "training_observation_space_info", "request_id": request_id}),
            "correlation_id": request_id, "unique_id": "trainer"}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("how,signum", [("sigint", signal.SIGINT), ("cancel", signal.SIGUSR1)], ids=["sigint", "cancel"])
def test_a_signal_while_info_requests_flow_acknowledges_only_answered_ones(redis_url, redis_sync, how, signum):
    """Ctrl-C, or a cancel of the read loop, while info requests come in and
    some replies are still being sent: every entry read is answered or left
    pending, and no reply task is left to be destroyed pending."""
    held = 8
    pipe = redis_sync.pipeline()
    for i in range(held):
        pipe.xadd(INPUT, info_request(f"held-{i}"))
        pipe.xadd(INPUT, info_request(f"free-{i}"))
    pipe.execute()
    child = subprocess.Popen([sys.executable, os.path.join(HERE, "info_child.py"), redis_url, how, str(held)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "held"
        # More requests arrive as the signal does.
        for i in range(50):
            redis_sync.xadd(INPUT, info_request(f"late-{i}"))
        child.send_signal(signum)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert out.split() == ["done"] and child.returncode == 0, err
    assert "Task was destroyed" not in err and "Traceback" not in err, err

    (group,) = redis_sync.xinfo_groups(INPUT)
    last_read = group["last-delivered-id"]
    read = [(entry_id, fields[b"correlation_id"]) for entry_id, fields in redis_sync.xrange(INPUT, "-", last_read)]
    answered = {fields[b"correlation_id"] for _, fields in redis_sync.xrange(OUTPUT)}
    pending = set(pending_ids(redis_sync, group["name"]))
    assert not [request for entry_id, request in read if entry_id not in pending and request not in answered]
    # The replies still held when the loop stopped: their entries wait for a later consumer.
    held_entries = {entry_id for entry_id, request in read if request.startswith(b"held")}
    assert len(held_entries) == held and held_entries <= pending
    assert not {request for request in answered if request.startswith(b"held")}
