"""Historians sharing one consumer group (one reads at a time, the others stand by; each writes what it alone
holds; only a dead consumer's entries are taken over), and a group made again after it was destroyed under a
running historian."""
import json
import os
import signal

import pytest
import redis

from rk_messages import step
from rk_peers import kill, log_of, spawn, stop_and_cut_off, wait_stopped
from rk_streams import (EPISODES, GROUP, LOGGER, RESULTS, cycle_rows, heartbeats_lapsed, pending, pending_ids, send,
                        table_rows, wait_until)
from test_rk_recovery import deliver_and_lose, limited, log_texts  # noqa: F401

# Every loop turn looks for entries to take over, whatever their idle time.
EAGER_CLAIMS = {"CLAIM_MIN_IDLE_S": 0.0, "CLAIM_INTERVAL_S": 0.0}
RESULT = {"type": "ppo_training_result", "mean_reward": 1.0}


async def stood_by(k, looks=2):
    """Waits until the historian `k` has looked `looks` more times at the group's reader role and still
    stands by (reads nothing)."""
    if not hasattr(k, "looks"):
        k.looks, client = 0, k.redis_client
        real = client.eval

        async def look(script, numkeys, *args):
            if numkeys and str(args[0]).endswith(":reader"):
                k.looks += 1
            return await real(script, numkeys, *args)

        client.eval = look
    mark = k.looks
    await wait_until(lambda: k.looks >= mark + looks)
    assert k._reader_role is False


def count_reads(k):
    """Counts the loop's reads from now on (`k.reads`): each turn of an eager loop also looks for entries
    to take over, so two more reads mean one whole round has run in between."""
    k.reads = 0
    real = k._read_batch

    async def read(block, count=10):
        k.reads += 1
        return await real(block=block, count=count)

    k._read_batch = read


async def more_rounds(*keepers):
    marks = [k.reads for k in keepers]
    await wait_until(lambda: all(k.reads >= m + 2 for k, m in zip(keepers, marks)))


def all_delivered(client, stream):
    groups = {g["name"]: g for g in client.xinfo_groups(stream)}
    return (GROUP.encode() in groups and
            groups[GROUP.encode()]["last-delivered-id"] == client.xinfo_stream(stream)["last-generated-id"])


async def test_of_two_live_historians_one_reads_and_the_other_takes_over_at_its_stop(redis_sync, running, tmp_path):
    outs = [str(tmp_path / "a"), str(tmp_path / "b")]
    a, _ = await running(output_path=outs[0], attrs=EAGER_CLAIMS)
    for i in range(20):
        send(redis_sync, step(step_number=i))
    await wait_until(lambda: len(a._pending_rows) == 20)
    # A crashed run's entries (no connection of it left) are taken over by the reader.
    deliver_and_lose(redis_sync, "crashed-run", range(20, 25))
    # The second historian stands by: it reads nothing, nor takes anything over, while the first one reads.
    b, _ = await running(output_path=outs[1], attrs=EAGER_CLAIMS)
    await stood_by(b)
    await wait_until(lambda: len(a._pending_rows) == 25)
    number, results = 25, 0

    async def cycle(reader, *standing_by):
        nonlocal number, results
        for _ in range(15):
            send(redis_sync, step(step_number=number))
            number += 1
        await wait_until(lambda: all_delivered(redis_sync, EPISODES))
        send(redis_sync, RESULT, stream=RESULTS)
        results += 1
        await wait_until(lambda: all_delivered(redis_sync, RESULTS) and pending(redis_sync, RESULTS) == 0
                         and reader._pending_rows == [])
        for k in standing_by:
            await stood_by(k)
            assert k._pending_rows == []

    for _ in range(3):
        await cycle(a, b)
    assert table_rows(outs[1]) == [] and cycle_rows(outs[1]) == []
    # The first one's stop hands the group to the second, which reads on.
    await a.disconnect()
    await wait_until(lambda: b._reader_role is True)
    for _ in range(3):
        await cycle(b)
    await b.disconnect()
    assert sorted(r["step_number"] for out in outs for r in table_rows(out)) == list(range(number))
    assert len(cycle_rows(outs[0])) == len(cycle_rows(outs[1])) == 3
    assert pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0


