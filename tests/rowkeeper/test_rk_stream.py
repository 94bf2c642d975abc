"""The stream loop over a real Redis server: groups, entry handling, acknowledgement and restarts."""
import asyncio
import collections
import functools
import gc
import json
import os
import types

import pyarrow.parquet as pq
import pytest
import redis

from rk_messages import step
from rk_streams import (EPISODES, GROUP, LOGGER, RESULTS, connected, cycle_rows, heartbeats_lapsed, pending, send, stop,
                        table_rows, wait_until)
from orvia_core.networking.event_base import EventBase, EventMessage
from orvia_core.networking.remote_historian.v2 import rowkeeper as rk


async def test_groups_from_zero_and_dollar(redis_sync, running):
    for i in range(3):
        send(redis_sync, step(step_number=i))
    old_result = send(redis_sync, step(step_number=99), stream=RESULTS)
    k, task = await running()
    await wait_until(lambda: len(k._pending_rows) == 3)
    # The results group starts after what the stream held; a step read from it becomes a row too.
    groups = {g["name"]: g for g in redis_sync.xinfo_groups(RESULTS)}
    assert groups[GROUP.encode()]["last-delivered-id"] == old_result
    send(redis_sync, step(step_number=7), stream=RESULTS)
    await wait_until(lambda: len(k._pending_rows) == 4)
    assert [r["step_number"] for r in k._pending_rows] == [0, 1, 2, 7]
    await stop(task)
    assert k.redis_client is None and k._is_running is False


