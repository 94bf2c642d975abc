"""Historian runs on one output folder for the tests: runs in this process and in child processes
(with disk calls made to fail or to stop them), and what the runs left in the folder."""
import os
import signal
import subprocess
import sys
import time

import pyarrow.parquet as pq

from orvia_core.networking.remote_historian.v2 import rowkeeper as rk
from rk_messages import message, step

CHILD = os.path.join(os.path.dirname(__file__), "rk_run_child.py")


def result(number):
    return message({"type": "ppo_training_result", "cycle": 0, "mean_reward": float(number)})


async def started(out, skill="s"):
    k = rk.Rowkeeper(output_path=out, skill_name=skill, total_cycles=3)
    await k.init()
    return k


async def write(k, number):
    """One step and one training result: a part file in each parts folder."""
    await k.process_message(message(step(step_number=number)))
    await k.process_message(result(number))


def final_tables(out):
    """{file name: rows} of the step tables and of the cycle summaries."""
    steps, cycles = {}, {}
    for name in sorted(os.listdir(out)):
        if name.endswith(".parquet") and not name.startswith("."):
            (cycles if "_cycle_summary" in name else steps)[name] = pq.read_table(os.path.join(out, name)).to_pylist()
    return steps, cycles


def assert_every_run_in_its_own_files(out, runs):
    """`runs`: the step numbers each run wrote, in order (a number for a run of one step). Each run's
    rows are in its own final files, each once, and nothing else is left in the folder."""
    runs = [run if isinstance(run, list) else [run] for run in runs]
    assert [n for n in os.listdir(out) if n.endswith(".parts") or n.startswith(".")] == []
    steps, cycles = final_tables(out)
    assert sorted([r["step_number"] for r in rows] for rows in steps.values()) == sorted(runs)
    # Each cycle summary: its metadata row first, once, then its run's cycle rows.
    assert sorted([(r["is_metadata"], r["average_reward"]) for r in rows] for rows in cycles.values()) == sorted(
        [(True, None)] + [(False, float(n)) for n in run] for run in runs)
    return steps, cycles


def folder(out):
    """{name: sorted entries of a folder, or None for a file} of the output folder."""
    return {name: sorted(os.listdir(os.path.join(out, name))) if os.path.isdir(os.path.join(out, name)) else None
            for name in os.listdir(out)}


def run_child(out, first, count, end, shim=None, **faults):
    """Starts rk_run_child.py (run id "r"), with the disk shim and its settings `faults` when given."""
    env = {**os.environ, "ORVIA_RUN_ID": "r"}
    if shim:
        env.update(faults, LD_PRELOAD=shim)
    return subprocess.Popen([sys.executable, CHILD, out, str(first), str(count), end], env=env,
                            stderr=subprocess.PIPE, text=True)


def wait_stopped(proc, timeout=60.0):
    """Waits until the child `proc` has stopped itself (SIGSTOP)."""
    deadline = time.monotonic() + timeout
    while True:
        pid, status = os.waitpid(proc.pid, os.WUNTRACED | os.WNOHANG)
        if pid:
            assert os.WIFSTOPPED(status), f"the historian process ended early ({status:#x}): {proc.stderr.read()}"
            return
        assert time.monotonic() < deadline, "the historian process did not stop in time"
        time.sleep(0.02)


def kill(proc):
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=10)
    proc.stderr.close()


def finish(proc, timeout=120):
    """Lets a child run to its end; its log lines."""
    _, err = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, err
    return err.splitlines()
