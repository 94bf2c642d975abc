"""Historians of one consumer group killed between publishing and acknowledging, cut off from the
server for a moment, or started under a name a live one uses: every step and every cycle row is
written once."""
import glob
import json
import os
import signal
import subprocess
import sys
import time

import pyarrow.parquet as pq
import pytest

from rk_messages import step
from rk_streams import EPISODES, RESULTS, pending, send, table_rows, wait_until

CHILD = os.path.join(os.path.dirname(__file__), "rk_group_child.py")
RESULT = {"type": "ppo_training_result", "mean_reward": 1.0}


def spawn(redis_url, out, consumer=None, env=None, attrs=None):
    """A historian child process, once its loop runs."""
    proc_env = dict(os.environ, **(env or {}), RK_ATTRS=json.dumps(attrs or {}))
    proc = subprocess.Popen([sys.executable, CHILD, redis_url, out] + ([consumer] if consumer else []),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=proc_env)
    assert proc.stdout.readline().strip() == "ready", proc.stderr.read() if proc.poll() is not None else ""
    return proc


def wait_stopped(proc, timeout=60.0):
    """Waits until `proc` has stopped itself (SIGSTOP)."""
    deadline = time.monotonic() + timeout
    while True:
        assert proc.poll() is None, "the historian process ended early"
        with open(f"/proc/{proc.pid}/status") as status:
            if any(line.startswith("State:") and "T" in line.split()[1] for line in status):
                return
        assert time.monotonic() < deadline, "the historian process did not stop in time"
        time.sleep(0.02)


def kill(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(10)
    proc.stdout.close()
    proc.stderr.close()


def cycle_rows(out):
    finals = glob.glob(os.path.join(out, "*_cycle_summary.parquet"))
    parts = glob.glob(os.path.join(out, "*_cycle_summary.parquet.parts", "part-*.parquet"))
    return [r for path in finals + parts for r in pq.read_table(path).to_pylist() if not r["is_metadata"]]


@pytest.mark.parametrize("published", ["cycle part", "step part"])
async def test_a_kill_between_publishing_and_acknowledging_writes_nothing_twice(redis_sync, redis_url, running,
                                                                                 tmp_path, disk_shim, published):
    out = str(tmp_path / "out")
    # The cycle row's part is published first, then the drain's part of the steps.
    pattern = {"cycle part": "*_cycle_summary.parquet.parts/part-*.parquet",
               "step part": "*_reach.parquet.parts/part-*.parquet"}[published]
    child = spawn(redis_url, out, env={"LD_PRELOAD": disk_shim, "RK_STOP_AFTER_RENAME": pattern})
    try:
        for i in range(10):
            send(redis_sync, step(step_number=i))
        send(redis_sync, RESULT, stream=RESULTS)
        wait_stopped(child)
    finally:
        kill(child)
    # Every entry the killed process read is pending still, the published ones included.
    assert pending(redis_sync) == 10 and pending(redis_sync, RESULTS) == 1
    # The next start on the folder merges the killed run's parts into its final files, their entries with them.
    k, _ = await running(output_path=out, skill_name="reach")
    assert not glob.glob(os.path.join(out, "*.parts"))
    left = 10 if published == "cycle part" else 0
    await wait_until(lambda: pending(redis_sync, RESULTS) == 0 and pending(redis_sync) == left and
                     len(k._pending_rows) == left)
    await k.disconnect()
    assert sorted(r["step_number"] for r in table_rows(out)) == list(range(10))
    assert len(cycle_rows(out)) == 1
    assert pending(redis_sync) == 0
    # What the tables hold for their readers is their columns alone.
    for path in glob.glob(os.path.join(out, "*.parquet")):
        assert pq.read_table(path).schema.metadata is None
