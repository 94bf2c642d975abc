"""Per-unique-id locks, the processing gate and the model-update barrier."""
import asyncio
import functools
import logging

import pytest

import stepgate_standins as si


def shorten_wait(node, seconds):
    """Shortens the bounded wait for a running update through the instance."""
    node._wait_for_model_update = functools.partial(node._wait_for_model_update, timeout_s=seconds)


def gate_is_free(node):
    cond = node._active_processing_cond
    return not cond.locked() and not any(lock.locked() for lock in node._processing_locks.values())


async def hold(cond):
    """Holds `cond` in a task of its own until the returned event is set;
    returns once it is held, with the task and that event."""
    holding, release = asyncio.Event(), asyncio.Event()

    async def holder():
        async with cond:
            holding.set()
            await release.wait()

    task = asyncio.create_task(holder())
    await asyncio.wait_for(holding.wait(), 5)
    return task, release


async def test_processing_lock_per_unique_id(make_node):
    node = await make_node(ready=False)
    a = node._get_processing_lock("a")
    assert node._get_processing_lock("a") is a and isinstance(a, asyncio.Lock)
    assert node._get_processing_lock("b") is not a
    assert node._processing_locks == {"a": a, "b": node._get_processing_lock("b")}


async def test_enter_and_leave_the_gate(make_node):
    node = await make_node(ready=False)
    assert await node._try_begin_processing() is True
    assert await node._try_begin_processing() is True
    assert node._active_processing_count == 2
    node._is_updating_model = True
    assert await node._try_begin_processing() is False
    assert node._active_processing_count == 2
    await node._end_processing()
    await node._end_processing()
    await node._end_processing()  # unmatched leave: the count stays at 0
    assert node._active_processing_count == 0 and gate_is_free(node)


async def test_leave_at_zero_still_wakes_waiters(make_node):
    node = await make_node(ready=False)
    cond = node._active_processing_cond

    async def waiter():
        async with cond:
            await cond.wait()
            return "woken"

    task = asyncio.create_task(waiter())
    await asyncio.sleep(0)
    await node._end_processing()
    assert await asyncio.wait_for(task, 5) == "woken"


@pytest.mark.parametrize("flag,timeout", [(False, 120.0), (True, 0), (True, -1.0)])
async def test_bounded_wait_returns_at_once(make_node, flag, timeout):
    node = await make_node(ready=False)
    node._is_updating_model = flag
    await asyncio.wait_for(node._wait_for_model_update(timeout), 1)
    assert gate_is_free(node)


async def test_bounded_wait_gives_up_at_its_deadline(make_node):
    node = await make_node(ready=False)
    holder = await node._raise_update_barrier()
    await asyncio.wait_for(node._wait_for_model_update(timeout_s=0.05), 5)
    assert node._is_updating_model is True and gate_is_free(node)
    assert await node._try_begin_processing() is False
    await node._lower_update_barrier(holder)


async def test_bounded_wait_wakes_when_the_barrier_falls(make_node):
    node = await make_node(ready=False)
    holder = await node._raise_update_barrier()
    waiting = asyncio.create_task(node._wait_for_model_update())  # 120 s bound
    await asyncio.sleep(0.01)
    assert not waiting.done()
    await node._lower_update_barrier(holder)
    await asyncio.wait_for(waiting, 5)
    assert await node._try_begin_processing() is True


async def test_bounded_wait_keeps_waiting_when_the_flag_rises_again(make_node):
    node = await make_node(ready=False)
    node._is_updating_model = True
    waiting = asyncio.create_task(node._wait_for_model_update(timeout_s=0.5))
    await asyncio.sleep(0.01)
    async with node._active_processing_cond:  # lowered and raised before the waiter runs
        node._is_updating_model = False
        node._active_processing_cond.notify_all()
        node._is_updating_model = True
    await asyncio.sleep(0.05)
    assert not waiting.done()
    await asyncio.wait_for(waiting, 5)


async def test_barrier_drains_requests_in_flight(make_node):
    node = await make_node(ready=False)
    assert await node._try_begin_processing() is True
    raising = asyncio.create_task(node._raise_update_barrier())
    await asyncio.sleep(0.01)
    assert not raising.done() and node._is_updating_model is True
    assert await node._try_begin_processing() is False  # nobody enters while raised
    await node._end_processing()
    holder = await asyncio.wait_for(raising, 5)
    await node._lower_update_barrier(holder)
    assert node._is_updating_model is False and gate_is_free(node)


