"""Disk calls that fail once a file is in place (flushing its folder, removing the merged parts): its
rows count as written, the failure is said as it is, and neither this run nor the next start writes
them again."""
import os

import pytest

from orvia_core import settings
from rk_runs import assert_every_run_in_its_own_files, finish, run_child, started
from rk_streams import LOGGER

STEPS = 5
STEP_TABLE = "v2_rowkeep_r_s.parquet"
CYCLES = "v2_rowkeep_r_s_cycle_summary.parquet"


@pytest.fixture(autouse=True)
def run_id(monkeypatch):
    monkeypatch.setattr(settings, "RUN_ID", "r")


def not_flushed(path, folder):
    return (f"WARNING [Rowkeep] {path} is written, but its folder could not be flushed to disk; the file may not "
            f"survive a power loss: [Errno 5] Input/output error: '{folder}'")


@pytest.mark.parametrize("failing", ["step parts folder", "cycle parts folder", "output folder"])
async def test_a_failed_folder_flush_after_the_rename_counts_as_written(tmp_path, disk_shim, caplog, failing):
    out = os.path.realpath(tmp_path / "out")
    folder, published = {
        "step parts folder": (f"{out}/{STEP_TABLE}.parts", f"{out}/{STEP_TABLE}.parts/part-00000.parquet"),
        "cycle parts folder": (f"{out}/{CYCLES}.parts", f"{out}/{CYCLES}.parts/part-00000.parquet"),
        "output folder": (out, f"{out}/{STEP_TABLE}"),
    }[failing]
    log = finish(run_child(out, 0, STEPS, "disconnect", disk_shim, RK_FAIL_FSYNC=folder))
    # One warning, nothing written again, no failed merge.
    assert [line for line in log if not line.startswith(("INFO", "DEBUG"))] == [not_flushed(published, folder)]
    caplog.set_level("INFO", logger=LOGGER)
    after = await started(out)
    await after.disconnect()
    assert [m for m in caplog.messages if "Compacted" in m or "compacted" in m] == []
    assert_every_run_in_its_own_files(out, [list(range(STEPS))])


async def test_a_merged_parts_folder_that_cannot_be_removed_is_removed_by_the_next_start(tmp_path, disk_shim,
                                                                                         caplog):
    out = os.path.realpath(tmp_path / "out")
    log = finish(run_child(out, 0, STEPS, "disconnect", disk_shim, RK_FAIL_UNLINK="part-00001.parquet"))
    parts = {name: f"{out}/{name}.parts" for name in (STEP_TABLE, CYCLES)}
    assert [line for line in log if not line.startswith(("INFO", "DEBUG"))] == [
        f"WARNING [Rowkeep] Parts compacted into {out}/{name}; could not remove {parts[name]}, the next start "
        f"removes it: [Errno 5] Input/output error: '{parts[name]}/part-00001.parquet'" for name in (STEP_TABLE, CYCLES)]
    assert all(os.path.isdir(p) for p in parts.values())
    caplog.set_level("INFO", logger=LOGGER)
    after = await started(out)
    for name in (STEP_TABLE, CYCLES):
        assert f"[Rowkeep] Removed the rest of parts folder {parts[name]}, already compacted into {out}/{name}" \
            in caplog.messages
    await after.disconnect()
    assert_every_run_in_its_own_files(out, [list(range(STEPS))])
