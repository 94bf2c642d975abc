"""Historians of one consumer group killed between publishing and acknowledging, cut off from the
server for a moment, or started under a name a live one uses: every step and every cycle row is
written once."""
import asyncio
import glob
import os
import signal

import pyarrow.parquet as pq
import pytest

from rk_messages import step
from rk_peers import kill, log_of, spawn, wait_stopped
from rk_streams import (EPISODES, GROUP, LOGGER, RESULTS, cancel, cycle_rows, heartbeats_lapsed, pending, send,
                        table_rows, wait_until)
from test_rk_group import EAGER_CLAIMS, all_delivered, stood_by
from test_rk_recovery import limited  # noqa: F401

RESULT = {"type": "ppo_training_result", "mean_reward": 1.0}


@pytest.mark.parametrize("published", ["cycle part", "step part"])
async def test_a_kill_between_publishing_and_acknowledging_writes_nothing_twice(redis_sync, redis_url, running,
                                                                                 tmp_path, disk_shim, published):
    out = str(tmp_path / "out")
    # The cycle row's part is published first, then the drain's part of the steps.
    pattern = {"cycle part": "*_cycle_summary.parquet.parts/part-*.parquet",
               "step part": "*_reach.parquet.parts/part-*.parquet"}[published]
    child = spawn(redis_url, out, env={"LD_PRELOAD": disk_shim, "RK_STOP_AFTER_RENAME": pattern},
                  attrs={"CONSUMER_GRACE_S": 1.0})
    try:
        for i in range(10):
            send(redis_sync, step(step_number=i))
        send(redis_sync, RESULT, stream=RESULTS)
        wait_stopped(child)
    finally:
        kill(child)
    # Every entry the killed process read is pending still, the published ones included.
    assert pending(redis_sync) == 10 and pending(redis_sync, RESULTS) == 1
    await heartbeats_lapsed(redis_sync)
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


def peer_connections(client, name):
    return [c for c in client.client_list() if c.get("name") == name]


@pytest.mark.parametrize("cut_off", ["connections killed while paused", "connections without a name"])
async def test_a_live_peer_cut_off_for_a_moment_keeps_its_entries(redis_sync, redis_url, running, limited, tmp_path,
                                                                   cut_off):
    url, deny, allow = limited
    outs = [str(tmp_path / "peer"), str(tmp_path / "b")]
    if cut_off == "connections without a name":
        deny("client|setname")
    peer = spawn(url, outs[0], consumer="peer-a", attrs={"CONSUMER_GRACE_S": 60.0})
    try:
        for i in range(10):
            send(redis_sync, step(step_number=i))
        await wait_until(lambda: all_delivered(redis_sync, EPISODES) and pending(redis_sync) == 10)
        if cut_off == "connections killed while paused":
            # Stopped, it cannot connect again until the other historian has looked for entries to take over.
            peer.send_signal(signal.SIGSTOP)
            wait_stopped(peer)
            for c in peer_connections(redis_sync, "peer-a"):
                redis_sync.client_kill_filter(_id=c["id"])
            assert peer_connections(redis_sync, "peer-a") == []
        else:
            assert "Could not name the connections after consumer peer-a" in open(log_of(outs[0])).read()
        # The other historian stands by while the live one keeps the group's reader role.
        b, _ = await running(output_path=outs[1], attrs=EAGER_CLAIMS)
        await stood_by(b, looks=4)
        assert b._pending_rows == []
        peer.send_signal(signal.SIGCONT)
        peer.send_signal(signal.SIGTERM)
        assert peer.wait(30) == 0
    finally:
        peer.send_signal(signal.SIGCONT)
        kill(peer)
    await b.disconnect()
    assert sorted(r["step_number"] for out in outs for r in table_rows(out)) == list(range(10))
    assert pending(redis_sync) == 0