async def test_overlapping_holders_each_lower_only_their_own(make_node):
    node = await make_node(ready=False)
    update = await node._raise_update_barrier()
    switch = await node._raise_update_barrier()
    await node._lower_update_barrier(update)
    assert node._is_updating_model is True  # the switch still holds it
    await node._lower_update_barrier(update)  # lowering twice changes nothing
    assert node._is_updating_model is True
    assert await node._try_begin_processing() is False
    await node._lower_update_barrier(switch)
    assert node._is_updating_model is False
    assert await node._try_begin_processing() is True


async def test_cancelled_drain_removes_its_holder(make_node):
    node = await make_node(ready=False)
    assert await node._try_begin_processing() is True
    raising = asyncio.create_task(node._raise_update_barrier())
    await asyncio.sleep(0.01)
    raising.cancel()
    with pytest.raises(asyncio.CancelledError):
        await raising
    assert node._is_updating_model is False and node._active_processing_count == 1
    await node._end_processing()
    assert gate_is_free(node) and node._active_processing_count == 0


async def test_request_refused_when_the_update_outlasts_both_waits(make_node, caplog):
    cls = si.component_class()
    node = await make_node(cls)
    shorten_wait(node, 0.02)
    holder = await node._raise_update_barrier()
    msg = si.message({"type": "reset"}, unique_id="u1", message_id="7-0")
    reply = await node.process_message(msg)
    assert reply == {"type": "error", "error": "Model update barrier did not clear", "message_id": "7-0"}
    assert node._active_processing_count == 0 and cls.calls == [] and gate_is_free(node)
    assert si.logged(caplog, logging.WARNING) == [
        "[Stepgate] Model update in progress, waiting before handling message id=7-0 type=reset unique_id=u1",
        "[Stepgate] Update barrier active, waiting before handling message id=7-0 type=reset unique_id=u1",
    ]
    assert si.logged(caplog, logging.ERROR) == [
        "[Stepgate] Update barrier still active after waiting; rejecting message id=7-0 type=reset unique_id=u1"]
    await node._lower_update_barrier(holder)


@pytest.mark.parametrize("data", [si.step_data(), {"type": "reset"}, {"type": "error"},
                                  {"type": "set_scenario_response"}])
async def test_gated_request_waits_for_the_update_then_proceeds(make_node, data):
    cls = si.component_class()
    node = await make_node(cls)
    holder = await node._raise_update_barrier()
    task = asyncio.create_task(node.process_message(si.message(data)))
    await asyncio.sleep(0.02)
    assert not task.done() and cls.calls == []
    await node._lower_update_barrier(holder)
    reply = await asyncio.wait_for(task, 5)
    assert reply is None or reply["type"] == "step"
    assert cls.calls[0][1] == "construct" and gate_is_free(node)


@pytest.mark.parametrize("where", ["compute_step", "bounded wait"])
async def test_cancellation_leaves_the_count_at_zero_and_the_locks_free(make_node, where):
    gate = si.Gate()
    cls = si.component_class(step_gate=gate)
    node = await make_node(cls)
    holder = None
    if where == "bounded wait":
        holder = await node._raise_update_barrier()
    task = asyncio.create_task(node.process_message(si.message(si.step_data())))
    if where == "compute_step":
        await asyncio.wait_for(gate.entered.wait(), 5)
        assert node._active_processing_count == 1
    else:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert node._active_processing_count == 0 and gate_is_free(node)
    if holder is not None:
        await node._lower_update_barrier(holder)
    gate.release.set()
    reply = await asyncio.wait_for(node.process_message(si.message(si.step_data())), 5)
    assert reply["type"] == "step"


