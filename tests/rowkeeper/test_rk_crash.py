"""Historian processes interrupted while writing: killed inside a part write (readers of the parts
directory still succeed, the next process makes the parts a final file and writes what was lost), and
a drain cancelled at several moments of its write, and a shutdown cancelled inside its merge."""
import asyncio
import json
import os
import signal
import subprocess
import sys
import threading

import pyarrow.dataset as ds
import pyarrow.parquet as pq
import pytest

from orvia_core import settings
from orvia_core.networking.remote_historian.v2 import rowkeeper as rk
from rk_messages import message, step
from rk_streams import EPISODES, LOGGER, heartbeats_lapsed, pending, send, table_rows, wait_for_path, wait_until

CHILD = os.path.join(os.path.dirname(__file__), "rk_child.py")


async def test_kill_inside_a_part_write(redis_sync, redis_url, running, tmp_path, caplog):
    out, marker = str(tmp_path / "out"), str(tmp_path / "inside-the-write")
    for i in range(10):
        send(redis_sync, step(step_number=i))
    proc = subprocess.Popen([sys.executable, CHILD, redis_url, out, marker])
    try:
        parts_dir = os.path.join(out, f"v2_rowkeep_{rk._sanitize_filename(settings.RUN_ID)}.parquet.parts")
        wait_for_path(os.path.join(parts_dir, "part-00000.parquet"), proc)
        for i in range(10, 15):
            send(redis_sync, step(step_number=i))
        wait_for_path(marker, proc)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)
    # The unfinished part lies under a hidden name of its own, which dataset readers skip.
    hidden, done = sorted(os.listdir(parts_dir))
    assert done == "part-00000.parquet"
    assert hidden.startswith(".part-00001.parquet.") and hidden.endswith(".tmp")
    assert sorted(ds.dataset(parts_dir).to_table().column("step_number").to_pylist()) == list(range(10))
    assert pending(redis_sync) == 5

    caplog.set_level("INFO", logger=LOGGER)
    await heartbeats_lapsed(redis_sync)
    k, _ = await running(output_path=out)
    # The next start made the killed process's parts its own final file, the unfinished part gone with them.
    final = parts_dir[:-len(".parts")]
    assert not os.path.exists(parts_dir) and k._output_file != final
    assert pq.read_table(final).column("step_number").to_pylist() == list(range(10))
    assert f"[Rowkeep] Compacted 1 part file(s) left by an earlier run from {parts_dir} into {final}" in caplog.messages
    await wait_until(lambda: len(k._pending_rows) == 5)
    await k._drain_pending()
    assert pending(redis_sync) == 0
    assert [r["step_number"] for r in table_rows(out)] == list(range(15))


DRAIN_CHILD = os.path.join(os.path.dirname(__file__), "rk_drain_child.py")


@pytest.mark.parametrize("moment", ["inside", "twice", "end", "pause"])
def test_a_cancelled_drain_waits_for_its_write(redis_sync, redis_url, tmp_path, moment):
    out, steps = str(tmp_path / "out"), 3000
    pipe = redis_sync.pipeline(transaction=False)
    for i in range(steps):
        pipe.xadd(EPISODES, {"data": json.dumps(step(step_number=i))})
    pipe.execute()
    proc = subprocess.run([sys.executable, DRAIN_CHILD, redis_url, out, str(steps), moment], capture_output=True,
                          text=True, timeout=120)
    # No crash, and the cancel ended the drain only once its write was over.
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report == {"ended_inside_write": False, "cancelled": True, "left_in_buffer": 0}
    # Every step once in the final table, every entry acknowledged.
    assert sorted(r["step_number"] for r in table_rows(out)) == list(range(steps))
    assert [n for n in os.listdir(out) if n.endswith(".parts")] == []
    assert pending(redis_sync) == 0


async def test_a_cancelled_shutdown_keeps_its_parts_folders_until_their_merge_is_over(keeper):
    await keeper.process_message(message(step()))
    await keeper.process_message(message({"type": "ppo_training_result", "cycle": 0}))
    started, go = threading.Event(), threading.Event()
    held_at_merge = []

    def slow_compact(parts_dir, final_path):
        started.set()
        go.wait(30)
        held_at_merge.append((keeper._parts_lock is not None, keeper._cycle_parts_lock is not None))
        rk.Rowkeeper._compact_parts(parts_dir, final_path)

    keeper._compact_parts = slow_compact
    task = asyncio.create_task(keeper.disconnect())
    await wait_until(started.is_set)
    task.cancel()
    await asyncio.sleep(0.05)
    # The cancel waits for the merge under way: the folders' locks are still held.
    assert not task.done()
    go.set()
    with pytest.raises(asyncio.CancelledError):
        await task
    # The step table's merge ran with both locks held; the cancel then ended the shutdown before the
    # cycle summary's merge, whose folder the next start finishes.
    assert held_at_merge == [(True, True)]
    assert os.path.exists(keeper._output_file) and not os.path.exists(keeper._parts_dir)
    assert os.path.isdir(keeper._cycle_parts_dir)
    assert keeper._parts_lock is None and keeper._cycle_parts_lock is None
