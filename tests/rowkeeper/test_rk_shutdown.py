"""The ordered shutdown over a real Redis server: once only, the backlog, callbacks, leftovers, nothing lost."""
import asyncio
import gc
import json
import logging
import os
import subprocess
import sys

import pyarrow.parquet as pq
import pytest

from rk_messages import message, step
from rk_runs import assert_every_run_in_its_own_files
from rk_streams import EPISODES, GROUP, RESULTS, cancel, connected, pending, send, stream_in, wait_until
from test_rk_recovery import limited  # noqa: F401

LOGGER = "orvia_core.networking.remote_historian.v2.rowkeeper"
PAIR_CHILD = os.path.join(os.path.dirname(__file__), "rk_pair_child.py")


def lines(caplog, level=logging.WARNING):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


def step_numbers(path):
    return pq.read_table(path).column("step_number").to_pylist()


async def test_shutdown_runs_once_for_every_caller(keeper):
    runs = []
    gate = asyncio.Event()

    async def close():
        runs.append(1)
        await gate.wait()

    keeper._close = close
    callers = [asyncio.create_task(keeper.disconnect()) for _ in range(3)]
    await wait_until(lambda: runs)
    await asyncio.sleep(0)
    assert not any(c.done() for c in callers)
    gate.set()
    await asyncio.wait_for(asyncio.gather(*callers), 5)
    await keeper.disconnect()
    assert runs == [1] and keeper._closed is True and keeper._is_running is False


async def test_never_connected_still_writes_everything(keeper, caplog):
    for i in range(3):
        await keeper.process_message(message(step(step_number=i)))
    await keeper.disconnect()
    assert step_numbers(keeper._output_file) == [0, 1, 2]
    assert not os.path.exists(keeper._parts_dir) and lines(caplog) == []


async def test_backlog_is_read_at_shutdown(redis_sync, redis_url, make_keeper, caplog):
    k = await connected(make_keeper, redis_url, skill_name="drive")
    for i in range(1200):
        send(redis_sync, step(step_number=i))
    send(redis_sync, {"type": "ppo_training_result", "cycle": 0, "mean_reward": 1.0}, stream=RESULTS)
    for i in range(1200, 1210):
        send(redis_sync, step(step_number=i))
    await k.disconnect()
    assert step_numbers(k._output_file) == list(range(1210))
    assert len(pq.read_table(k._cycle_output_file)) == 2
    assert pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0
    assert lines(caplog) == [] and k.redis_client is None


async def test_final_read_failure_and_deadline(keeper, caplog):
    calls = []

    async def failing(block, count=10):
        calls.append((block, count))
        raise ConnectionError("gone")

    keeper.redis_client = object()
    keeper._read_batch = failing
    await keeper._read_remaining()
    assert calls == [(None, 500)]
    assert lines(caplog) == ["[Rowkeep] Final read before shutdown failed: gone"]
    caplog.clear()

    async def slow(block, count=10):
        calls.append(count)
        await asyncio.sleep(0.1)
        return 500

    keeper.FINAL_READ_TIMEOUT_S = 0.05
    keeper._read_batch = slow
    await keeper._read_remaining()
    assert calls[1:] == [500]
    assert lines(caplog) == ["[Rowkeep] Stopped reading the backlog after 0.05s at shutdown; later entries are "
                             "not in the historian"]


@pytest.mark.parametrize("trouble", ["a read fails", "the time runs out during a read"])
async def test_a_final_read_that_stops_early_writes_every_entry_it_read(redis_sync, redis_url, make_keeper, caplog,
                                                                        trouble):
    """The final read asks for the next batch while it handles one.  When the third read fails, or the
    second ends after the time is up, the two batches read are written in order and the rest is left for
    the next start; no read is left behind."""
    k = await connected(make_keeper, redis_url)
    for i in range(1700):
        send(redis_sync, step(step_number=i))
    k.FINAL_READ_TIMEOUT_S = 2.0
    own_read, reads, first = k.redis_client.xreadgroup, [], []

    async def read(*args, **kwargs):
        reads.append(kwargs.get("count"))
        first.append(asyncio.get_running_loop().time())  # the final read's time runs from before the first
        if trouble == "a read fails" and len(reads) == 3:
            raise ConnectionError("gone")
        if trouble != "a read fails" and len(reads) == 2:
            # Ends once the time is surely up (the same clock as the final read's).
            while asyncio.get_running_loop().time() < first[0] + 2.05:
                await asyncio.sleep(0.05)
        return await own_read(*args, **kwargs)

    k.redis_client.xreadgroup = read
    await k.disconnect()
    assert step_numbers(k._output_file) == list(range(1000)) and pending(redis_sync) == 0
    rest = redis_sync.xreadgroup(GROUP, "next-start", {EPISODES: ">"}, count=5000)[0][1]
    assert [json.loads(fields[b"data"])["step_number"] for _, fields in rest] == list(range(1000, 1700))
    assert reads == [500] * (3 if trouble == "a read fails" else 2)
    assert lines(caplog) == (["[Rowkeep] Final read before shutdown failed: gone"] if trouble == "a read fails" else
                             ["[Rowkeep] Stopped reading the backlog after 2.0s at shutdown; later entries are not "
                              "in the historian"])
    gc.collect()
    assert [r.getMessage() for r in caplog.records if r.name == "asyncio"] == []


