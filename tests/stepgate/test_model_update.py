"""Model updates: routing to every component behind the barrier, the
acknowledgement, the latch of a failed update, and masked URIs."""
import asyncio
import logging

import pytest

import stepgate_standins as si

SECRET_URI = "https://alice:pw@models.example/ckpt.pt?token=T0K3N"
MASKED_URI = "https://***@models.example/ckpt.pt?***"


def update(uri="http://store/m1", **extra):
    data = {"type": "update_model", "sim_id": "s1", **extra}
    if uri is not None:
        data["model_uri"] = uri
    return si.message(data, unique_id="trainer", correlation_id="corr-u", message_id="9-0")


def barrier_is_down(node):
    return node._is_updating_model is False and not node._model_update_holders \
        and not node._model_update_lock.locked()


async def test_update_is_routed_acknowledged_and_recorded(make_node, debug_log):
    cls = si.component_class()
    node = await make_node(cls)
    for uid in ("u1", "__schema_probe__", "u2"):
        await node._get_or_create_agent_processor(uid)
    debug_log.clear()
    msg = update()
    reply = await node._handle_update_model_request(msg.data, msg)
    assert reply == {"type": "update_model_response", "status": "success", "model_uri": "http://store/m1",
                     "message_id": "9-0", "correlation_id": "corr-u"}
    assert list(reply) == ["type", "status", "model_uri", "message_id", "correlation_id"]
    assert [(c[0], c[2]) for c in cls.calls if c[1] == "update_model"] == [(0, "http://store/m1"),
                                                                           (2, "http://store/m1")]
    assert node._last_model_update_uri == "http://store/m1" and node._awaiting_first_step_after_model_update
    assert barrier_is_down(node)
    lines = si.logged(debug_log)
    assert lines[:4] == ["[Stepgate] Received new model weights update: model_uri=http://store/m1",
                         "Routing model update request with URI: http://store/m1",
                         "[Stepgate] waiting for model_update_lock for update_model request",
                         lines[3]]
    assert lines[3].startswith("[Stepgate] model_update_lock acquired for update_model after ")
    assert lines[4:] == [
        "Routing model update to 3 agent processor(s)",
        "\u2713 Model update successful for agent processor u1",
        "\u2713 Model update successful for agent processor u2",
        "Model update results: 2 successful, 0 failed",
        "\u2713 All 3 agent processor(s) updated successfully",
        "[Stepgate] Applied new model weights to 3 agent processor(s).",
        "Model update request routed successfully for http://store/m1",
        "[Stepgate] Cleared model update in-progress flag",
    ]
    # A component created later loads the recorded URI itself.
    late = await node._get_or_create_agent_processor("u3")
    assert (late.number, "update_model", "http://store/m1") in cls.calls


@pytest.mark.parametrize("uri,probe", [("", False), ("/no/such/ckpt", True)])
async def test_updates_with_no_component_to_route_to(make_node, debug_log, uri, probe):
    cls = si.component_class()
    node = await make_node(cls)
    if probe:
        await node._get_or_create_agent_processor("__schema_probe__")
    debug_log.clear()
    reply = await node.process_message(update(uri))
    assert reply["status"] == "success" and reply["model_uri"] == uri
    assert node._last_model_update_uri == uri
    assert [c for c in cls.calls if c[1] == "update_model"] == []  # the probe is never routed to
    n = int(probe)
    lines = si.logged(debug_log)
    for line in (f"Routing model update to {n} agent processor(s)", "Model update results: 0 successful, 0 failed",
                 f"\u2713 All {n} agent processor(s) updated successfully",
                 f"[Stepgate] Applied new model weights to {n} agent processor(s)."):
        assert line in lines


