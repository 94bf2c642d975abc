"""The cycle summary table: metadata row, cycle indices, one part per row, failures, read back with pyarrow."""
import os

import pyarrow.parquet as pq
import pytest

from rk_messages import message

COLUMNS = ["cycle_index", "average_reward", "skill_name", "total_cycles", "is_metadata"]


def result(**fields):
    return message({"type": "ppo_training_result", **fields})


def part_rows(k, number):
    path = os.path.join(k._cycle_parts_dir, "part-%05d.parquet" % number)
    return [tuple(r.values()) for r in pq.read_table(path).to_pylist()]


def final_rows(k):
    return [tuple(r.values()) for r in pq.read_table(k._cycle_output_file).to_pylist()]


async def test_metadata_row_once_and_one_part_per_row(make_keeper):
    k = make_keeper(skill_name="drive", total_cycles=10)
    await k.init()
    await k.process_message(result(cycle=0, mean_reward=1.5))
    await k.process_message(result(cycle=1))
    assert sorted(os.listdir(k._cycle_parts_dir)) == ["part-00000.parquet", "part-00001.parquet"]
    assert part_rows(k, 0) == [(0, None, "drive", 10, True), (1, 1.5, "drive", None, False)]
    assert part_rows(k, 1) == [(2, None, "drive", None, False)]
    assert pq.read_schema(os.path.join(k._cycle_parts_dir, "part-00000.parquet")).names == COLUMNS
    await k.disconnect()
    assert not os.path.exists(k._cycle_parts_dir)
    assert final_rows(k) == [(0, None, "drive", 10, True), (1, 1.5, "drive", None, False),
                             (2, None, "drive", None, False)]
    assert [n for n in os.listdir(os.path.dirname(k._cycle_output_file)) if n.startswith(".")] == []


@pytest.mark.parametrize("cycles, indices", [
    ([None, None, None], [1, 2, 3]),
    ([4, True], [5, 6]),
    ([4, -1], [5, 6]),
    ([4, 6.0], [5, 6]),
    ([4, "6"], [5, 6]),
    ([3, 3, 9], [4, 4, 10]),
])
async def test_cycle_index_rules(make_keeper, cycles, indices):
    k = make_keeper()
    await k.init()
    await k.process_message(message({"type": "skill_training_started", "skill_name": "nav"}))
    for c in cycles:
        await k.process_message(result(cycle=c, mean_reward=0.5))
    await k.disconnect()
    rows = final_rows(k)
    assert [r[0] for r in rows[1:]] == indices
    assert k._cycle_indices == {"nav": indices[-1]}


async def test_no_current_skill_uses_the_empty_key(make_keeper):
    k = make_keeper(total_cycles=10.0)
    await k.init()
    await k.process_message(result(mean_reward=2.0))
    await k.process_message(result())
    assert k._cycle_indices == {"": 2} and k._last_cycle_average_reward == {"": 2.0}
    await k.disconnect()
    assert final_rows(k) == [(0, None, None, 10, True), (1, 2.0, None, None, False), (2, None, None, None, False)]


async def test_configured_values_become_text_and_integer(make_keeper):
    k = make_keeper(skill_name=7, total_cycles=10.0)
    await k.init()
    k._current_skill_name = "other"
    await k.process_message(result(cycle=0))
    assert part_rows(k, 0)[0] == (0, None, "7", 10, True)


async def test_not_initialised_and_no_results(make_keeper):
    k = make_keeper()
    with pytest.raises(RuntimeError, match="^Historian cycle schema not initialized$"):
        k._finalize_cycle_summary(1.0, 0)
    assert k._cycle_indices == {"": 1}
    with pytest.raises(RuntimeError, match="^Historian cycle schema not initialized$"):
        k._write_cycle_metadata()
    await k.init()
    await k.disconnect()
    assert not os.path.exists(k._cycle_parts_dir) and not os.path.exists(k._cycle_output_file)


async def test_a_value_that_does_not_fit_keeps_its_part_open(make_keeper):
    k = make_keeper(skill_name="s")
    await k.init()
    with pytest.raises(Exception):
        k._finalize_cycle_summary("high", 0)
    assert k._cycle_writer is not None and k._cycle_part_index == 1
    k._finalize_cycle_summary(3.0, 1)
    assert k._cycle_writer is None and os.listdir(k._cycle_parts_dir) == ["part-00000.parquet"]
    k._finalize_cycle_summary(4.0, 2)
    assert sorted(os.listdir(k._cycle_parts_dir)) == ["part-00000.parquet", "part-00001.parquet"]
    assert part_rows(k, 0) == [(0, None, "s", None, True), (2, 3.0, "s", None, False)]


class FailingWriter:
    """A cycle writer whose writes fail, as on a full disk."""

    def __init__(self, real):
        self.real, self.where = real, real.where

    def write_table(self, table):
        raise OSError(28, "No space left on device")

    def close(self):
        self.real.close()


class PublishedThenFailingWriter:
    """A cycle writer whose part reaches its name, after which the close still fails (as when flushing the
    folder fails)."""

    def __init__(self, real):
        self.real, self.where = real, real.where

    def write_table(self, table):
        self.real.write_table(table)

    def close(self):
        self.real.close()
        os.rename(self.where, os.path.join(os.path.dirname(self.where), "part-00000.parquet"))
        raise OSError(5, "Input/output error")


@pytest.mark.parametrize("writer, rows", [
    # A part that never reached its name is dropped: the next part starts with the metadata.
    (FailingWriter, [(0, None, "s", 3, True), (2, 2.0, "s", None, False)]),
    # A part that reached its name keeps the metadata row: it is not written a second time.
    (PublishedThenFailingWriter, [(0, None, "s", 3, True), (1, 1.0, "s", None, False), (2, 2.0, "s", None, False)]),
])
async def test_a_failed_part_write_leaves_one_metadata_row(make_keeper, writer, rows):
    k = make_keeper(skill_name="s", total_cycles=3)
    await k.init()
    k._ensure_cycle_writer()
    k._cycle_writer = writer(k._cycle_writer)
    k._cycle_metadata_writer = k._cycle_writer
    with pytest.raises(OSError):
        k._finalize_cycle_summary(1.0, 0)
    if writer is FailingWriter:
        assert k._cycle_writer is None and os.listdir(k._cycle_parts_dir) == []
    k._finalize_cycle_summary(2.0, 1)
    await k.disconnect()
    assert final_rows(k) == rows


@pytest.mark.parametrize("configured, boundary, written", [
    ("drv\udc80", None, "drv\ufffd"),
    (None, "nav\ud800x", "nav\ufffdx"),
    (None, 5, "5"),
    (5, None, "5"),
])
async def test_skill_names_are_written_as_text_the_column_can_hold(make_keeper, caplog, configured, boundary,
                                                                   written):
    k = make_keeper(skill_name=configured)
    await k.init()
    if boundary is not None:
        await k.process_message(message({"type": "skill_training_started", "skill_name": boundary}))
    await k.process_message(result(cycle=0, mean_reward=1.0))
    await k.process_message(result(cycle=1))
    await k.disconnect()
    metadata = written if configured is not None else None
    assert final_rows(k) == [(0, None, metadata, None, True), (1, 1.0, written, None, False),
                             (2, None, written, None, False)]
    warnings = {r.getMessage() for r in caplog.records if r.levelname == "WARNING"}
    if "\ufffd" in written:
        assert warnings == {"[Rowkeep] 1 value(s) of column 'skill_name' cannot be encoded as UTF-8; "
                            "unencodable characters written as U+FFFD"}
    else:
        assert warnings == set()
