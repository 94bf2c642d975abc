"""The node's fast paths read fields that asyncio and logging keep private;
where such a field is missing, of another kind, or the interpreter is not the
version they were read from, the public way is taken and the result is the
same.  Each case is built so that the fast path cannot give the expected
result."""
import asyncio
import json
import logging
import os
import subprocess
import sys

import stepgate_standins as si


async def test_gate_uses_the_conditions_public_methods_when_its_lock_field_is_absent(make_node):
    """Without the condition's `_lock` the gate cannot be entered or left
    through the lock's own fields: every enter and leave goes through the
    condition's public acquire and release."""
    node = await make_node()
    cond = node._active_processing_cond
    calls = []
    acquire, release = cond.acquire, cond.release

    async def counted_acquire():
        calls.append("acquire")
        return await acquire()

    def counted_release():
        calls.append("release")
        release()

    del cond._lock
    cond.acquire, cond.release = counted_acquire, counted_release
    for unique_id in ("a", "b", "a"):
        reply = await asyncio.wait_for(node.process_message(si.message(si.step_data(), unique_id=unique_id)), 5)
        assert reply["type"] == "step"
    assert calls == ["acquire", "release"] * 6  # the enter and the leave of each step
    assert node._active_processing_count == 0 and not cond.locked()


class LevelCache(dict):
    """A logger level cache of another kind: what it stores says debug is
    off, what it answers says on."""

    def __getitem__(self, level):
        return level == logging.DEBUG or super().__getitem__(level)


async def test_debug_lines_follow_the_loggers_answer_when_its_cache_is_of_another_kind(make_node, caplog,
                                                                                       monkeypatch):
    node = await make_node()
    logger = logging.getLogger(si.LOGGER)
    assert not logger.isEnabledFor(logging.DEBUG)
    monkeypatch.setattr(logger, "_cache", LevelCache({logging.DEBUG: False}))
    msg = si.message(si.step_data(), unique_id="u1", message_id="3-0")
    assert (await node.process_message(msg))["type"] == "step"
    assert "[Stepgate] Processing message: id=3-0, unique_id=u1" in si.logged(caplog, logging.DEBUG)


# Run in a child: the interpreter reports another version while the module
# is imported (everything it imports is imported first), then its own again.
OTHER_VERSION = r"""
import asyncio, json, sys
import stepgate_standins as si

calls = {"Lock.acquire": 0, "current_task": 0}
lock_acquire, current_task = asyncio.Lock.acquire, asyncio.current_task

async def counted_acquire(self):
    calls["Lock.acquire"] += 1
    return await lock_acquire(self)

def counted_current_task(loop=None):
    calls["current_task"] += 1
    return current_task(loop)

asyncio.Lock.acquire, asyncio.current_task = counted_acquire, counted_current_task
reported = sys.version_info
sys.version_info = (3, 12, 0, "final", 0)
from orvia_core.networking.remote_agent.v2 import stepgate
sys.version_info = reported

async def main():
    node = stepgate.Stepgate(si.make_context(), si.component_class())
    await node.init()
    node._lock_schema(si.locked_bundle())
    # The flag says not ready; the event's public answer says ready.
    node._schema_ready.clear()
    node._schema_ready.is_set = lambda: True
    reply = await node.process_message(si.message(si.step_data()))
    await node.reset()  # checks for a cancellation after each component's reset
    print(json.dumps({"reply": reply["type"], "calls": calls, "count": node._active_processing_count,
                      "free": not node._active_processing_cond.locked()}))

asyncio.run(main())
"""


def test_another_interpreter_version_takes_the_public_way():
    """On a version the fields were not read from, the event, the lock and the
    running task are all asked through their public methods."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__),
                                                       os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-c", OTHER_VERSION], capture_output=True, text=True, timeout=120,
                         env=env)
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout.strip().splitlines()[-1])
    assert result["reply"] == "step"
    assert result["calls"]["Lock.acquire"] >= 1 and result["calls"]["current_task"] >= 1
    assert result["count"] == 0 and result["free"]
