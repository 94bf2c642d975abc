"""Runs sharing one output folder: each writes its own final files, what a killed run left becomes its
own final files at the next start (once, wherever the kill came), and what a running historian
writes or is setting up is left alone."""
import fcntl
import os
import signal
import time

import pytest

from orvia_core import settings
from orvia_core.networking.remote_historian.v2 import rowkeeper as rk
from rk_runs import (assert_every_run_in_its_own_files, final_tables, finish, folder, kill, run_child, started,
                     wait_stopped, write)
from rk_streams import LOGGER

SECONDS = 1700000000


@pytest.fixture(autouse=True)
def run_id(monkeypatch):
    monkeypatch.setattr(settings, "RUN_ID", "r")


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


async def test_a_killed_run_is_finished_by_the_next_start_and_a_running_one_left_alone(tmp_path, caplog):
    caplog.set_level("INFO", logger=LOGGER)
    out = str(tmp_path / "out")
    first = await started(out)
    await write(first, 0)
    await first.disconnect()
    proc = run_child(out, 1, 1, "stop")
    try:
        wait_stopped(proc)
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
        kill(proc)

    caplog.clear()
    after = await started(out)
    for name in killed_parts:
        parts, final = os.path.join(out, name), os.path.join(out, name[:-len(".parts")])
        assert f"[Rowkeep] Compacted 1 part file(s) left by an earlier run from {parts} into {final}" in caplog.messages
    await write(after, 2)
    await after.disconnect()
    assert_every_run_in_its_own_files(out, [0, 1, 2])


async def test_unfinished_temporaries_of_dead_writers_are_removed_at_start(tmp_path):
    out = str(tmp_path)
    dead = ".v2_rowkeep_r_s.parquet.0123456789ab.tmp"
    dead_staging = ".v2_rowkeep_r_s_cycle_summary.parquet.parts.0123456789ab.tmp"
    alive = ".v2_rowkeep_r_s_1700000000.parquet.ba9876543210.tmp"
    # Made and not yet locked (".new"): a dead writer's once it is older than a few seconds and unlocked.
    dead_new, dead_new_staging = dead + ".new", ".v2_rowkeep_r_s.parquet.parts.00112233aabb.tmp.new"
    young_new = ".v2_rowkeep_r_s.parquet.parts.ffeeddccbbaa.tmp.new"
    alive_new = ".v2_rowkeep_r_s.parquet.aabbccddeeff.tmp.new"
    # Names no write of this output makes, and another output's temporary.
    others = [".v2_rowkeep_r_s.parquet.tmp", ".v2_rowkeep_r_s.parquet", "notes.txt",
              ".v2_rowkeep_q.parquet.0123456789ab.tmp", ".v2_rowkeep_q.parquet.0123456789ab.tmp.new",
              ".v2_rowkeep_r_s.parquet.new"]
    for name in [dead, alive, dead_new, alive_new] + others:
        (tmp_path / name).write_bytes(b"x")
    for name in (dead_staging, dead_new_staging, young_new):
        (tmp_path / name).mkdir()
    a_minute_ago = time.time() - 60
    for name in [dead_new, dead_new_staging, alive_new] + others:
        os.utime(tmp_path / name, (a_minute_ago, a_minute_ago))
    locks = [os.open(tmp_path / name, os.O_RDONLY) for name in (alive, alive_new)]
    for fd in locks:
        fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        k = await started(out)
        assert sorted(os.listdir(out)) == sorted([alive, alive_new, young_new] + others)
        await k.disconnect()
    finally:
        for fd in locks:
            os.close(fd)


STEPS = 12


def killed_at(proc):
    wait_stopped(proc)
    kill(proc)


@pytest.mark.parametrize("stop_after", ["part-*.parquet", ".compacted"])
@pytest.mark.parametrize("removal", ["shutdown merge", "start-up merge", "rest at start-up"])
async def test_a_kill_while_a_merged_parts_folder_is_removed_writes_nothing_twice(tmp_path, disk_shim, removal,
                                                                                   stop_after):
    """The removal of a merged parts folder, killed right after it removed its first part or its record
    of the merge; the next start writes every row once."""
    out = str(tmp_path / "out")
    stop = {"RK_STOP_AFTER_UNLINK": stop_after}
    if removal == "shutdown merge":
        killed_at(run_child(out, 0, STEPS, "disconnect", disk_shim, **stop))
    elif removal == "start-up merge":
        killed_at(run_child(out, 0, STEPS, "stop"))
        killed_at(run_child(out, 0, 0, "disconnect", disk_shim, **stop))
    else:
        killed_at(run_child(out, 0, STEPS, "disconnect", disk_shim, RK_STOP_AFTER_UNLINK="part-*.parquet"))
        killed_at(run_child(out, 0, 0, "disconnect", disk_shim, **stop))
    after = await started(out)
    await after.disconnect()
    assert_every_run_in_its_own_files(out, [list(range(STEPS))])


