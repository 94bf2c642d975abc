"""Each step row and cycle row goes to the skill of the latest boundary sent before its entry, whatever order
the historian handles the entries in (taken over late, delivered again); the boundaries the group may still
deliver again are kept in its saved state."""
import json

import pytest

from orvia_core._testing.job_service import JobService
from rk_messages import step
from rk_streams import EPISODES, GROUP, RESULTS, connected, cycle_rows, table_rows, wait_until

RESULT = {"type": "ppo_training_result", "mean_reward": 1.0}


def boundary(skill, total=None):
    return {"type": "skill_training_started", "skill_name": skill, "total_cycles": total}


def steps_at(ms, first, count):
    """Steps numbered first.. at ids ms-first.."""
    return [(EPISODES, f"{ms}-{n}", step(step_number=n)) for n in range(first, first + count)]


def place(entry_id):
    return tuple(map(int, entry_id.split("-")))


def fields_of(data):
    return {b"data": json.dumps(data).encode()}


# (stream, id, data) in the order the historian handles them (not always the order sent), then the skill of
# each step number and the (skill, cycle index) of each cycle row.
CASES = {
    "steps taken over after their skill's end": (
        [(EPISODES, "1000-5", boundary("s2")), *steps_at(1000, 0, 5), *steps_at(1001, 5, 2)],
        {**dict.fromkeys(range(5), "reach"), 5: "s2", 6: "s2"}, []),
    "a boundary taken over after a later one": (
        [(EPISODES, "3000-0", boundary("s3")), (EPISODES, "1000-0", boundary("s2")), *steps_at(2000, 0, 2),
         *steps_at(3000, 2, 2), *steps_at(500, 4, 1)],
        {0: "s2", 1: "s2", 2: "s3", 3: "s3", 4: "reach"}, []),
    "a result handled after the next skill's boundary": (
        [*steps_at(1000, 0, 2), (EPISODES, "2000-0", boundary("s2")), (RESULTS, "1500-0", RESULT),
         (RESULTS, "2500-0", RESULT)],
        {0: "reach", 1: "reach"}, [("reach", 1), ("s2", 1)]),
    # Within one millisecond the ids do not order the two streams: the result closes the cycle before the boundary.
    "a result in its boundary's millisecond": (
        [(EPISODES, "2000-3", boundary("s2")), (RESULTS, "2000-7", RESULT), (RESULTS, "2001-0", RESULT)],
        {}, [("reach", 1), ("s2", 1)]),
}


@pytest.mark.parametrize("handled, skills, cycles", CASES.values(), ids=CASES.keys())
async def test_rows_go_to_the_skill_their_entry_was_sent_under(redis_sync, redis_url, make_keeper, handled, skills,
                                                               cycles):
    k = await connected(make_keeper, redis_url, results_from="0", skill_name="reach")
    for stream, entry_id, data in sorted(handled, key=lambda e: (e[0], place(e[1]))):
        redis_sync.xadd(stream, fields_of(data), id=entry_id)
    # Each entry delivered to this consumer, then handled in the order given.
    for stream in (EPISODES, RESULTS):
        redis_sync.xreadgroup(GROUP, k.consumer_name, {stream: ">"})
    for stream, entry_id, data in handled:
        await k._handle_entry(stream, entry_id.encode(), fields_of(data))
    newest = max((e for e in handled if e[2].get("type") == "skill_training_started"), key=lambda e: place(e[1]))
    assert k._current_skill_name == newest[2]["skill_name"]
    await k.disconnect()
    assert {r["step_number"]: r["skill_name"] for r in table_rows(k.output_path)} == skills
    assert [(r["skill_name"], r["cycle_index"]) for r in cycle_rows(k.output_path)] == cycles


async def test_a_boundary_handled_again_neither_reports_its_skill_again_nor_moves_its_cycles(
        redis_sync, redis_url, make_keeper, running):
    """Its entry delivered again after it was handled (a kill before its acknowledgement, the group made again):
    a historian started after it goes on with the saved boundaries and handles it as one already seen."""
    with JobService() as service:
        first = await connected(make_keeper, redis_url, results_from="0", skill_name="reach",
                                callback_url=service.url, job_id="j")
        at = redis_sync.xadd(EPISODES, fields_of(boundary("s2", 3)))
        redis_sync.xadd(EPISODES, fields_of(step(step_number=0)))
        redis_sync.xadd(RESULTS, fields_of(RESULT), id=f"{int(at.split(b'-')[0]) + 1}-0")
        assert await first._read_batch(block=None, count=100) == 3
        await first.disconnect()
        await wait_until(lambda: len(service.paths()) == 2)
        second, _ = await running(skill_name="reach", callback_url=service.url, job_id="j",
                                  training_results_start_id="0")
        await second._handle_entry(EPISODES, at, fields_of(boundary("s2", 3)))
        assert (second._current_skill_name, second._cycle_indices, second._skill_total_cycles) == (
            "s2", {"s2": 1}, {"s2": 3})
        await second.disconnect()
    assert sorted(p.rsplit("/", 1)[1] for p in service.paths()) == ["cycle-metrics", "skill-start"]
    assert json.loads(redis_sync.get(f"{GROUP}:skill_state"))["cycles"] == {"s2": 1}


async def test_the_saved_boundaries_are_those_the_group_may_deliver_again(redis_sync, redis_url, make_keeper):
    k = await connected(make_keeper, redis_url, results_from="0", skill_name="reach")
    for n, skill in enumerate(("s1", "s2", "s3"), start=1):
        redis_sync.xadd(EPISODES, fields_of(boundary(skill)), id=f"{n}000-0")
        redis_sync.xadd(EPISODES, fields_of(step(step_number=n)), id=f"{n}000-1")
        redis_sync.xadd(RESULTS, fields_of(RESULT), id=f"{n}001-0")
    assert await k._read_batch(block=None, count=100) == 9
    # Saved with the last result, when the oldest entry pending was the last boundary: the one before it stays
    # for what comes after the floor; older ones go.
    state = json.loads(redis_sync.get(f"{GROUP}:skill_state"))
    assert state["skill"] == "s3" and state["boundaries"] == [["2000-0", "s2"], ["3000-0", "s3"]]
    await k.disconnect()
    assert [(r["skill_name"], r["cycle_index"]) for r in cycle_rows(k.output_path)] == [
        ("s1", 1), ("s2", 1), ("s3", 1)]