async def test_a_killed_peers_entries_are_taken_over_by_the_one_left(redis_sync, redis_url, running, tmp_path):
    out = str(tmp_path / "out")
    peer = spawn(redis_url, str(tmp_path / "peer"), consumer="peer-a", attrs={"CONSUMER_GRACE_S": 60.0})
    try:
        for i in range(10):
            send(redis_sync, step(step_number=i))
        # The peer process holds all ten, buffered until a training result.
        await wait_until(lambda: all_delivered(redis_sync, EPISODES) and pending(redis_sync) == 10)
        k, _ = await running(output_path=out, attrs={"CLAIM_INTERVAL_S": 0.0})
        await stood_by(k)
        assert k._pending_rows == []
        kill(peer)
        # Its entries are taken over once its heartbeat lapses (as it would the grace after the kill).
        redis_sync.delete(f"{GROUP}:consumer:peer-a")
        await wait_until(lambda: len(k._pending_rows) == 10)
    finally:
        kill(peer)
    await k.disconnect()
    assert sorted(r["step_number"] for r in table_rows(out)) == list(range(10))
    assert pending(redis_sync) == 0


async def test_without_heartbeats_a_consumer_idle_long_enough_counts_as_dead(redis_sync, running, limited,
                                                                             tmp_path, caplog):
    url, deny, allow = limited
    for command in ("set", "mget"):
        deny(command)
    outs = [str(tmp_path / "a"), str(tmp_path / "b")]
    a, _ = await running(redis_url=url, output_path=outs[0], attrs={"CLAIM_INTERVAL_S": 0.05})
    for i in range(10):
        send(redis_sync, step(step_number=i))
    await wait_until(lambda: len(a._pending_rows) == 10)
    # Nothing more comes for the first historian, which keeps its held entries' consumer fresh.
    deliver_and_lose(redis_sync, "crashed-run", range(10, 15))
    b, _ = await running(redis_url=url, output_path=outs[1], attrs={"CLAIM_MIN_IDLE_S": 3.0, "CLAIM_INTERVAL_S": 0.05})
    await wait_until(lambda: len(b._pending_rows) == 5, timeout=30)
    assert sorted(r["step_number"] for r in b._pending_rows) == list(range(10, 15))
    assert len(a._pending_rows) == 10
    assert any(r.name == LOGGER and r.levelname == "WARNING" and
               r.getMessage().startswith("[Rowkeep] Cannot tell live consumers from dead ones by their heartbeats")
               for r in caplog.records)
    # Without heartbeats neither can hold the group's reader role: both read, and say so.
    assert a._reader_role is None and b._reader_role is None
    assert sum(r.name == LOGGER and r.levelname == "WARNING" and
               r.getMessage().startswith("[Rowkeep] Could not keep a heartbeat for consumer ") and
               r.getMessage().endswith("; reading beside any other historian of the group")
               for r in caplog.records) == 2
    await a.disconnect()
    await b.disconnect()
    assert sorted(r["step_number"] for out in outs for r in table_rows(out)) == list(range(15))
    assert pending(redis_sync) == 0


async def cycle_written(client, k, numbers):
    """Steps `numbers` read by the historian `k`, then a training result: its cycle written and everything
    acknowledged."""
    for n in numbers:
        send(client, step(step_number=n))
    await wait_until(lambda: len(k._pending_rows) == len(numbers))
    send(client, RESULT, stream=RESULTS)
    await wait_until(lambda: pending(client) == 0 and pending(client, RESULTS) == 0)