@pytest.mark.parametrize("stop", ["the loop cancelled", "a shutdown from another task"])
async def test_a_loop_stopped_amid_a_stream_of_entries_writes_each_once(redis_sync, running, stop):
    """The loop asks for the next batch while it handles one.  Stopped while entries stream in (with a
    read under way), every entry is written once, in order, and none is left pending."""
    k, task = await running()
    number = await stream_in(redis_sync, lambda n: step(step_number=n))
    if stop == "the loop cancelled":
        await cancel(task, timeout=30)
    else:
        await asyncio.wait_for(k.disconnect(), 30)
        await asyncio.wait_for(task, 10)
    assert step_numbers(k._output_file) == list(range(number))
    assert pending(redis_sync) == 0


async def test_callbacks_still_running_are_counted_and_left_running(keeper, caplog):
    gate = asyncio.Event()
    quick = asyncio.ensure_future(asyncio.sleep(0))
    slow = [asyncio.ensure_future(gate.wait()) for _ in range(2)]
    for task in [quick, *slow]:
        keeper._callback_tasks.add(task)
        task.add_done_callback(keeper._callback_tasks.discard)
    keeper.CALLBACK_SHUTDOWN_WAIT_S = 0.05
    await keeper.disconnect()
    assert lines(caplog) == ["[Rowkeep] 2 cycle-metrics callback(s) still unsent at shutdown"]
    assert not any(t.done() for t in slow)
    gate.set()
    await asyncio.wait_for(asyncio.gather(*slow), 5)


async def test_a_damaged_step_part_does_not_stop_the_cycle_summary(keeper, caplog):
    await keeper.process_message(message(step()))
    await keeper.process_message(message({"type": "ppo_training_result", "cycle": 0}))
    with open(os.path.join(keeper._parts_dir, "part-00007.parquet"), "wb") as f:
        f.write(b"garbage")
    await keeper.disconnect()
    assert [line.split(";")[0] for line in lines(caplog)] == [
        f"[Rowkeep] Failed to compact 2 part file(s) from {keeper._parts_dir} into {keeper._output_file}"]
    assert sorted(os.listdir(keeper._parts_dir)) == ["part-00000.parquet", "part-00007.parquet"]
    assert len(pq.read_table(keeper._cycle_output_file)) == 2 and not os.path.exists(keeper._output_file)


async def test_shutdown_waits_for_the_loop_inside_a_batch(redis_sync, running):
    k, task = await running()
    inside, release = asyncio.Event(), asyncio.Event()
    own = type(k).process_message

    async def slow_step(msg):
        if msg.data.get("step_number") == 99:
            inside.set()
            await release.wait()
        return await own(k, msg)

    k.process_message = slow_step
    send(redis_sync, step(step_number=98))
    send(redis_sync, step(step_number=99))
    await asyncio.wait_for(inside.wait(), 10)
    closing = asyncio.create_task(k.disconnect())
    await asyncio.sleep(0.05)
    assert not closing.done()
    release.set()
    await asyncio.wait_for(closing, 10)
    await asyncio.wait_for(task, 10)
    assert step_numbers(k._output_file) == [98, 99]
    assert pending(redis_sync) == 0


async def test_rows_left_after_a_failed_final_drain_stay_pending(redis_sync, running, caplog):
    k, task = await running()
    k.FLUSH_RETRY_DELAY_S = 0.0

    def broken(rows):
        raise OSError("disk gone")

    k._flush_rows = broken
    for i in range(3):
        send(redis_sync, step(step_number=i))
    send(redis_sync, step(step_number=1))
    await wait_until(lambda: len(k._pending_rows) == 4)
    await asyncio.wait_for(k.disconnect(), 10)
    await asyncio.wait_for(task, 10)
    assert pending(redis_sync) == 4
    assert lines(caplog, logging.ERROR)[-1] == ("[Rowkeep] 4 buffered row(s) were not written at shutdown; "
                                                "their 4 stream entries stay pending for the next start")


