"""A consumer's name held by one historian at a time: kept alive through drains slower than the grace,
given up by a historian paused past it while another took it, and freed at once when its process died
on this machine.  Every step row and cycle row is written once."""
import asyncio
import glob
import json
import os
import signal

import pytest

from rk_messages import step
from rk_peers import kill, spawn, wait_stopped
from rk_streams import (EPISODES, GROUP, RESULTS, cycle_rows, pending, reader_of, send, stop, table_rows,
                        wait_until)
from test_rk_group import all_delivered, count_reads, more_rounds
from test_rk_recovery import deliver_and_lose

RESULT = {"type": "ppo_training_result", "mean_reward": 1.0}
GRACE = {"CONSUMER_GRACE_S": 1.0, "CLAIM_INTERVAL_S": 0.05}


def heartbeat_key(name):
    return f"{GROUP}:consumer:{name}"


def held_by(client, consumer, stream=EPISODES):
    return sum(c["pending"] for c in client.xinfo_consumers(stream, GROUP) if c["name"] == consumer.encode())


def log_text(path):
    with open(path) as log:
        return log.read()


def stop_in_order(proc):
    proc.send_signal(signal.SIGCONT)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(180) == 0


def send_cycle(client, first, steps=20):
    for n in range(first, first + steps):
        send(client, step(step_number=n))
    send(client, RESULT, stream=RESULTS)


@pytest.mark.parametrize("folders", ["shared folder", "separate folders"])
async def test_a_drain_slower_than_the_grace_beside_a_peer_writes_each_row_once(redis_sync, redis_url, tmp_path,
                                                                                 disk_shim, folders):
    outs = [str(tmp_path / "out")] * 2 if folders == "shared folder" else [str(tmp_path / "slow"),
                                                                            str(tmp_path / "peer")]
    # Every flush to disk of a part of the first historian takes three times the grace.
    slow = spawn(redis_url, outs[0], consumer="slow", attrs=GRACE, log_path=str(tmp_path / "slow.log"),
                 env={"LD_PRELOAD": disk_shim, "RK_SLOW_FSYNC_MS": "3000", "RK_SLOW_FSYNC_PATHS": "*.parts/*"})
    peer = None
    try:
        # Its first cycle is read by it alone; the peer starts while it writes it.
        send_cycle(redis_sync, 0)
        await wait_until(lambda: all_delivered(redis_sync, EPISODES) and all_delivered(redis_sync, RESULTS)
                         and held_by(redis_sync, "slow") == 20, timeout=30)
        peer = spawn(redis_url, outs[1], consumer="peer", attrs=GRACE, log_path=str(tmp_path / "peer.log"))
        for cycle in range(1, 3):
            send_cycle(redis_sync, 20 * cycle)
        await wait_until(lambda: pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0
                         and all_delivered(redis_sync, EPISODES) and all_delivered(redis_sync, RESULTS),
                         timeout=120)
        # Stopped in order, each finishes what it has under way.
        stop_in_order(peer)
        stop_in_order(slow)
    finally:
        for proc in (slow, peer):
            if proc:
                kill(proc)
    places = sorted(set(outs))
    assert sorted(r["step_number"] for out in places for r in table_rows(out)) == list(range(60))
    assert len([r for out in places for r in cycle_rows(out)]) == 3


async def test_a_historian_paused_while_another_took_its_name_leaves_its_rows_and_waits(redis_sync, redis_url,
                                                                                     running, tmp_path, disk_shim):
    out = str(tmp_path / "out")
    log = str(tmp_path / "paused.log")
    # It stops itself just before its step part goes to disk, the cycle row of the result published.
    paused = spawn(redis_url, out, consumer="twin", attrs={"CONSUMER_GRACE_S": 1.0}, log_path=log,
                   env={"LD_PRELOAD": disk_shim, "RK_STOP_BEFORE_FSYNC": "*_reach.parquet.parts/.part-*"})
    try:
        send_cycle(redis_sync, 0, steps=10)
        wait_stopped(paused)
        # Paused past its grace: its heartbeat lapses, and another historian starts under its name, takes
        # its steps over and writes them.
        await wait_until(lambda: not redis_sync.exists(heartbeat_key("twin")), timeout=30)
        other, _ = await running(output_path=out, skill_name="reach",
                                 attrs={"consumer_name": "twin", "CONSUMER_GRACE_S": 1.0, "CLAIM_INTERVAL_S": 0.05,
                                        "CLAIM_MIN_IDLE_S": 0.5})
        await wait_until(lambda: len(other._pending_rows) == 10)
        send(redis_sync, RESULT, stream=RESULTS)
        await wait_until(lambda: pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0
                         and other._pending_rows == [])
        # Back, the paused one finds its name taken: its part is not published, and it waits for the name.
        paused.send_signal(signal.SIGCONT)
        await wait_until(lambda: not glob.glob(os.path.join(out, "*.parquet.parts", ".part-*")), timeout=30)
        assert sorted(r["step_number"] for r in table_rows(out)) == list(range(10))
        await wait_until(lambda: "[Rowkeep] Consumer name 'twin' is in use by a live historian; waiting until it "
                                 "is free" in log_text(log), timeout=30)
        assert "[Rowkeep] Consumer name 'twin' is no longer this historian's" in log_text(log)
        # Once the other one stops, the name is its own again.
        await other.disconnect()
        await wait_until(lambda: "[Rowkeep] Consumer name 'twin' is free; starting" in log_text(log), timeout=30)
        send_cycle(redis_sync, 10, steps=1)
        await wait_until(lambda: pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0, timeout=30)
        stop_in_order(paused)
    finally:
        paused.send_signal(signal.SIGCONT)
        kill(paused)
    assert log_text(log).count("is no longer this historian's") == 1
    assert sorted(r["step_number"] for r in table_rows(out)) == list(range(11))
    assert len(cycle_rows(out)) == 3


