"""The pending-row drain: retries, re-queueing, the buffer bound and failure paths."""
import asyncio
import logging
import os

import pyarrow.parquet as pq
import pytest

from rk_messages import message, step

LOGGER = "orvia_core.networking.remote_historian.v2.rowkeeper"


@pytest.fixture
def pauses(monkeypatch):
    """Records the drain's pauses instead of waiting them out; runs `during` at each pause."""
    real_sleep = asyncio.sleep
    record = {"delays": [], "during": None}

    async def fake_sleep(delay, *args):
        record["delays"].append(delay)
        if record["during"]:
            await record["during"]()
        await real_sleep(0)

    monkeypatch.setattr(asyncio, "sleep", fake_sleep)
    return record


def messages_of(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def step_numbers(rows):
    return [r["step_number"] for r in rows]


async def add_steps(keeper, numbers, **kwargs):
    for n in numbers:
        await keeper.process_message(message(step(step_number=n, **kwargs)))


def block_parts_dir(keeper):
    """A regular file where the parts directory should be: every write fails."""
    with open(keeper._parts_dir, "w") as f:
        f.write("not a directory")


def unblock_parts_dir(keeper):
    os.remove(keeper._parts_dir)


async def test_nothing_happens_while_a_width_is_unknown(keeper, caplog):
    await add_steps(keeper, [0, 1], action=[])
    assert keeper._act_dim is None
    await keeper._drain_pending()
    assert keeper._flush_lock is None and step_numbers(keeper._pending_rows) == [0, 1]
    await add_steps(keeper, [2])
    await keeper._drain_pending()
    assert keeper._pending_rows == []
    table = pq.read_table(os.path.join(keeper._parts_dir, "part-00000.parquet"))
    assert table.column("step_number").to_pylist() == [0, 1, 2]
    assert table.column("a_0").to_pylist() == [None, None, 1.0]
    assert messages_of(caplog) == []


async def test_empty_buffer_writes_nothing(keeper, caplog):
    keeper._obs_dim, keeper._act_dim = 1, 1
    await keeper._drain_pending()
    assert isinstance(keeper._flush_lock, asyncio.Lock)
    assert not os.path.exists(keeper._parts_dir) and messages_of(caplog) == []


async def test_first_attempt_fails_second_succeeds(keeper, caplog, pauses):
    await add_steps(keeper, [0, 1, 2])
    block_parts_dir(keeper)
    pauses["during"] = lambda: asyncio.to_thread(unblock_parts_dir, keeper)
    await keeper._drain_pending()
    assert pauses["delays"] == [0.5]
    logs = messages_of(caplog)
    assert len(logs) == 1 and logs[0][0] == "WARNING"
    assert logs[0][1].startswith("[Rowkeep] Parquet flush of 3 rows failed (attempt 1/3): ")
    assert keeper._pending_rows == [] and not keeper._flush_lock.locked()
    assert sorted(os.listdir(keeper._parts_dir)) == ["part-00000.parquet"]


async def test_failed_write_discards_its_part_and_retries_on_the_next_number(keeper, caplog, pauses):
    await add_steps(keeper, [0, 1])
    real_flush = keeper._flush_rows
    calls = []

    def flaky(rows):
        calls.append(len(rows))
        if len(calls) == 1:
            keeper._ensure_writer()
            raise OSError("disk full")
        real_flush(rows)

    keeper._flush_rows = flaky
    await keeper._drain_pending()
    assert calls == [2, 2]
    assert sorted(os.listdir(keeper._parts_dir)) == ["part-00001.parquet"]
    assert "disk full" in messages_of(caplog)[0][1]


async def failed_drain_while_steps_arrive(keeper, pauses):
    """Steps 0-2 buffered, every write attempt fails, steps 10 and 11 arrive during the pauses."""
    await add_steps(keeper, [0, 1, 2])
    block_parts_dir(keeper)
    newer = iter([10, 11])

    async def arrive():
        await add_steps(keeper, [next(newer)])

    pauses["during"] = arrive
    await keeper._drain_pending()


async def test_all_attempts_fail_rows_requeued_in_order(keeper, caplog, pauses):
    await failed_drain_while_steps_arrive(keeper, pauses)
    assert pauses["delays"] == [0.5, 1.0]
    logs = messages_of(caplog)
    assert [lvl for lvl, _ in logs] == ["WARNING", "WARNING", "WARNING", "ERROR"]
    assert [text.split(":")[0] for _, text in logs[:3]] == [
        f"[Rowkeep] Parquet flush of 3 rows failed (attempt {i}/3)" for i in (1, 2, 3)]
    assert logs[3][1] == "[Rowkeep] Parquet flush of 3 rows failed; kept for the next flush"
    assert step_numbers(keeper._pending_rows) == [0, 1, 2, 10, 11]
    assert len(keeper._pending_entries) == 5
    unblock_parts_dir(keeper)
    await keeper._drain_pending()
    # A parts directory that could not be made used up no part number.
    table = pq.read_table(os.path.join(keeper._parts_dir, "part-00000.parquet"))
    assert table.column("step_number").to_pylist() == [0, 1, 2, 10, 11]


@pytest.mark.parametrize("limit, kept, dropped", [(4, [1, 2, 10, 11], 1), (5, [0, 1, 2, 10, 11], 0)])
async def test_bound_after_a_failed_batch(keeper, caplog, pauses, limit, kept, dropped):
    keeper.MAX_PENDING_ROWS = limit
    await failed_drain_while_steps_arrive(keeper, pauses)
    assert step_numbers(keeper._pending_rows) == kept
    errors = [text for lvl, text in messages_of(caplog) if lvl == "ERROR"]
    expected = ["[Rowkeep] Parquet flush of 3 rows failed; kept for the next flush"]
    if dropped:
        expected.insert(0, f"[Rowkeep] Historian buffer full; dropped the {dropped} oldest rows")
    assert errors == expected


async def test_buffer_bounded_while_widths_are_unknown(keeper, caplog):
    keeper.MAX_PENDING_ROWS = 3
    await add_steps(keeper, range(6), action=[])
    assert step_numbers(keeper._pending_rows) == [3, 4, 5]
    assert len(keeper._pending_entries) == 3
    # Reported once, not for every step while the buffer stays full.
    assert messages_of(caplog) == [("ERROR", "[Rowkeep] Historian buffer full; dropped the 1 oldest rows")]


async def test_dropped_rows_reported_in_full(keeper, caplog):
    keeper.MAX_PENDING_ROWS = 3
    await add_steps(keeper, range(10), action=[])
    assert messages_of(caplog) == [("ERROR", "[Rowkeep] Historian buffer full; dropped the 1 oldest rows")]
    # When the next line is due it gives the total since the last one.
    keeper._last_drop_report -= 60
    await add_steps(keeper, [10], action=[])
    # The rest is reported at shutdown.
    await add_steps(keeper, [11, 12], action=[])
    await keeper.disconnect()
    assert [text for _, text in messages_of(caplog)[1:] if "dropped" in text] == [
        "[Rowkeep] Historian buffer full; dropped the 7 oldest rows",
        "[Rowkeep] Historian buffer full; dropped the 2 oldest rows"]


async def test_cancelled_drain_puts_the_batch_back(keeper, pauses):
    await add_steps(keeper, [0, 1])
    block_parts_dir(keeper)
    started = asyncio.Event()

    async def hang():
        started.set()
        await asyncio.Event().wait()

    pauses["during"] = hang
    task = asyncio.create_task(keeper._drain_pending())
    await started.wait()
    await add_steps(keeper, [5])
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert step_numbers(keeper._pending_rows) == [0, 1, 5]
    assert not keeper._flush_lock.locked()


async def test_drains_are_serialised(keeper):
    await add_steps(keeper, [0])
    keeper._obs_dim, keeper._act_dim = 3, 2
    first = asyncio.create_task(keeper._drain_pending())
    await asyncio.sleep(0)
    await add_steps(keeper, [1])
    second = asyncio.create_task(keeper._drain_pending())
    await asyncio.gather(first, second)
    names = sorted(os.listdir(keeper._parts_dir))
    assert [pq.read_table(os.path.join(keeper._parts_dir, n)).column("step_number").to_pylist()
            for n in names] == [[0], [1]]
