"""A historian started after a crash goes on with the skill and the cycles the group's last historian
was recording, kept on the server; a group that never saw a skill boundary begins with the configured
skill."""
import glob
import json
import os
import signal

import pyarrow.parquet as pq
import pytest

from rk_messages import step
from rk_peers import kill, spawn
from rk_streams import (EPISODES, GROUP, RESULTS, clock_past, heartbeats_lapsed, pending, pending_ids, send, table_rows,
                        wait_until)

RESULT = {"type": "ppo_training_result", "mean_reward": 1.0}
BOUNDARY = {"type": "skill_training_started", "skill_name": "s2", "total_cycles": 4}


def tables(out, cycle):
    """Rows of the step tables (or cycle summaries), final files and parts, the restart's suffixed names included."""
    paths = glob.glob(os.path.join(out, "*.parquet")) + glob.glob(os.path.join(out, "*.parts", "part-*.parquet"))
    return [r for p in paths if ("_cycle_summary" in p) == cycle for r in pq.read_table(p).to_pylist()
            if not r.get("is_metadata")]


def rows_by_skill(rows):
    counts = {}
    for r in rows:
        counts[r["skill_name"]] = counts.get(r["skill_name"], 0) + 1
    return counts


async def test_a_historian_started_after_a_kill_goes_on_with_the_skill_and_its_cycles(redis_sync, redis_url,
                                                                                     tmp_path):
    out = str(tmp_path / "out")
    attrs = {"CONSUMER_GRACE_S": 1.0}
    first = spawn(redis_url, out, consumer="h1", attrs=attrs)
    try:
        for i in range(5):
            send(redis_sync, step(step_number=i))
        send(redis_sync, BOUNDARY)
        for i in range(5, 10):
            last = send(redis_sync, step(step_number=i))
        # A trainer's result comes well after the skill's boundary: not within its millisecond.
        await clock_past(redis_sync, last)
        send(redis_sync, RESULT, stream=RESULTS)
        # The cycle is through: its row and its steps are published, every entry acknowledged.
        await wait_until(lambda: len(tables(out, cycle=True)) == 1 and len(tables(out, cycle=False)) == 10 and
                         pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0, timeout=30)
    finally:
        kill(first)
    await heartbeats_lapsed(redis_sync)
    state = json.loads(redis_sync.get(f"{GROUP}:skill_state"))
    assert (state["skill"], state["cycles"]["s2"], state["totals"]) == ("s2", 1, {"s2": 4})
    second = spawn(redis_url, out, consumer="h2", attrs=attrs)
    try:
        for i in range(10, 25):
            send(redis_sync, step(step_number=i))
        send(redis_sync, RESULT, stream=RESULTS)
        await wait_until(lambda: len(tables(out, cycle=False)) == 25 and pending(redis_sync, RESULTS) == 0,
                         timeout=30)
        second.terminate()
        second.wait(60)
    finally:
        kill(second)
    rows = tables(out, cycle=False)
    assert sorted(r["step_number"] for r in rows) == list(range(25))
    # Five steps before the boundary are the configured skill's; the rest, the restart's included, are s2's.
    assert rows_by_skill(rows) == {"reach": 5, "s2": 20}
    assert sorted((r["skill_name"], r["cycle_index"]) for r in tables(out, cycle=True)) == [("s2", 1), ("s2", 2)]


async def test_a_group_that_never_saw_a_boundary_begins_with_the_configured_skill(redis_sync, redis_url, running,
                                                                                  tmp_path):
    out = str(tmp_path / "out")
    k, _ = await running(output_path=out, skill_name="reach", training_results_start_id="0")
    for i in range(3):
        send(redis_sync, step(step_number=i))
    send(redis_sync, RESULT, stream=RESULTS)
    await wait_until(lambda: pending(redis_sync, RESULTS) == 0 and pending(redis_sync) == 0)
    await k.disconnect()
    assert rows_by_skill(table_rows(out)) == {"reach": 3}
    assert json.loads(redis_sync.get(f"{GROUP}:skill_state"))["skill"] == "reach"


@pytest.mark.parametrize("point", ["before", "after"])
async def test_a_kill_at_a_cycle_row_neither_repeats_nor_skips_an_index(redis_sync, redis_url, tmp_path, point):
    """Killed with the second result's cycle row about to be published, or published and not yet acknowledged:
    the restart writes that row once, with index 2, and the next result's row gets 3."""
    out = str(tmp_path / "out")
    attrs = {"CONSUMER_GRACE_S": 1.0, "CLAIM_INTERVAL_S": 0.2}
    first = spawn(redis_url, out, consumer="h1", attrs=attrs, env={"RK_KILL_AT_CYCLE_ROW": f"{point}:2"})
    try:
        for reward in (1.0, 2.0):
            send(redis_sync, dict(RESULT, mean_reward=reward), stream=RESULTS)
        assert first.wait(60) == -signal.SIGKILL
    finally:
        kill(first)
    await heartbeats_lapsed(redis_sync)
    second = spawn(redis_url, out, consumer="h2", attrs=attrs)
    try:
        send(redis_sync, dict(RESULT, mean_reward=3.0), stream=RESULTS)
        await wait_until(lambda: len(tables(out, cycle=True)) >= 3 and pending(redis_sync, RESULTS) == 0, timeout=30)
        second.terminate()
        second.wait(60)
    finally:
        kill(second)
    rows = sorted((r["average_reward"], r["cycle_index"]) for r in tables(out, cycle=True))
    assert rows == [(1.0, 1), (2.0, 2), (3.0, 3)]