async def test_failed_acknowledgements_are_retried_at_shutdown(redis_sync, running, limited):
    url, deny, allow = limited
    k, task = await running(redis_url=url, attrs={"CLAIM_INTERVAL_S": 3600.0})
    for i in range(3):
        send(redis_sync, step(step_number=i))
    await wait_until(lambda: len(k._pending_rows) == 3)
    deny("xack")
    await k._drain_pending()
    assert pending(redis_sync) == 3 and len(k._unacked_entries) == 3
    allow("xack")
    await asyncio.wait_for(k.disconnect(), 10)
    await asyncio.wait_for(task, 10)
    assert pending(redis_sync) == 0 and step_numbers(k._output_file) == [0, 1, 2]


async def test_a_vanished_group_is_created_again(redis_sync, running, caplog):
    k, task = await running()
    send(redis_sync, step(step_number=1))
    await wait_until(lambda: len(k._pending_rows) == 1)
    await k._drain_pending()
    # The server lost its data (restarted without persistence): stream and group are gone.
    redis_sync.delete(EPISODES, RESULTS)
    await wait_until(lambda: any("NOGROUP" in line for line in lines(caplog)))
    send(redis_sync, step(step_number=2))
    await wait_until(lambda: len(k._pending_rows) == 1)
    assert k._pending_rows[0]["step_number"] == 2
    await asyncio.wait_for(k.disconnect(), 10)
    assert pending(redis_sync) == 0


async def test_nothing_lost(redis_sync, running):
    """Steps and results on both streams, one failed flush, and a backlog of 5,000 entries at shutdown."""
    k, task = await running(skill_name="drive")
    k.FLUSH_RETRY_DELAY_S = 0.01
    own_flush = type(k)._flush_rows
    failures = []

    def flush_failing_once(rows):
        if not failures:
            failures.append(len(rows))
            raise OSError("transient write failure")
        own_flush(k, rows)

    k._flush_rows = flush_failing_once
    number, results = 0, 0
    for _ in range(3):
        for _ in range(150):
            send(redis_sync, step(step_number=number))
            number += 1
        send(redis_sync, {"type": "ppo_training_result", "mean_reward": 1.0}, stream=RESULTS)
        results += 1
    await wait_until(lambda: k._cycle_part_index == 3)
    # The backlog: written in one go, then the shutdown starts at once.
    pipe = redis_sync.pipeline(transaction=False)
    for i in range(5000):
        if i % 2000 == 1999:
            pipe.xadd(RESULTS, {"data": json.dumps({"type": "ppo_training_result", "mean_reward": 2.0})})
            results += 1
        else:
            pipe.xadd(EPISODES, {"data": json.dumps(step(step_number=number))})
            number += 1
    pipe.execute()
    await asyncio.wait_for(k.disconnect(), 60)
    await asyncio.wait_for(task, 10)
    assert failures and step_numbers(k._output_file) == list(range(number))
    summary = pq.read_table(k._cycle_output_file).to_pylist()
    assert len(summary) == 1 + results and summary[0]["is_metadata"]
    assert [r["cycle_index"] for r in summary[1:]] == list(range(1, results + 1))
    assert pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0


def test_historians_in_one_process_shut_down_together(tmp_path):
    """Two historians of a fresh process merge their parts at the same moment, the process's first
    merges: both finish (a bound ends a hang) and each final table holds its own rows."""
    outs = [str(tmp_path / name) for name in ("a", "b")]
    proc = subprocess.Popen([sys.executable, PAIR_CHILD, *outs], env={**os.environ, "ORVIA_RUN_ID": "r"},
                            stderr=subprocess.PIPE, text=True)
    try:
        _, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("the historians did not finish their shutdown")
    assert proc.returncode == 0, err
    for out in outs:
        assert_every_run_in_its_own_files(out, [[0, 1, 2]])


async def test_a_shutdown_leaves_alone_the_parts_folder_another_running_historian_holds(make_keeper, caplog):
    """A historian that never wrote a cycle row still has the name of another's cycle parts folder: its
    shutdown does not merge that folder under the other's feet."""
    a, b = make_keeper(), make_keeper()
    await a.init()
    await b.init()
    await b.process_message(message({"type": "ppo_training_result", "cycle": 0, "mean_reward": 1.0}))
    assert a._cycle_parts_dir == b._cycle_parts_dir
    await a.disconnect()
    assert os.path.isdir(b._cycle_parts_dir) and not os.path.exists(b._cycle_output_file)
    await b.process_message(message({"type": "ppo_training_result", "cycle": 1, "mean_reward": 2.0}))
    await b.disconnect()
    rows = pq.read_table(b._cycle_output_file).to_pylist()
    assert [(r["cycle_index"], r["average_reward"]) for r in rows if not r["is_metadata"]] == [(1, 1.0), (2, 2.0)]
    assert not os.path.exists(b._cycle_parts_dir) and lines(caplog, logging.ERROR) == []