@pytest.mark.parametrize("held", [0, 5])
async def test_a_destroyed_group_is_made_again_after_what_was_handled(redis_sync, running, tmp_path, held):
    out = str(tmp_path / "out")
    k, _ = await running(output_path=out, training_results_start_id="0")
    await cycle_written(redis_sync, k, range(100))
    assert len(table_rows(out)) == 100 and k._cycle_indices == {"": 1}
    # Steps still buffered when the groups go.
    buffered = {send(redis_sync, step(step_number=n)) for n in range(100, 100 + held)}
    await wait_until(lambda: len(k._pending_rows) == held)
    for stream in (EPISODES, RESULTS):
        redis_sync.xgroup_destroy(stream, GROUP)
    for n in range(100 + held, 110 + held):
        send(redis_sync, step(step_number=n))
    await wait_until(lambda: all_delivered(redis_sync, EPISODES) and len(k._pending_rows) >= held + 10)
    # The buffered steps are pending in the new group again, until they are written.
    assert buffered <= pending_ids(redis_sync)
    await k.disconnect()
    assert sorted(r["step_number"] for r in table_rows(out)) == list(range(110 + held))
    assert k._cycle_indices == {"": 1} and len(cycle_rows(out)) == 1
    assert pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0


def group_exists(client, stream=EPISODES):
    try:
        return any(g["name"] == GROUP.encode() for g in client.xinfo_groups(stream))
    except redis.ResponseError:
        return False


class GroupMadeMeanwhile:
    """A historian's client, except that another historian makes the groups again just before this one does."""

    def __init__(self, client, other):
        self._client, self._other = client, other

    def __getattr__(self, name):
        return getattr(self._client, name)

    def _make_first(self):
        for stream in (EPISODES, RESULTS):
            if not group_exists(self._other, stream):
                self._other.xgroup_create(stream, GROUP, id="$", mkstream=True)

    async def xgroup_create(self, *args, **kwargs):
        self._make_first()
        return await self._client.xgroup_create(*args, **kwargs)

    async def eval(self, script, *args):
        if "XGROUP" in script:
            self._make_first()
        return await self._client.eval(script, *args)


async def test_a_group_made_again_by_another_historian_is_not_told_as_made_here(redis_sync, running, caplog):
    caplog.set_level("INFO", logger=LOGGER)
    k, _ = await running()
    k.redis_client = GroupMadeMeanwhile(k.redis_client, redis_sync)
    for stream in (EPISODES, RESULTS):
        redis_sync.xgroup_destroy(stream, GROUP)
    await wait_until(lambda: f"[Rowkeep] Consumer group '{GROUP}' was missing; another historian created it again"
                     in caplog.messages)
    assert not any("created it again from" in m or m.endswith("was missing; created it again") for m in caplog.messages)


async def test_a_group_is_never_made_again_without_its_generation_moving(redis_sync, running, limited, caplog):
    url, deny, allow = limited
    k, _ = await running(redis_url=url)
    before = redis_sync.get(f"{GROUP}:generation")
    for command in ("set", "incr"):
        deny(command)
    for stream in (EPISODES, RESULTS):
        redis_sync.xgroup_destroy(stream, GROUP)
    await wait_until(lambda: any(t.startswith("[Rowkeep] Could not create the consumer group again: ")
                                 for t in log_texts(caplog, "ERROR")))
    # What could not move the generation made no group either.
    assert not group_exists(redis_sync) and not group_exists(redis_sync, RESULTS)
    for command in ("set", "incr"):
        allow(command)
    await wait_until(lambda: group_exists(redis_sync) and group_exists(redis_sync, RESULTS))
    assert redis_sync.get(f"{GROUP}:generation") not in (None, before)


def held_by(client, consumer, stream=EPISODES):
    return len(client.xpending_range(stream, GROUP, "-", "+", 10_000, consumername=consumer))


