"""Runs sharing one output folder: each writes its own final files, what a killed run left becomes its
own final files at the next start, and a running historian's parts folders are left alone."""
import fcntl
import os
import signal
import subprocess
import sys

import pyarrow.parquet as pq
import pytest

from orvia_core import settings
from orvia_core.networking.remote_historian.v2 import rowkeeper as rk
from rk_messages import message, step
from rk_streams import LOGGER, wait_for_path

CHILD = os.path.join(os.path.dirname(__file__), "rk_run_child.py")
SECONDS = 1700000000


@pytest.fixture(autouse=True)
def run_id(monkeypatch):
    monkeypatch.setattr(settings, "RUN_ID", "r")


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


def assert_every_run_in_its_own_files(out, numbers):
    assert [n for n in os.listdir(out) if n.endswith(".parts") or n.startswith(".")] == []
    steps, cycles = final_tables(out)
    assert sorted([r["step_number"] for r in rows] for rows in steps.values()) == [[n] for n in numbers]
    # Each cycle summary: its metadata row first, once, then its run's cycle row.
    assert sorted([(r["is_metadata"], r["average_reward"]) for r in rows] for rows in cycles.values()) == [
        [(True, None), (False, float(n))] for n in numbers]
    return steps, cycles


async def test_three_runs_within_one_second_keep_their_own_files(tmp_path, monkeypatch):
    out = str(tmp_path)
    monkeypatch.setattr(rk.time, "time", lambda: SECONDS + 0.5)
    first = await started(out)
    await write(first, 0)
    await first.disconnect()
    # The next two start before either writes: both see the same free name.
    second, third = await started(out), await started(out)
    assert second._output_file == third._output_file == str(tmp_path / f"v2_rowkeep_r_s_{SECONDS}.parquet")
    await write(second, 1)
    # The name is the second's from its first part on: the third writes under the next one.
    await write(third, 2)
    assert third._output_file == str(tmp_path / f"v2_rowkeep_r_s_{SECONDS}_1.parquet")
    assert third._cycle_output_file == str(tmp_path / f"v2_rowkeep_r_s_cycle_summary_{SECONDS}_1.parquet")
    await third.disconnect()
    await second.disconnect()
    fourth = await started(out)
    assert fourth._output_file == str(tmp_path / f"v2_rowkeep_r_s_{SECONDS}_2.parquet")
    await write(fourth, 3)
    await fourth.disconnect()
    steps, cycles = assert_every_run_in_its_own_files(out, [0, 1, 2, 3])
    assert sorted(steps) == ["v2_rowkeep_r_s.parquet"] + [f"v2_rowkeep_r_s_{SECONDS}{n}.parquet"
                                                          for n in ("", "_1", "_2")]


def folder(out):
    return {name: sorted(os.listdir(os.path.join(out, name))) if os.path.isdir(os.path.join(out, name)) else None
            for name in os.listdir(out)}


async def test_a_killed_run_is_finished_by_the_next_start_and_a_running_one_left_alone(tmp_path, caplog):
    caplog.set_level("INFO", logger=LOGGER)
    out, marker = str(tmp_path / "out"), str(tmp_path / "written")
    first = await started(out)
    await write(first, 0)
    await first.disconnect()
    proc = subprocess.Popen([sys.executable, CHILD, out, "s", "1", marker], env={**os.environ, "ORVIA_RUN_ID": "r"})
    try:
        wait_for_path(marker, proc)
        killed_parts = sorted(n for n in os.listdir(out) if n.endswith(".parts"))
        assert len(killed_parts) == 2
        # While it runs, a start leaves its parts folders as they are.
        before = folder(out)
        meanwhile = await started(out)
        assert folder(out) == before
        assert {os.path.basename(meanwhile._parts_dir), os.path.basename(meanwhile._cycle_parts_dir)}.isdisjoint(
            killed_parts)
        await meanwhile.disconnect()
        assert folder(out) == before
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)

    caplog.clear()
    after = await started(out)
    for name in killed_parts:
        parts, final = os.path.join(out, name), os.path.join(out, name[:-len(".parts")])
        assert f"[Rowkeep] Compacted 1 part file(s) left by an earlier run from {parts} into {final}" in caplog.messages
    await write(after, 2)
    await after.disconnect()
    assert_every_run_in_its_own_files(out, [0, 1, 2])


async def test_a_parts_folder_left_after_its_merge_was_published_is_not_merged_again(tmp_path, monkeypatch,
                                                                                       caplog):
    caplog.set_level("INFO", logger=LOGGER)
    out = str(tmp_path)
    k = await started(out)
    await write(k, 0)
    parts, final = k._parts_dir, k._output_file
    real_rmtree = rk.shutil.rmtree

    def rmtree(path, *args, **kwargs):
        if os.fspath(path) == parts and not kwargs.get("ignore_errors"):
            os.remove(os.path.join(parts, "part-00000.parquet"))
            raise OSError(5, "Input/output error", parts)  # removal cut short after the first file
        return real_rmtree(path, *args, **kwargs)

    with monkeypatch.context() as patched:
        patched.setattr(rk.shutil, "rmtree", rmtree)
        await k.disconnect()
    assert os.path.isdir(parts) and os.path.isfile(final)

    caplog.clear()
    after = await started(out)
    assert f"[Rowkeep] Removed the rest of parts folder {parts}, already compacted into {final}" in caplog.messages
    await after.disconnect()
    assert_every_run_in_its_own_files(out, [0])


async def test_unfinished_temporaries_of_dead_writers_are_removed_at_start(tmp_path):
    out = str(tmp_path)
    dead = ".v2_rowkeep_r_s.parquet.0123456789ab.tmp"
    dead_staging = ".v2_rowkeep_r_s_cycle_summary.parquet.parts.0123456789ab"
    alive = ".v2_rowkeep_r_s_1700000000.parquet.ba9876543210.tmp"
    # Names no write of this output makes, and another output's temporary.
    others = [".v2_rowkeep_r_s.parquet.tmp", ".v2_rowkeep_r_s.parquet", "notes.txt",
              ".v2_rowkeep_q.parquet.0123456789ab.tmp"]
    for name in [dead, alive] + others:
        (tmp_path / name).write_bytes(b"x")
    (tmp_path / dead_staging).mkdir()
    fd = os.open(tmp_path / alive, os.O_RDWR)
    fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        k = await started(out)
        assert sorted(os.listdir(out)) == sorted([alive] + others)
        await k.disconnect()
    finally:
        os.close(fd)