async def test_aggregate_failure_is_latched_and_answers_later_steps(make_node, caplog, capsys):
    log = []
    node = await make_node(si.component_class(fail_update=OSError("disk full"), log=log))
    await node._get_or_create_agent_processor("a")
    await node._get_or_create_agent_processor("__schema_probe__")

    class NoUpdate:
        def __init__(self, context, **kwargs):
            pass

        async def init(self):
            pass

    node.agent_processor_component_cls = NoUpdate
    await node._get_or_create_agent_processor("b")
    node.agent_processor_component_cls = si.component_class(log=log)
    await node._get_or_create_agent_processor("c")

    reply = await node.process_message(update())
    text = ("update_model http://store/m1: Failed to update 2 component(s): a: disk full; "
            "b: No update_model method")
    assert reply == {"type": "error", "error": text, "fatal": True, "request_type": "update_model",
                     "unique_id": "trainer", "sim_id": "s1", "episode_id": None, "episode_step": None,
                     "message_id": "9-0", "correlation_id": "corr-u"}
    assert node._fatal_error == text and node._last_model_update_uri is None
    assert [c[2] for c in log if c[1] == "update_model"] == ["http://store/m1", "http://store/m1"]  # a, then c
    assert barrier_is_down(node)
    assert si.logged(caplog, logging.WARNING) == ["Agent processor b has no update_model method"]
    assert si.logged(caplog, logging.ERROR) == [
        "\u2717 Failed to update model for agent processor a: disk full",
        "Error in update_model request: Failed to update 2 component(s): a: disk full; b: No update_model method",
        "[Stepgate] Fatal: " + text,
    ]
    assert "Exception: Failed to update 2 component(s)" in capsys.readouterr().err

    step = await node.process_message(si.message(si.step_data(step=1), unique_id="c"))
    assert step["error"] == text and step["fatal"] is True
    # A later update is routed and acknowledged; the latch stays.
    node.agent_processors.pop("a")
    node.agent_processors.pop("b")
    assert (await node.process_message(update("http://store/m2")))["status"] == "success"
    assert node._fatal_error == text


@pytest.mark.parametrize("uri,error", [
    (None, "update_model None: model_uri is required for update_model request"),
    (42, "update_model 42: model_uri must be text for update_model request (got int)"),
    (["http://x"], "update_model ['http://x']: model_uri must be text for update_model request (got list)"),
])
async def test_unusable_uri_is_refused_as_fatal(make_node, capsys, uri, error):
    cls = si.component_class()
    node = await make_node(cls)
    await node._get_or_create_agent_processor("u1")
    reply = await node.process_message(update(uri))
    assert reply["type"] == "error" and reply["fatal"] is True and reply["error"] == error
    assert [c for c in cls.calls if c[1] == "update_model"] == []
    assert node._last_model_update_uri is None and barrier_is_down(node)
    assert "Traceback (most recent call last)" in capsys.readouterr().err
    # Later components are still created normally.
    assert (await node._get_or_create_agent_processor("u2")).number == 1


async def test_a_second_failure_replies_with_the_first_text(make_node):
    node = await make_node(si.component_class(fail_update=RuntimeError("bad weights")))
    await node._get_or_create_agent_processor("u1")
    first = await node.process_message(update("http://store/m1"))
    second = await node.process_message(update("http://store/m2"))
    assert first["error"] == second["error"] == \
        "update_model http://store/m1: Failed to update 1 component(s): u1: bad weights"


@pytest.mark.parametrize("uri,masked,secrets", [
    (SECRET_URI, MASKED_URI, ["alice", "pw@", "T0K3N"]),
    ("s3://AKIA:abc/def+ghi@bucket/key", "s3://***@bucket/key", ["AKIA", "def+ghi"]),
])
async def test_uri_in_a_component_error_is_masked_everywhere(make_node, debug_log, capsys, uri, masked, secrets):
    fail = OSError(f"cannot fetch {uri} (again: {uri})")
    node = await make_node(si.component_class(fail_update=fail))
    await node._get_or_create_agent_processor("u1")
    reply = await node.process_message(update(uri))
    later = await node.process_message(si.message(si.step_data(step=1)))
    text = f"update_model {masked}: Failed to update 1 component(s): u1: cannot fetch {masked} (again: {masked})"
    assert reply["error"] == later["error"] == node._fatal_error == text
    shown = "\n".join(si.logged(debug_log)) + capsys.readouterr().err
    assert "[Stepgate] Fatal: " + text in shown
    assert not [s for s in secrets if s in shown]