@pytest.mark.parametrize("then", ["peer killed", "peer resumed"])
async def test_a_group_destroyed_beside_a_paused_reader_loses_and_doubles_nothing(redis_sync, redis_url, running,
                                                                                  tmp_path, caplog, then):
    caplog.set_level("INFO", logger=LOGGER)
    outs = [str(tmp_path / "peer"), str(tmp_path / "maker")]
    # A heartbeat renewed seldom: nothing depends on what it was last told.
    peer = spawn(redis_url, outs[0], consumer="peer-a", attrs={"CONSUMER_GRACE_S": 60.0, "CLAIM_INTERVAL_S": 0.05})
    try:
        for n in range(50):
            send(redis_sync, step(step_number=n))
        await wait_until(lambda: all_delivered(redis_sync, EPISODES) and held_by(redis_sync, "peer-a") == 50)
        maker, _ = await running(output_path=outs[1], attrs=EAGER_CLAIMS)
        await stood_by(maker)
        # Stopped, the reader sees neither the group go nor come back (nor does a read it left waiting on the
        # server take the steps that come meanwhile).
        stop_and_cut_off(peer, redis_sync, "peer-a")
        for n in range(50, 60):
            send(redis_sync, step(step_number=n))
        for stream in (EPISODES, RESULTS):
            redis_sync.xgroup_destroy(stream, GROUP)
        # Its heartbeat lapses (as it would the grace after the pause): the other historian takes the group
        # over and makes it again before the oldest entry still pending, which delivers the reader's steps again.
        redis_sync.delete(f"{GROUP}:consumer:peer-a")
        await wait_until(lambda: len(maker._pending_rows) == 60)
        send(redis_sync, RESULT, stream=RESULTS)
        await wait_until(lambda: pending(redis_sync, RESULTS) == 0 and pending(redis_sync) == 0)
        assert len(table_rows(outs[1])) == 60
        if then == "peer killed":
            kill(peer)
        else:
            # Back, the former reader leaves what it held to the group made again.
            peer.send_signal(signal.SIGCONT)
            peer.send_signal(signal.SIGTERM)
            assert peer.wait(30) == 0
    finally:
        peer.send_signal(signal.SIGCONT)
        kill(peer)
    await maker.disconnect()
    assert sorted(r["step_number"] for out in outs for r in table_rows(out)) == list(range(60))
    assert len(cycle_rows(outs[0]) + cycle_rows(outs[1])) == 1
    assert pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0
    if then == "peer resumed":
        assert "50 entries of 'orvia.episodes' held here when the consumer group was lost are still in the stream; " \
               "left for the group to deliver again" in open(log_of(outs[0])).read()


async def test_a_group_lost_while_no_historian_ran_starts_where_it_was(redis_sync, redis_url, running, tmp_path):
    out = str(tmp_path / "out")
    child = spawn(redis_url, out, attrs={"CONSUMER_GRACE_S": 1.0})
    try:
        for n in range(10):
            send(redis_sync, step(step_number=n))
        await wait_until(lambda: all_delivered(redis_sync, EPISODES) and pending(redis_sync) == 10)
        send(redis_sync, RESULT, stream=RESULTS)
        await wait_until(lambda: pending(redis_sync, RESULTS) == 0 and pending(redis_sync) == 0)
        # Killed holding twenty steps; then the groups go.
        for n in range(10, 30):
            send(redis_sync, step(step_number=n))
        await wait_until(lambda: all_delivered(redis_sync, EPISODES) and pending(redis_sync) == 20)
    finally:
        kill(child)
    await heartbeats_lapsed(redis_sync)
    for stream in (EPISODES, RESULTS):
        redis_sync.xgroup_destroy(stream, GROUP)
    # The next start makes them again before the oldest step not written, not at the stream's start.
    k, _ = await running(output_path=out)
    await wait_until(lambda: all_delivered(redis_sync, EPISODES) and len(k._pending_rows) >= 20)
    await k.disconnect()
    assert sorted(r["step_number"] for r in table_rows(out)) == list(range(30))
    assert len(cycle_rows(out)) == 1
    assert pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0