async def test_entries_taken_from_a_paused_peer_are_left_to_the_taker(redis_sync, redis_url, running, tmp_path):
    outs = [str(tmp_path / "peer"), str(tmp_path / "b")]
    peer = spawn(redis_url, outs[0], consumer="peer-a", attrs={"CONSUMER_GRACE_S": 1.0})
    try:
        for i in range(10):
            send(redis_sync, step(step_number=i))
        await wait_until(lambda: all_delivered(redis_sync, EPISODES) and pending(redis_sync) == 10)
        # Paused longer than its grace, it counts as gone: another historian takes its steps over.
        peer.send_signal(signal.SIGSTOP)
        wait_stopped(peer)
        for c in peer_connections(redis_sync, "peer-a"):
            redis_sync.client_kill_filter(_id=c["id"])
        await heartbeats_lapsed(redis_sync)
        b, _ = await running(output_path=outs[1], attrs=EAGER_CLAIMS)
        await wait_until(lambda: len(b._pending_rows) == 10)
        # Back, it writes none of them: they are the taker's now.
        peer.send_signal(signal.SIGCONT)
        peer.send_signal(signal.SIGTERM)
        assert peer.wait(30) == 0
    finally:
        peer.send_signal(signal.SIGCONT)
        kill(peer)
    assert table_rows(outs[0]) == []
    assert "are now held by another consumer; left to it" in open(log_of(outs[0])).read()
    await b.disconnect()
    assert sorted(r["step_number"] for r in table_rows(outs[1])) == list(range(10))
    assert pending(redis_sync) == 0


async def test_only_entries_taken_or_acknowledged_elsewhere_since_reading_are_not_written(
        redis_sync, running, tmp_path, caplog):
    out = str(tmp_path / "out")
    k, _ = await running(output_path=out)
    ids = [send(redis_sync, step(step_number=i)) for i in range(10)]
    await wait_until(lambda: len(k._pending_rows) == 10)
    # Between reading and writing, another consumer takes some of them and some are acknowledged.
    redis_sync.xclaim(EPISODES, GROUP, "peer-x", 0, [ids[i] for i in (0, 4, 8)])
    redis_sync.xack(EPISODES, GROUP, ids[2], ids[6])
    # A result drains the steps and writes its cycle row: each checked with the group before it is written.
    send(redis_sync, RESULT, stream=RESULTS)
    await wait_until(lambda: k._pending_rows == [] and pending(redis_sync, RESULTS) == 0)
    await k.disconnect()
    assert sorted(r["step_number"] for r in table_rows(out)) == [1, 3, 5, 7, 9]
    assert len(cycle_rows(out)) == 1
    assert {e["message_id"] for e in redis_sync.xpending_range(EPISODES, GROUP, "-", "+", 100)} == \
        {ids[i] for i in (0, 4, 8)}
    warnings = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == "WARNING"]
    assert f"[Rowkeep] 3 entries of '{EPISODES}' this historian was about to write are now held by another " \
           "consumer; left to it" in warnings
    assert f"[Rowkeep] 2 entries of '{EPISODES}' this historian was about to write are no longer pending in the " \
           "group; not written" in warnings


async def test_a_start_under_a_live_historians_name_waits_until_it_is_free(redis_sync, redis_url, make_keeper,
                                                                           tmp_path, caplog):
    outs = [str(tmp_path / "peer"), str(tmp_path / "b")]
    peer = spawn(redis_url, outs[0], consumer="twin")
    task = None
    try:
        for i in range(10):
            send(redis_sync, step(step_number=i))
        await wait_until(lambda: all_delivered(redis_sync, EPISODES) and pending(redis_sync) == 10)
        b = make_keeper(redis_url=redis_url, output_path=outs[1])
        b.consumer_name = "twin"
        b.CLAIM_INTERVAL_S = 0.0
        await b.init()
        task = asyncio.create_task(b.start())
        await wait_until(lambda: "[Rowkeep] Consumer name 'twin' is in use by a live historian; waiting until it is "
                                 "free" in caplog.messages)
        assert not b._is_running and b._pending_rows == []
        # The first one shuts down in order; the second then starts.
        peer.send_signal(signal.SIGTERM)
        assert peer.wait(30) == 0
        await wait_until(lambda: b._is_running)
        send(redis_sync, step(step_number=10))
        await wait_until(lambda: len(b._pending_rows) == 1)
        await b.disconnect()
    finally:
        kill(peer)
        if task is not None:
            await cancel(task)
    assert sorted(r["step_number"] for out in outs for r in table_rows(out)) == list(range(11))
    assert pending(redis_sync) == 0