async def test_existing_group_keeps_its_position(redis_sync, redis_url, make_keeper, caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    first = send(redis_sync, {"type": "reset"})
    redis_sync.xgroup_create(EPISODES, GROUP, id="$")
    k = make_keeper(redis_url=redis_url)
    await k.connect()
    await k._create_consumer_group_for_topic(EPISODES)
    assert f"[Rowkeep] Consumer group '{GROUP}' already exists for topic '{EPISODES}'" in caplog.messages
    assert redis_sync.xinfo_groups(EPISODES)[0]["last-delivered-id"] == first
    redis_sync.set("plain-key", "x")
    with pytest.raises(redis.ResponseError, match="WRONGTYPE"):
        await k._create_consumer_group_for_topic("plain-key", "0")
    await k.disconnect()


async def test_not_connected(make_keeper):
    k = make_keeper()
    for call in (k._create_consumer_group_for_topic("t"), k._read_batch(block=None)):
        with pytest.raises(RuntimeError, match="^Not connected to Redis$"):
            await call


@pytest.mark.parametrize("fields, expected", [
    ({"data": '{"a": 1}', "timestamp": "1.5", "correlation_id": "c", "unique_id": "u"},
     ({"a": 1}, 1.5, "c", "u")),
    ({"other": "x"}, ({}, 0.0, None, None)),
    ({"data": "[]", "correlation_id": "", "unique_id": ""}, ([], 0.0, None, None)),
])
async def test_entry_decoding(redis_sync, redis_url, make_keeper, fields, expected):
    msg_id = redis_sync.xadd(EPISODES, fields)
    k = make_keeper(redis_url=redis_url)
    await k.connect()
    seen = []

    async def record(message):
        seen.append(message)

    k.process_message = record
    await k._handle_entry(EPISODES.encode(), msg_id, redis_sync.xrange(EPISODES)[0][1])
    (m,) = seen
    assert (m.data, m.timestamp, m.correlation_id, m.unique_id) == expected
    assert m.message_id == msg_id.decode()
    await k.disconnect()


@pytest.mark.parametrize("text", [
    b"1700000000.25", b"-0.0", b"0", b"1e5", b"1.e5", b".5", b"5.", b"-.5", b"1e400", b"-1e-400",
    b"0.1000000000000000055511151231257827", b"2.2250738585072011e-308", b" 2.5 ", b"+3", b"1_000.5", b"inf",
    b"-nan", "\u0663.5".encode(), b"1e", b"--1", b"1.5.", b"e5", b"", b"\xff",
])
async def test_entry_timestamp_as_float_reads_it(keeper, monkeypatch, caplog, text):
    seen = []

    async def record(message):
        seen.append(message)

    monkeypatch.setattr(keeper, "process_message", record)
    await keeper._handle_entry(EPISODES, b"1-1", {b"data": b"{}", b"timestamp": text})
    try:
        expected = float(text.decode("utf-8"))
    except (ValueError, UnicodeDecodeError) as exc:
        assert seen == []
        errors = [r.getMessage() for r in caplog.records if r.levelname == "ERROR"]
        assert errors == [f"[Rowkeep] Error processing message {b'1-1'!r}: {exc}"]
    else:
        (m,) = seen
        assert type(m) is EventMessage and type(m.timestamp) is float
        assert repr(m.timestamp) == repr(expected)
        assert (m.message_id, m.data, m.correlation_id, m.unique_id) == ("1-1", {}, None, None)


@pytest.mark.parametrize("where", ["class", "instance"])
@pytest.mark.parametrize("name", ["_handle_entry", "process_message", "_is_training_result_payload"])
async def test_loop_calls_replaced_entry_methods(redis_sync, running, monkeypatch, name, where):
    calls = []
    original = getattr(rk.Rowkeeper, name)
    if name == "_is_training_result_payload":
        def replacement(self, payload):
            calls.append(payload)
            return original(self, payload)
    else:
        async def replacement(self, *args):
            calls.append(args)
            return await original(self, *args)
    if where == "class":
        monkeypatch.setattr(rk.Rowkeeper, name, replacement)
    k, task = await running()
    if where == "instance":
        setattr(k, name, types.MethodType(replacement, k))
    send(redis_sync, step(step_number=1))
    await wait_until(lambda: len(k._pending_rows) == 1)
    assert len(calls) == 1 and k._pending_rows[0]["step_number"] == 1


async def test_reply_is_published(redis_sync, redis_url, make_keeper):
    k = make_keeper(redis_url=redis_url, output_topic="replies")
    await k.connect()

    async def answer(message):
        return {"sim_id": "s7", "ok": True}

    k.process_message = answer
    await k._handle_entry(EPISODES, b"1-1", {b"data": b"{}", b"correlation_id": b"c1"})
    ((_, fields),) = redis_sync.xrange("replies")
    assert json.loads(fields[b"data"]) == {"sim_id": "s7", "ok": True}
    assert (fields[b"correlation_id"], fields[b"unique_id"]) == (b"c1", b"s7")
    await k.disconnect()


async def test_malformed_entries_stay_pending(redis_sync, running, caplog):
    good_1 = send(redis_sync, step(step_number=1))
    bad_json = redis_sync.xadd(EPISODES, {"data": "{nope"})
    bad_utf8 = redis_sync.xadd(EPISODES, {"data": b"\xff\xfe"})
    bad_time = redis_sync.xadd(EPISODES, {"data": "{}", "timestamp": "soon"})
    bad_step = send(redis_sync, {"sim_data": [1, 2]})
    too_deep = redis_sync.xadd(EPISODES, {"data": "[" * 200_000 + "]" * 200_000})
    boundary = send(redis_sync, {"type": "skill_training_started", "skill_name": "nav"})
    good_2 = send(redis_sync, step(step_number=2))
    k, task = await running()
    await wait_until(lambda: len(k._pending_rows) == 2)
    errors = [r.getMessage() for r in caplog.records if r.levelname == "ERROR"]
    assert [e.split(":")[0] for e in errors] == [
        f"[Rowkeep] Error processing message {i!r}" for i in (bad_json, bad_utf8, bad_time, bad_step, too_deep)]
    assert "maximum recursion depth exceeded" in errors[-1]
    pending_ids = {e["message_id"] for e in redis_sync.xpending_range(EPISODES, GROUP, "-", "+", 100)}
    assert pending_ids == {good_1, bad_json, bad_utf8, bad_time, bad_step, too_deep, good_2}
    await k._drain_pending()
    pending_ids = {e["message_id"] for e in redis_sync.xpending_range(EPISODES, GROUP, "-", "+", 100)}
    assert pending_ids == {bad_json, bad_utf8, bad_time, bad_step, too_deep}
    assert boundary not in pending_ids and k._current_skill_name == "nav"
    assert k._pending_entries == []


async def test_entries_before_init_are_acknowledged_unrecorded(redis_sync, redis_url, make_keeper, caplog):
    send(redis_sync, step())
    k = make_keeper(redis_url=redis_url)
    task = asyncio.create_task(k.start())
    await wait_until(lambda: "[Rowkeep] Not initialized; skipping message" in caplog.messages)
    await wait_until(lambda: pending(redis_sync) == 0)
    await stop(task)
    assert k._pending_rows == []


async def test_nothing_lost_across_a_restart(redis_sync, running, make_keeper, tmp_path):
    out = str(tmp_path / "out")
    send(redis_sync, {"type": "skill_training_started", "skill_name": "nav"})
    for i in range(30):
        send(redis_sync, step(step_number=i))
    # Its heartbeat lapses soon after it dies.
    first, task = await running(output_path=out, attrs={"CONSUMER_GRACE_S": 0.5})
    await wait_until(lambda: len(first._pending_rows) == 30)
    await first._drain_pending()
    assert pending(redis_sync) == 0
    assert [r["step_number"] for r in table_rows(out)] == list(range(30))

    # More steps reach the buffer; the process stops before they are written.
    for i in range(30, 50):
        send(redis_sync, step(step_number=i))
    await wait_until(lambda: len(first._pending_rows) == 20)
    # The process dies before its shutdown could write them.
    first._close = functools.partial(EventBase.disconnect, first)
    await stop(task)
    assert pending(redis_sync) == 20
    name, first_output = first.consumer_name, first._output_file
    # Gone with its process: nothing holds its parts folder any more.
    del first
    gc.collect()
    await heartbeats_lapsed(redis_sync)

    second, task = await running(output_path=out)
    assert second.consumer_name != name
    await wait_until(lambda: len(second._pending_rows) == 20)
    await second._drain_pending()
    assert pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0
    rows = table_rows(out)
    assert sorted(r["step_number"] for r in rows) == list(range(50))
    # The parts of the process that died became its own final file when the next one started.
    assert sorted(os.listdir(second._parts_dir)) == ["part-00000.parquet"]
    assert second._output_file != first_output
    assert pq.read_table(first_output).column("step_number").to_pylist() == list(range(30))
    # Taken-over entries were handled in stream order, before anything new.
    assert [r["step_number"] for r in rows[30:]] == list(range(30, 50))
    send(redis_sync, step(step_number=50))
    await wait_until(lambda: len(second._pending_rows) == 1)
    await second._drain_pending()
    assert pending(redis_sync) == 0 and len(table_rows(out)) == 51


async def test_failed_write_keeps_entries_pending_for_the_next_process(redis_sync, running, tmp_path,
                                                                       monkeypatch):
    out = str(tmp_path / "out")
    for i in range(5):
        send(redis_sync, step(step_number=i))
    k, task = await running(output_path=out)
    await wait_until(lambda: len(k._pending_rows) == 5)
    k.FLUSH_RETRY_DELAY_S = 0.001
    with open(k._parts_dir, "w") as f:
        f.write("in the way")
    await k._drain_pending()
    assert len(k._pending_rows) == 5 and pending(redis_sync) == 5
    # Dropped at the bound: the rows leave memory, their entries stay in the group.
    k.MAX_PENDING_ROWS = 2
    send(redis_sync, step(step_number=5))
    await wait_until(lambda: k._pending_rows[-1]["step_number"] == 5)
    assert [r["step_number"] for r in k._pending_rows] == [4, 5]
    await stop(task)
    os.remove(k._parts_dir)

    again, task = await running(output_path=out)
    await wait_until(lambda: len(again._pending_rows) == 6)
    await again._drain_pending()
    assert pending(redis_sync) == 0
    assert sorted(r["step_number"] for r in table_rows(out)) == list(range(6))


RESULT = {"type": "ppo_training_result", "cycle": 0, "training_result": {"status": "success"}}


@pytest.mark.parametrize("reads", ["one read", "reads of four", "one read of four, then the shutdown"])
async def test_entries_of_both_streams_are_handled_in_the_order_sent(redis_sync, redis_url, make_keeper, reads):
    """A skill's steps, its training result, then the next skill's boundary and steps, over two streams:
    each result closes its own skill's cycle with its steps, whether one read brings it all or a read
    fills its count on one stream while the other is read further (what is newer then waits for what
    is still unread).  Within one millisecond, which the ids do not order across streams, a result
    comes after the steps and before a skill boundary."""
    k = await connected(make_keeper, redis_url, results_from="0")
    sent = [  # (stream, id, data), in the order the trainer and the simulators send them
        (EPISODES, "1000-0", {"type": "skill_training_started", "skill_name": "reach", "total_cycles": 1}),
        *((EPISODES, f"1001-{n}", step(step_number=n)) for n in range(3)),
        (RESULTS, "1001-0", RESULT),
        (EPISODES, "1001-3", {"type": "skill_training_started", "skill_name": "grasp", "total_cycles": 1}),
        *((EPISODES, f"1002-{n}", step(step_number=n)) for n in range(3)),
        (RESULTS, "1003-0", RESULT),
    ]
    for stream, entry_id, data in sent:
        redis_sync.xadd(stream, {"data": json.dumps(data)}, id=entry_id)
    if reads == "one read":
        assert await k._read_batch(block=None, count=100) == len(sent)
    elif reads == "reads of four":
        read = 0
        while n := await k._read_batch(block=None, count=4):
            read += n
        assert read == len(sent) and k._carried_entries == []
    else:
        await k._read_batch(block=None, count=4)
        assert [e[0] for _, e, _ in k._carried_entries] == [b"1001-0", b"1003-0"]
    if reads != "one read of four, then the shutdown":
        parts = sorted(os.listdir(k._parts_dir))
        assert [pq.read_metadata(os.path.join(k._parts_dir, p)).num_rows for p in parts] == [3, 3]
    await k.disconnect()
    assert [(r["skill_name"], r["cycle_index"]) for r in cycle_rows(k.output_path)] == [("reach", 1), ("grasp", 1)]
    assert [(r["skill_name"], r["step_number"]) for r in table_rows(k.output_path)] == [
        (skill, n) for skill in ("reach", "grasp") for n in range(3)]
    assert pending(redis_sync) == pending(redis_sync, RESULTS) == 0


async def test_a_backlog_over_two_skills_closes_each_cycle_with_its_steps(redis_sync, running):
    """Started on a backlog of two skills' steps and results, the loop (ten entries a read per stream)
    reads the results stream well ahead of the steps: each result still waits for its skill's steps."""
    for skill in ("reach", "grasp"):
        send(redis_sync, {"type": "skill_training_started", "skill_name": skill, "total_cycles": 1})
        for n in range(35):
            send(redis_sync, step(step_number=n))
        send(redis_sync, RESULT, stream=RESULTS)
    k, task = await running(training_results_start_id="0")
    await wait_until(lambda: len(k._cycle_indices) == 2 and pending(redis_sync) == pending(redis_sync, RESULTS) == 0)
    parts = sorted(os.listdir(k._parts_dir))
    assert [pq.read_metadata(os.path.join(k._parts_dir, p)).num_rows for p in parts] == [35, 35]
    await k.disconnect()
    assert [(r["skill_name"], r["cycle_index"]) for r in cycle_rows(k.output_path)] == [("reach", 1), ("grasp", 1)]
    assert k._carried_entries == [] and not k._held_entries


class _LookedAt(tuple):
    """A stream entry (id, fields) that counts how often the historian looks into it, by (stream, id)."""
    looks = collections.Counter()

    def __getitem__(self, i):
        _LookedAt.looks[self.stream, tuple.__getitem__(self, 0)] += 1
        return tuple.__getitem__(self, i)

    @classmethod
    def of(cls, stream, entry):
        looked_at = cls(entry)
        looked_at.stream = stream
        return looked_at


@pytest.mark.parametrize("reader, per_read", [("loop", 10), ("final read", 500)])
async def test_a_backlog_of_older_steps_holds_back_one_read_of_results_each_once(redis_sync, redis_url, make_keeper,
                                                                                   reader, per_read):
    """Started on a backlog whose steps are all older than its training results, the historian (the loop, or
    the shutdown's final read alone) holds back at most one read's count of results while it reads the steps,
    rather than every result it reads meanwhile; an entry held back is looked at when it is held back and
    when it is let go, not again at every batch it waits through.  Every row is written once, in order,
    with its skill and cycle."""
    # With its skill boundary the input stream holds a whole number of reads: the read after its last one
    # comes back empty while results are held back, and the results are read on after it.
    steps, results = 3999, 1000
    pipe = redis_sync.pipeline(transaction=False)
    pipe.xadd(EPISODES, {"data": json.dumps({"type": "skill_training_started", "skill_name": "reach",
                                             "total_cycles": results})})
    for n in range(steps):
        pipe.xadd(EPISODES, {"data": json.dumps(step(step_number=n))})
    for n in range(results):
        pipe.xadd(RESULTS, {"data": json.dumps({**RESULT, "cycle": n})})
    pipe.execute()
    k = await connected(make_keeper, redis_url, results_from="0")
    largest_held, held_ids = 0, set()
    read, _LookedAt.looks = k.redis_client.xreadgroup, collections.Counter()

    async def xreadgroup(*args, **options):
        # What the batches before left held back, as every read starts.
        nonlocal largest_held
        largest_held = max(largest_held, len(k._carried_entries))
        held_ids.update((held[0], tuple.__getitem__(held[1], 0)) for held in k._carried_entries)
        reply = await read(*args, **options)
        return reply and [[stream, [_LookedAt.of(stream, e) for e in entries]] for stream, entries in reply]

    k.redis_client.xreadgroup = xreadgroup
    if reader == "loop":
        task = asyncio.create_task(k.start())

        def all_read_and_written(stream):
            last = redis_sync.xinfo_stream(stream)["last-generated-id"]
            return redis_sync.xinfo_groups(stream)[0]["last-delivered-id"] == last and pending(redis_sync, stream) == 0
        await wait_until(lambda: all_read_and_written(EPISODES) and all_read_and_written(RESULTS), timeout=60)
        # The first result closed its cycle with every step.
        assert [pq.read_metadata(os.path.join(k._parts_dir, p)).num_rows for p in os.listdir(k._parts_dir)] == [steps]
        await stop(task)
    else:
        k.FINAL_READ_TIMEOUT_S = 300.0  # the final read goes to the stream's end however slow the machine
        await k.disconnect()
    assert 0 < largest_held <= per_read and k._carried_entries == [] and not k._held_entries
    looks = _LookedAt.looks
    assert len(looks) == 1 + steps + results
    assert max(looks[i] for i in held_ids) <= max(looks[i] for i in looks.keys() - held_ids) + 2
    assert [(r["skill_name"], r["step_number"]) for r in table_rows(k.output_path)] == [
        ("reach", n) for n in range(steps)]
    assert [(r["skill_name"], r["cycle_index"]) for r in cycle_rows(k.output_path)] == [
        ("reach", n + 1) for n in range(results)]
    assert pending(redis_sync) == pending(redis_sync, RESULTS) == 0