async def test_a_reader_paused_past_the_grace_while_a_peer_wrote_its_cycle_writes_nothing_of_it_again(
        redis_sync, redis_url, tmp_path, disk_shim):
    out = str(tmp_path / "out")
    logs = {name: str(tmp_path / f"{name}.log") for name in ("paused", "peer")}
    # The reader stops itself just before its first cycle row's part goes to disk; back, the flush takes a
    # while longer, long enough for its heartbeat to be renewed meanwhile.
    part = "*_cycle_summary.parquet.parts/.part-*"
    paused = spawn(redis_url, out, consumer="paused", attrs=GRACE, log_path=logs["paused"],
                   env={"LD_PRELOAD": disk_shim, "RK_STOP_BEFORE_FSYNC": part, "RK_SLOW_FSYNC_MS": "1000",
                        "RK_SLOW_FSYNC_PATHS": part})
    peer = None
    try:
        await wait_until(lambda: reader_of(redis_sync) == "paused", timeout=30)
        peer = spawn(redis_url, out, consumer="peer", attrs=GRACE, log_path=logs["peer"])
        send_cycle(redis_sync, 0, steps=10)
        wait_stopped(paused)
        # Its heartbeat lapses with nobody taking its name: the peer reads the group, takes its entries over
        # and writes their rows.
        await wait_until(lambda: reader_of(redis_sync) == "peer" and pending(redis_sync) == 0
                         and pending(redis_sync, RESULTS) == 0 and len(cycle_rows(out)) == 1, timeout=60)
        # Back, the paused one writes none of it again, and stands by.
        paused.send_signal(signal.SIGCONT)
        await wait_until(lambda: "Consumer paused stands by" in log_text(logs["paused"]), timeout=30)
        send_cycle(redis_sync, 10, steps=10)
        await wait_until(lambda: pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0, timeout=30)
        stop_in_order(peer)
        stop_in_order(paused)
    finally:
        for proc in (paused, peer):
            if proc:
                proc.send_signal(signal.SIGCONT)
                kill(proc)
    assert sorted(r["step_number"] for r in table_rows(out)) == list(range(20))
    assert len(cycle_rows(out)) == 2


@pytest.mark.parametrize("restarted_as", ["a new name", "its own name"])
async def test_the_entries_of_a_historian_killed_on_this_machine_are_taken_over_at_once(
        redis_sync, redis_url, running, tmp_path, restarted_as):
    outs = [str(tmp_path / "killed"), str(tmp_path / "next")]
    # With a grace this long, only knowing that its process is gone lets another take its entries.
    attrs = {"CONSUMER_GRACE_S": 600.0}
    killed = spawn(redis_url, outs[0], consumer="first", attrs=attrs)
    try:
        for n in range(10):
            send(redis_sync, step(step_number=n))
        await wait_until(lambda: all_delivered(redis_sync, EPISODES) and held_by(redis_sync, "first") == 10)
    finally:
        kill(killed)
    name = "first" if restarted_as == "its own name" else "next"
    k, task = await running(output_path=outs[1], attrs=dict(attrs, consumer_name=name))
    await wait_until(lambda: len(k._pending_rows) == 10)
    # Its own heartbeat names this process.
    value = json.loads(redis_sync.get(heartbeat_key(name)))
    assert value["token"] == k._heartbeat_token and value["pid"] == os.getpid() and value["start"] > 0
    if restarted_as == "a new name":
        # The dead one's key is gone with it: its name is free.
        assert not redis_sync.exists(heartbeat_key("first"))
    send(redis_sync, RESULT, stream=RESULTS)
    await wait_until(lambda: pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0)
    await stop(task)
    assert sorted(r["step_number"] for r in table_rows(outs[1])) == list(range(10))
    assert table_rows(outs[0]) == []


async def test_a_heartbeat_of_an_older_processor_or_of_a_live_process_keeps_its_entries(redis_sync, running,
                                                                                        tmp_path):
    k, _ = await running(output_path=str(tmp_path / "out"), attrs=GRACE)
    own = json.loads(redis_sync.get(heartbeat_key(k.consumer_name)))
    held = {"older": json.dumps({"token": "ab12"}),
            # This very process under another name, as two historians in one process.
            "live": json.dumps(dict(own, token="cd34"))}
    for first, (name, value) in zip((0, 3), held.items()):
        redis_sync.set(heartbeat_key(name), value, px=600_000)
        deliver_and_lose(redis_sync, name, range(first, first + 3))
    # Rounds of looking for entries to take over leave them where they are.
    count_reads(k)
    await more_rounds(k)
    await more_rounds(k)
    assert k._pending_rows == []
    assert held_by(redis_sync, "older") == 3 and held_by(redis_sync, "live") == 3
    assert redis_sync.exists(heartbeat_key("older"), heartbeat_key("live")) == 2


async def test_a_stop_leaves_no_heartbeat_timer_behind(redis_sync, running, tmp_path):
    k, task = await running(output_path=str(tmp_path / "out"), attrs=GRACE)
    timer = k._heartbeat_task
    assert timer is not None and not timer.done()
    await stop(task)
    assert timer.done() and k._heartbeat_task is None
    assert asyncio.all_tasks() == {asyncio.current_task()}
    assert not redis_sync.exists(heartbeat_key(k.consumer_name))
