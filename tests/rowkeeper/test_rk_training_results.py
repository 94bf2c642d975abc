"""Training results: which are accepted, the per-skill records, and the order of a cycle boundary."""
import os

import pyarrow.parquet as pq
import pytest

from rk_messages import message, step

STAT_KEYS = ["reward_max", "reward_min", "episode_count", "mean_length", "min_length", "max_length",
             "success_rate", "scenarios_mastered"]


async def buffered(k, n=2):
    for i in range(n):
        await k.process_message(message(step(step_number=i)))
    assert len(k._pending_rows) == n


def step_rows(k):
    if not os.path.isdir(k._parts_dir):
        return []
    return [r for name in sorted(os.listdir(k._parts_dir)) for r in pq.read_table(os.path.join(k._parts_dir, name)).to_pylist()]


@pytest.mark.parametrize("payload, accepted", [
    ({"type": "ppo_training_result", "mean_reward": 1.5, "cycle": 0}, True),
    ({"training_result": {"status": "success"}}, True),
    ({"training_result": {}}, True),
    ({"training_result": {"status": ""}}, True),
    ({"training_result": {"status": None}}, True),
    ({"type": "ppo_training_result", "training_result": "done"}, True),
    ({"training_result": {"status": "failed"}}, False),
    ({"training_result": {"status": "Success"}}, False),
    ({"training_result": {"status": True}}, False),
])
async def test_accepted_and_ignored_results(keeper, payload, accepted):
    await buffered(keeper)
    keeper._last_cycle_steps_per_sec["drive"] = "previous"
    keeper._current_skill_name = "drive"
    await keeper.process_message(message(payload))
    if accepted:
        assert keeper._pending_rows == [] and len(step_rows(keeper)) == 2
        assert keeper._cycle_indices["drive"] == 1 and keeper._cycle_part_index == 1
        assert keeper._last_cycle_steps_per_sec == {"drive": None}
    else:
        assert len(keeper._pending_rows) == 2 and step_rows(keeper) == []
        assert keeper._cycle_indices == {} and not os.path.exists(keeper._cycle_parts_dir)
        assert keeper._last_cycle_steps_per_sec == {"drive": "previous"}


async def test_records_are_replaced_whole(keeper):
    full = {"type": "ppo_training_result", "steps_per_sec": 120.0, "scenario_idx": 3, "reward_max": 9.0,
            "reward_min": 1.0, "episode_count": 4, "mean_length": 10.5, "min_length": 2, "max_length": 20,
            "success_rate": 0.25, "scenarios_mastered": 1, "extra": "ignored"}
    await keeper.process_message(message(full))
    stats = keeper._last_cycle_episode_stats[""]
    assert list(stats) == STAT_KEYS and stats == {k: full[k] for k in STAT_KEYS}
    assert keeper._last_cycle_scenario_idx == {"": 3}
    await keeper.process_message(message({"type": "ppo_training_result", "reward_max": 5.0}))
    assert keeper._last_cycle_episode_stats[""] == dict.fromkeys(STAT_KEYS) | {"reward_max": 5.0}
    assert keeper._last_cycle_steps_per_sec == {"": None} and keeper._last_cycle_scenario_idx == {"": None}


async def test_order_cycle_row_drain_then_callback(make_keeper):
    k = make_keeper(callback_url="http://127.0.0.1:9", job_id="j", skill_name="drive")
    await k.init()
    await buffered(k)
    calls = []
    cls = type(k)

    def finalize(reward, cycle=None):
        calls.append(("cycle", len(k._pending_rows)))
        cls._finalize_cycle_summary(k, reward, cycle)

    async def drain():
        await cls._drain_pending(k)
        calls.append(("drain", len(k._pending_rows)))
        k._current_skill_name = "switched during the drain"

    def payload(skill):
        body = cls._cycle_callback_payload(k, skill)
        calls.append(("payload", body["iteration"], body["mean_reward"]))
        return body

    async def fire(skill, body=None):
        calls.append(("callback", skill, body["skill_name"]))
        return True

    k._finalize_cycle_summary, k._drain_pending = finalize, drain
    k._cycle_callback_payload, k._fire_cycle_callback = payload, fire
    await k.process_message(message({"type": "ppo_training_result", "cycle": 4, "mean_reward": 2.0}))
    assert k._callback_tasks and calls == [("cycle", 2), ("drain", 0), ("payload", 4, 2.0)]
    for task in list(k._callback_tasks):
        await task
    assert calls[-1] == ("callback", "drive", "drive") and k._callback_tasks == set()


async def test_a_failed_cycle_row_still_drains_the_steps(make_keeper):
    k = make_keeper(callback_url="http://127.0.0.1:9", job_id="j", skill_name="drive")
    await k.init()
    await buffered(k, 3)
    with pytest.raises(Exception) as failure:
        await k.process_message(message({"type": "ppo_training_result", "cycle": 0, "mean_reward": "high"}))
    assert not isinstance(failure.value, NotImplementedError)
    # The steps are written; the statistics are recorded; no metrics go out for it.
    assert k._pending_rows == [] and [r["step_number"] for r in step_rows(k)] == [0, 1, 2]
    assert k._last_cycle_steps_per_sec == {"drive": None} and k._callback_tasks == set()
    # Later results go on as usual, into the part the failed row left open.
    sent = []

    async def fire(skill, body=None):
        sent.append(body["iteration"])

    k._fire_cycle_callback = fire
    await buffered(k, 1)
    await k.process_message(message({"type": "ppo_training_result", "cycle": 1, "mean_reward": 1.0}))
    for task in list(k._callback_tasks):
        await task
    assert sent == [1] and len(step_rows(k)) == 4
    await k.disconnect()
    rows = pq.read_table(k._cycle_output_file).to_pylist()
    assert [(r["cycle_index"], r["is_metadata"]) for r in rows] == [(0, True), (2, False)]