@pytest.mark.parametrize("leave", ["own", "through self"])
async def test_a_cancel_that_arrives_while_leaving_the_gate_wins_over_the_requests_error(make_node, leave):
    """A request that failed (its component's init raised) and is cancelled
    while it waits for the condition to leave the gate leaves it, then ends
    cancelled: the cancel is not turned into the catch-all's error reply,
    whether the leave is the class's own or goes through the instance."""
    init_gate = si.Gate()
    node = await make_node(si.component_class(init_gate=init_gate, fail_init=RuntimeError("init broke")))
    if leave == "through self":
        node._end_processing = functools.partial(type(node)._end_processing, node)
    step = asyncio.create_task(node.process_message(si.message(si.step_data())))
    await asyncio.wait_for(init_gate.entered.wait(), 5)
    holder, release = await hold(node._active_processing_cond)
    init_gate.release.set()
    for _ in range(5):
        await asyncio.sleep(0)
    assert not step.done() and node._active_processing_count == 1
    step.cancel()
    release.set()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(step, 5)
    await holder
    assert node._active_processing_count == 0 and gate_is_free(node)


async def test_unique_ids_interleave_but_never_overlap_themselves(make_node):
    active, overlaps, peak = {}, [], [0]

    def output():
        return dict(si.STEP_OUTPUT)

    class Tracking(si.component_class(step_output=output)):
        async def compute_step(self, **kwargs):
            uid = self.context_uid
            if active.get(uid):
                overlaps.append(uid)
            active[uid] = True
            peak[0] = max(peak[0], sum(active.values()))
            for _ in range(3):
                await asyncio.sleep(0)
            active[uid] = False
            return output()

        async def init(self):
            self.context_uid = len(Tracking.instances) - 1

    node = await make_node(Tracking)
    uids = [f"sim-{i}" for i in range(50)]
    msgs = [si.message(si.step_data(), unique_id=uid) for _ in range(4) for uid in uids]
    replies = await asyncio.gather(*(node.process_message(m) for m in msgs))
    assert all(r["type"] == "step" for r in replies)
    assert overlaps == [] and peak[0] > 1
    assert node._episode_step_by_unique == {uid: 4 for uid in uids}
    assert node._active_processing_count == 0 and gate_is_free(node)


async def test_update_barrier_waits_for_a_step_in_flight(make_node):
    gate = si.Gate()
    node = await make_node(si.component_class(step_gate=gate))
    step = asyncio.create_task(node.process_message(si.message(si.step_data())))
    await asyncio.wait_for(gate.entered.wait(), 5)
    raising = asyncio.create_task(node._raise_update_barrier())
    await asyncio.sleep(0.01)
    assert not raising.done() and node._is_updating_model is True
    gate.release.set()
    assert (await asyncio.wait_for(step, 5))["type"] == "step"
    holder = await asyncio.wait_for(raising, 5)  # woken by the step's leave
    assert node._active_processing_count == 0
    await node._lower_update_barrier(holder)
    assert gate_is_free(node) and node._is_updating_model is False


@pytest.mark.parametrize("side", ["enter", "leave"])
async def test_a_step_takes_the_condition_held_by_another_task(make_node, side):
    """The gate's count changes only under the condition: a step whose enter or
    leave meets the condition held by another task waits for it."""
    step_gate = si.Gate()
    node = await make_node(si.component_class(step_gate=step_gate))
    if side == "enter":
        step_gate.release.set()
        holder, release = await hold(node._active_processing_cond)
        step = asyncio.create_task(node.process_message(si.message(si.step_data())))
    else:
        step = asyncio.create_task(node.process_message(si.message(si.step_data())))
        await asyncio.wait_for(step_gate.entered.wait(), 5)
        holder, release = await hold(node._active_processing_cond)
        step_gate.release.set()
    for _ in range(5):
        await asyncio.sleep(0)
    assert not step.done()
    assert step_gate.entered.is_set() == (side == "leave")
    assert node._active_processing_count == (0 if side == "enter" else 1)
    release.set()
    assert (await asyncio.wait_for(step, 5))["type"] == "step"
    await holder
    assert node._active_processing_count == 0 and gate_is_free(node)


@pytest.mark.parametrize("flag,count", [(0, 0), (None, 0), (False, True)])
async def test_gate_state_of_other_kinds_is_read_as_its_truth_and_number(make_node, flag, count):
    """A flag or count that host code set to a value of another kind (0, None,
    a bool) is read for its truth and number, as under the condition."""
    node = await make_node()
    node._is_updating_model, node._active_processing_count = flag, count
    reply = await node.process_message(si.message(si.step_data()))
    assert reply["type"] == "step"
    assert node._active_processing_count == int(count) and gate_is_free(node)