@pytest.mark.parametrize("stop", [{"RK_STOP_BEFORE_RENAME": "*/v2_rowkeep_r_s.parquet"},
                                  {"RK_STOP_AFTER_RENAME": "*/v2_rowkeep_r_s.parquet"},
                                  {"RK_STOP_AFTER_UNLINK": ".compacted"}],
                         ids=["before its rename", "after its rename", "after the record's removal"])
@pytest.mark.parametrize("removal", ["shutdown", "start-up"])
async def test_a_kill_while_a_single_part_becomes_the_final_file_writes_nothing_twice(tmp_path, disk_shim, removal,
                                                                                      stop):
    """A run of one step leaves one part per table, published as the final file itself at its shutdown (or by
    the next start, after a kill); killed at each step of that, the next start writes every row once."""
    out = str(tmp_path / "out")
    if removal == "shutdown":
        killed_at(run_child(out, 0, 1, "disconnect", disk_shim, **stop))
    else:
        killed_at(run_child(out, 0, 1, "stop"))
        killed_at(run_child(out, 0, 0, "disconnect", disk_shim, **stop))
    after = await started(out)
    await after.disconnect()
    assert_every_run_in_its_own_files(out, [[0]])


@pytest.mark.parametrize("stalled", [False, True], ids=["moment", "stall"])
@pytest.mark.parametrize("made", ["staging folder", "temporary"])
async def test_a_start_beside_a_starting_run_leaves_what_it_makes_alone(tmp_path, disk_shim, made, stalled):
    """A run stopped right before it locks what it has just made (a parts folder being set up, or the
    merge's temporary): a start meanwhile takes none of it, and both runs write their own files. Stopped
    there so long that a start takes the item for a dead run's and removes it, the run makes another."""
    out = str(tmp_path / "out")
    made_name = ".v2_rowkeep_r_s.parquet.parts.*" if made == "staging folder" else ".v2_rowkeep_r_s.parquet.[0-9a-f]*"
    proc = run_child(out, 0, 2, "disconnect", disk_shim, RK_STOP_BEFORE_FLOCK=made_name)
    try:
        wait_stopped(proc)
        before = folder(out)
        if stalled:
            [item] = [name for name in before if name.endswith(".new")]
            a_minute_ago = time.time() - 60
            os.utime(os.path.join(out, item), (a_minute_ago, a_minute_ago))
            del before[item]
        beside = await started(out)
        assert folder(out) == before
        proc.send_signal(signal.SIGCONT)
        log = finish(proc)
    finally:
        if proc.returncode is None:
            kill(proc)
    assert [line for line in log if not line.startswith(("INFO", "DEBUG"))] == []
    await write(beside, 2)
    await beside.disconnect()
    assert_every_run_in_its_own_files(out, [[0, 1], 2])


@pytest.mark.parametrize("made", ["staging folder", "temporary"])
async def test_what_a_run_killed_before_its_lock_made_is_removed_once_old(tmp_path, disk_shim, made):
    """A run killed right before it locks what it has just made: a start at once leaves the item (it
    cannot tell it from a live run's), the first start after a few seconds removes it."""
    out = str(tmp_path / "out")
    made_name = ".v2_rowkeep_r_s.parquet.parts.*" if made == "staging folder" else ".v2_rowkeep_r_s.parquet.[0-9a-f]*"
    killed_at(run_child(out, 0, 2, "disconnect", disk_shim, RK_STOP_BEFORE_FLOCK=made_name))
    [left] = [name for name in os.listdir(out) if name.endswith(".new")]
    at_once = await started(out)
    await at_once.disconnect()
    assert left in os.listdir(out)
    a_minute_ago = time.time() - 60
    os.utime(os.path.join(out, left), (a_minute_ago, a_minute_ago))
    later = await started(out)
    await later.disconnect()
    if made == "temporary":  # stopped in its merge: all it had is written once
        assert_every_run_in_its_own_files(out, [[0, 1]])
    else:  # stopped in setting up its first step parts folder: no step was written
        assert [n for n in os.listdir(out) if n.endswith(".parts") or n.startswith(".")] == []
        assert final_tables(out)[0] == {}