def steps_by_number(rows):
    numbers = [r["step_number"] for r in rows]
    assert sorted(numbers) == sorted(set(numbers)), "a step written twice"
    return {r["step_number"]: r["skill_name"] for r in rows}


async def restart_until_cycles(redis_sync, redis_url, out, attrs, after, cycles, result):
    """Once the killed historian's heartbeat lapsed, a second one takes over; `result`, sent in a millisecond
    after the entry `after`, closes a cycle. Stops it in order once `cycles` cycle rows are written and nothing
    is pending."""
    await heartbeats_lapsed(redis_sync)
    second = spawn(redis_url, out, consumer="h2", attrs=attrs)
    try:
        await clock_past(redis_sync, after)
        send(redis_sync, result, stream=RESULTS)
        await wait_until(lambda: len(tables(out, cycle=True)) == cycles and pending(redis_sync) == 0 and
                         pending(redis_sync, RESULTS) == 0, timeout=30)
        second.terminate()
        second.wait(60)
    finally:
        kill(second)


async def test_steps_buffered_around_a_boundary_at_a_kill_keep_their_skills(redis_sync, redis_url, tmp_path):
    """Killed with a skill's last steps and the next skill's first ones in its buffer, the boundary between them
    handled and acknowledged: the restart takes the steps over after the saved state has the new skill, and
    still writes each one once, under the skill it was sent under."""
    out = str(tmp_path / "out")
    attrs = {"CONSUMER_GRACE_S": 1.0}
    ids = [send(redis_sync, step(step_number=i)) for i in range(5)]
    send(redis_sync, BOUNDARY)
    ids += [send(redis_sync, step(step_number=i)) for i in range(5, 10)]
    first = spawn(redis_url, out, consumer="h1", attrs=attrs)
    try:
        # Steps wait in the buffer for a training result; the boundary's entry is through.
        await wait_until(lambda: pending_ids(redis_sync) == set(ids), timeout=30)
    finally:
        kill(first)
    assert tables(out, cycle=False) == []
    await restart_until_cycles(redis_sync, redis_url, out, attrs, ids[-1], 1, RESULT)
    assert steps_by_number(tables(out, cycle=False)) == {i: "reach" if i < 5 else "s2" for i in range(10)}
    assert [(r["skill_name"], r["cycle_index"]) for r in tables(out, cycle=True)] == [("s2", 1)]


async def test_a_result_pending_at_a_kill_goes_to_its_own_skill_after_the_next_boundary(redis_sync, redis_url,
                                                                                       tmp_path):
    """A skill's result and the next skill's boundary read in one batch; killed with the result's cycle row
    about to be published. The restart takes the input stream's entries over first (the boundary among them),
    then the result: its row is the first skill's, at the index saved for it, and the next skill counts from 1."""
    out = str(tmp_path / "out")
    attrs = {"CONSUMER_GRACE_S": 1.0}
    first = spawn(redis_url, out, consumer="h1", attrs=attrs, env={"RK_KILL_AT_CYCLE_ROW": "before:1"})
    try:
        # Sent at once, so that its next read brings them all, each in a millisecond of its own: the steps,
        # the result, the boundary and the next skill's steps.
        seconds, micros = redis_sync.time()
        ms = seconds * 1000 + micros // 1000 + 1
        sent = redis_sync.pipeline(transaction=True)
        for i in range(5):
            sent.xadd(EPISODES, {"data": json.dumps(step(step_number=i))}, id=f"{ms}-{i}")
        sent.xadd(RESULTS, {"data": json.dumps(RESULT)}, id=f"{ms + 1}-0")
        sent.xadd(EPISODES, {"data": json.dumps(BOUNDARY)}, id=f"{ms + 2}-0")
        for i in range(5, 10):
            sent.xadd(EPISODES, {"data": json.dumps(step(step_number=i))}, id=f"{ms + 2}-{i - 4}")
        last = sent.execute()[-1]
        assert first.wait(60) == -signal.SIGKILL
    finally:
        kill(first)
    # Killed with the boundary read and not yet handled.
    assert pending(redis_sync) == 10 and pending(redis_sync, RESULTS) == 1
    await restart_until_cycles(redis_sync, redis_url, out, attrs, last, 2, dict(RESULT, mean_reward=2.0))
    rows = sorted((r["skill_name"], r["cycle_index"], r["average_reward"]) for r in tables(out, cycle=True))
    assert rows == [("reach", 1, 1.0), ("s2", 1, 2.0)]
    assert steps_by_number(tables(out, cycle=False)) == {i: "reach" if i < 5 else "s2" for i in range(10)}
    assert json.loads(redis_sync.get(f"{GROUP}:skill_state"))["cycles"] == {"reach": 1, "s2": 1}