async def test_auto_load_failure_text_is_masked(make_node, caplog):
    node = await make_node(si.component_class(fail_update=OSError(f"cannot fetch {SECRET_URI}")))
    node._last_model_update_uri = SECRET_URI
    await node._get_or_create_agent_processor("u1")
    assert node._fatal_error == f"auto-load {MASKED_URI}: cannot fetch {MASKED_URI}"
    assert "T0K3N" not in "\n".join(si.logged(caplog))


async def test_barrier_drains_steps_in_flight_and_holds_new_ones(make_node):
    step_gate = si.Gate()
    log = []
    node = await make_node(si.component_class(step_gate=step_gate, log=log))
    first = asyncio.create_task(node.process_message(si.message(si.step_data(step=1), unique_id="a")))
    second = asyncio.create_task(node.process_message(si.message(si.step_data(step=1), unique_id="b")))
    while node._active_processing_count < 2:
        await asyncio.sleep(0)
    updating = asyncio.create_task(node.process_message(update()))
    while not node._is_updating_model:
        await asyncio.sleep(0)
    late = asyncio.create_task(node.process_message(si.message(si.step_data(step=2), unique_id="c")))
    await asyncio.sleep(0.01)
    assert not updating.done() and not late.done()
    assert [c[1] for c in log].count("update_model") == 0  # still draining
    step_gate.release.set()
    replies = await asyncio.wait_for(asyncio.gather(first, second, updating, late), 10)
    assert [r["type"] for r in replies] == ["step", "step", "update_model_response", "step"]
    names = [c[1] for c in log]
    routed = names.index("update_model")
    done = [i for i, n in enumerate(names) if n == "compute_step_done"]
    late_step = [i for i, c in enumerate(log) if c[1] == "compute_step" and c[2]["episode_step"] == 2]
    # Both steps in flight finish before the component changes its model; the late step runs after.
    assert done[1] < routed < late_step[0]
    assert barrier_is_down(node)


async def test_cancelled_update_lowers_the_barrier(make_node):
    update_gate = si.Gate()
    node = await make_node(si.component_class(update_gate=update_gate))
    await node._get_or_create_agent_processor("u1")
    task = asyncio.create_task(node.process_message(update()))
    await asyncio.wait_for(update_gate.entered.wait(), 5)
    assert node._is_updating_model is True and node._model_update_lock.locked()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert barrier_is_down(node) and node._last_model_update_uri is None
    reply = await asyncio.wait_for(node.process_message(si.message(si.step_data(step=1), unique_id="u1")), 5)
    assert reply["type"] == "step"


async def test_overlapping_updates_keep_the_barrier_up_until_the_last(make_node):
    update_gate = si.Gate()
    node = await make_node(si.component_class(update_gate=update_gate))
    await node._get_or_create_agent_processor("u1")
    first = asyncio.create_task(node.process_message(update("http://store/m1")))
    await asyncio.wait_for(update_gate.entered.wait(), 5)
    missing = await node.process_message(update(None))  # refused at once, without lowering the other's hold
    assert missing["fatal"] is True and node._is_updating_model is True
    second = asyncio.create_task(node.process_message(update("http://store/m2")))
    await asyncio.sleep(0.01)
    update_gate.release.set()
    await asyncio.wait_for(asyncio.gather(first, second), 10)
    assert node._last_model_update_uri == "http://store/m2" and barrier_is_down(node)


async def test_a_cancel_a_component_swallowed_still_ends_the_walk(make_node):
    log = []

    class Swallowing(si.component_class(log=log)):
        async def update_model(self, model_uri):
            self._record("update_model", model_uri)
            asyncio.current_task().cancel()
            try:
                await asyncio.sleep(0)
            except asyncio.CancelledError:
                pass  # swallowed without uncancel(), as wait_for on 3.11 can

    node = await make_node(Swallowing)
    await node._get_or_create_agent_processor("a")
    node.agent_processor_component_cls = si.component_class(log=log)
    await node._get_or_create_agent_processor("b")
    task = asyncio.create_task(node.process_message(update()))
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 5)
    assert [c[1] for c in log].count("update_model") == 1  # b was never asked
    assert barrier_is_down(node) and node._last_model_update_uri is None