async def test_a_training_result_delivered_again_adds_no_cycle_row(redis_sync, running, tmp_path, caplog):
    caplog.set_level("INFO", logger=LOGGER)
    out = str(tmp_path / "out")
    k, _ = await running(output_path=out, training_results_start_id="0")
    await cycle_written(redis_sync, k, range(5))
    # The record of where the results' group would start again, as it was before the result was
    # acknowledged (as when recording it afterwards failed); then the groups go.
    redis_sync.hset(f"{GROUP}:floor", RESULTS, json.dumps({"delivered": "0-0"}))
    for stream in (EPISODES, RESULTS):
        redis_sync.xgroup_destroy(stream, GROUP)
    for n in range(5, 10):
        send(redis_sync, step(step_number=n))
    await wait_until(lambda: len(k._pending_rows) == 5)
    send(redis_sync, RESULT, stream=RESULTS)
    await wait_until(lambda: pending(redis_sync, RESULTS) == 0 and k._pending_rows == [] and pending(redis_sync) == 0)
    await k.disconnect()
    # The result delivered again is in the cycle summary already: acknowledged, not counted again.
    assert k._cycle_indices == {"": 2} and len(cycle_rows(out)) == 2
    assert sorted(r["step_number"] for r in table_rows(out)) == list(range(10))
    assert f"[Rowkeep] 1 entries delivered again or held from a lost group on '{RESULTS}' are in tables written " \
           "before; acknowledged them" in caplog.messages


async def test_a_historian_that_wrote_nothing_leaves_the_tables_of_one_sharing_its_names_alone(redis_sync, redis_url,
                                                                                             running, tmp_path):
    """Two historians of one output folder started before either wrote: both chose the same free names.
    The one that wrote nothing stops while the other still writes; it merges none of the other's parts
    (which the other publishes and acknowledges meanwhile), so none of them is removed under it."""
    out = str(tmp_path / "out")
    idle = spawn(redis_url, out, consumer="idle", attrs={"CLAIM_INTERVAL_S": 0.05, "CONSUMER_GRACE_S": 1.0},
                 log_path=str(tmp_path / "idle.log"))
    try:
        idle.send_signal(signal.SIGSTOP)
        wait_stopped(idle)
        # Nor does a read it left waiting on the server take the other one's steps.
        for c in redis_sync.client_list():
            if c.get("name") == "idle":
                redis_sync.client_kill_filter(_id=c["id"])
        # The same skill as the other one: the same table names.
        writer, _ = await running(output_path=out, skill_name="reach", training_results_start_id="0",
                                  attrs=EAGER_CLAIMS)
        assert os.path.basename(writer._output_file) == "v2_rowkeep_unknown_reach.parquet"
        # The group's reader, stopped past its grace, counts as gone: the other one reads.
        await wait_until(lambda: writer._reader_role is True, timeout=30)
        for n in range(10):
            send(redis_sync, step(step_number=n))
        await wait_until(lambda: len(writer._pending_rows) == 10)
        send(redis_sync, RESULT, stream=RESULTS)
        await wait_until(lambda: pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0)
        parts = sorted(os.listdir(writer._parts_dir)), sorted(os.listdir(writer._cycle_parts_dir))
        idle.send_signal(signal.SIGCONT)
        idle.send_signal(signal.SIGTERM)
        assert idle.wait(60) == 0
        assert (sorted(os.listdir(writer._parts_dir)), sorted(os.listdir(writer._cycle_parts_dir))) == parts
        for n in range(10, 15):
            send(redis_sync, step(step_number=n))
        await wait_until(lambda: len(writer._pending_rows) == 5)
        await writer.disconnect()
    finally:
        idle.send_signal(signal.SIGCONT)
        kill(idle)
    assert sorted(r["step_number"] for r in table_rows(out)) == list(range(15))
    assert len(cycle_rows(out)) == 1 and pending(redis_sync) == 0
    # The one table of each kind, under the names both chose.
    assert sorted(os.listdir(out)) == [os.path.basename(writer._output_file),
                                       os.path.basename(writer._cycle_output_file)]
