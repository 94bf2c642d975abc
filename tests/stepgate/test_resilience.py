"""Failures met on the way: whole tracebacks for the node's own step checks,
a catch-all that never lets an ordinary error out, and a bounded wait that
one cancel always ends."""
import asyncio
import collections.abc

import pytest

import stepgate_standins as si
from orvia_core.networking.event_base import EventMessage


@pytest.mark.parametrize("data,output,last_line", [
    ({"type": "step", "result": {"sim_reward": 1.0}}, None, "ValueError: sim_sensors is required for step request"),
    ({"type": "step"}, None, "KeyError: 'result'"),
    (si.step_data(step=1), (1, 2, 3), "ValueError: compute_step returned a tuple of 3 items; expected 7"),
])
async def test_node_own_step_failures_print_the_whole_traceback(make_node, capsys, data, output, last_line):
    node = await make_node(si.component_class(step_output=output))
    reply = await node.process_message(si.message(data))
    assert reply["type"] == "error"
    err = capsys.readouterr().err
    assert err.startswith("Traceback (most recent call last):\n")
    assert "in test_node_own_step_failures_print_the_whole_traceback" in err  # the road that led here
    assert "in Stepgate._handle_step_request" in err
    assert err.rstrip().endswith(last_line)


class RaisingData(collections.abc.Mapping):
    """A data mapping whose every item read raises."""

    def __getitem__(self, key):
        raise RuntimeError(f"cannot read {key}")

    def __iter__(self):
        return iter(["type"])

    def __len__(self):
        return 1


class RaisingMessage(EventMessage):
    """A message whose `data` read raises."""

    @property
    def data(self):
        raise RuntimeError("data is gone")

    @data.setter
    def data(self, value):
        pass


@pytest.mark.parametrize("msg,error", [
    (si.message(RaisingData(), correlation_id="c1", message_id="5-0"), "cannot read type"),
    (RaisingMessage("5-0", 0.0, {}, "c1", "u1"), "data is gone"),
])
async def test_catch_all_never_lets_an_ordinary_error_out(make_node, msg, error):
    node = await make_node()
    reply = await node.process_message(msg)
    assert reply["type"] == "error" and reply["error"] == error and reply["fatal"] is False
    assert reply["message_id"] == "5-0" and reply["correlation_id"] == "c1"
    assert reply["request_type"] is None


class ReleasingCondition(asyncio.Condition):
    """A condition whose wait() is a future the test completes; completing it
    also cancels the waiting task, as a cancel landing just when the wait
    ends would."""

    def __init__(self):
        super().__init__()
        self.waiting = asyncio.Event()
        self.future = None
        self.task = None

    def wait(self):
        self.future = asyncio.get_running_loop().create_future()
        self.future.add_done_callback(lambda _: self.task.cancel())
        self.waiting.set()
        return self.future


async def test_bounded_wait_ends_on_a_cancel_that_wait_for_swallowed(make_node):
    node = await make_node()
    cond = node._active_processing_cond = ReleasingCondition()
    node._is_updating_model = True
    task = cond.task = asyncio.create_task(node._wait_for_model_update(timeout_s=30))
    await asyncio.wait_for(cond.waiting.wait(), 5)
    node._is_updating_model = False  # the wait would end normally now
    cond.future.set_result(True)
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 5)
    assert task.cancelled() and not cond.locked()
