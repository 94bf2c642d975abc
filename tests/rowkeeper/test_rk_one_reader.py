"""Historians of one consumer group in processes of their own: one reads the group's streams at a time, so
that every step and every cycle row is credited to the skill of the latest boundary before it; the others
stand by and take the group over, whole, once the reader is gone or stops."""
import asyncio
import glob
import json
import os
import signal

import pyarrow.parquet as pq

from rk_messages import step
from rk_peers import kill, log_of, spawn, stop_and_cut_off
from rk_streams import (EPISODES, GROUP, RESULTS, clock_past, cycle_rows, pending, reader_of, send, table_rows,
                        wait_until)
from test_rk_group import all_delivered


def boundary(skill):
    return {"type": "skill_training_started", "skill_name": skill, "total_cycles": 10}


def result(number):
    return {"type": "ppo_training_result", "mean_reward": float(number)}


def rows_with_tables(outs, cycle):
    """(table file name, row) of every step row (or cycle row) the folders `outs` hold: final files and parts."""
    found = []
    for out in outs:
        paths = glob.glob(os.path.join(out, "*.parquet")) + glob.glob(os.path.join(out, "*.parts", "part-*.parquet"))
        for path in paths:
            if ("_cycle_summary" in path) != cycle:
                continue
            table = os.path.relpath(path, out).split(os.sep)[0]
            found += [(table, r) for r in pq.read_table(path).to_pylist() if not r.get("is_metadata")]
    return found


def held(client, consumer):
    """How many entries of the input stream `consumer` holds pending."""
    return sum(c["pending"] for c in client.xpending(EPISODES, GROUP)["consumers"] if c["name"] == consumer.encode())


async def cycle_written(client, numbers, number, out, rows):
    """Steps `numbers`, then training result `number` in a later millisecond: waits until everything is
    acknowledged and `out` holds `rows` step rows."""
    for n in numbers:
        last = send(client, step(step_number=n))
    await clock_past(client, last)
    send(client, result(number), stream=RESULTS)
    await wait_until(lambda: pending(client) == 0 and pending(client, RESULTS) == 0 and len(table_rows(out)) == rows)


def stop_in_order(proc):
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(60) == 0


async def test_two_historians_under_live_traffic_credit_every_row_to_its_skill_once(redis_sync, redis_url,
                                                                                    tmp_path):
    outs = [str(tmp_path / "a"), str(tmp_path / "b")]
    peers = [spawn(redis_url, out, consumer=name) for out, name in zip(outs, ("peer-a", "peer-b"))]
    skill_of_step, skill_of_result = {}, {}
    try:
        number, results, skill = 0, 0, "reach"
        for nxt in ("s2", "s3", "s4", "s5"):
            for _ in range(3):
                # A cycle's steps arrive in bursts while both historians read; then its training result, sent
                # in a later millisecond than the steps (as a trainer sends it).
                for _ in range(4):
                    pipe = redis_sync.pipeline(transaction=False)
                    for _ in range(10):
                        pipe.xadd(EPISODES, {"data": json.dumps(step(step_number=number))})
                        skill_of_step[number] = skill
                        number += 1
                    last = pipe.execute()[-1]
                    await asyncio.sleep(0.002)
                await clock_past(redis_sync, last)
                last = send(redis_sync, result(results), stream=RESULTS)
                skill_of_result[float(results)] = skill
                results += 1
                await clock_past(redis_sync, last)
            # The next skill's boundary, amid the steps.
            send(redis_sync, boundary(nxt))
            skill = nxt
        for _ in range(10):
            send(redis_sync, step(step_number=number))
            skill_of_step[number] = skill
            number += 1
        await wait_until(lambda: all(all_delivered(redis_sync, s) for s in (EPISODES, RESULTS))
                         and pending(redis_sync, RESULTS) == 0, timeout=60)
        for proc in peers:
            stop_in_order(proc)
    finally:
        for proc in peers:
            kill(proc)
    steps = rows_with_tables(outs, cycle=False)
    assert sorted(r["step_number"] for _, r in steps) == list(range(number))
    assert [(n, s) for n, s in sorted((r["step_number"], r["skill_name"]) for _, r in steps)
            if s != skill_of_step[n]] == []
    cycles = rows_with_tables(outs, cycle=True)
    assert sorted(r["average_reward"] for _, r in cycles) == sorted(skill_of_result)
    assert [r for _, r in cycles if r["skill_name"] != skill_of_result[r["average_reward"]]] == []
    assert pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0


async def test_a_killed_readers_whole_backlog_is_taken_over_at_the_pace_of_reading(redis_sync, redis_url, running,
                                                                                 tmp_path):
    outs = [str(tmp_path / "reader"), str(tmp_path / "standby")]
    count = 20_000
    reader = spawn(redis_url, outs[0], consumer="reader", attrs={"CONSUMER_GRACE_S": 1.0})
    try:
        for first in range(0, count, 2000):
            pipe = redis_sync.pipeline(transaction=False)
            for n in range(first, first + 2000):
                pipe.xadd(EPISODES, {"data": json.dumps(step(step_number=n))})
            pipe.execute()
        # The reader holds every step, unwritten until a training result.
        await wait_until(lambda: all_delivered(redis_sync, EPISODES) and held(redis_sync, "reader") == count,
                         timeout=120)
        # The periodic claim never comes round while the test runs: only the take-over of a reader known
        # gone can write the steps.
        standby, _ = await running(output_path=outs[1], attrs={"CLAIM_INTERVAL_S": 600.0, "CONSUMER_GRACE_S": 1.0})
    finally:
        kill(reader)
    await wait_until(lambda: held(redis_sync, "reader") == 0 and len(standby._pending_rows) == count,
                     timeout=120)
    await standby.disconnect()
    assert table_rows(outs[0]) == []
    assert sorted(r["step_number"] for r in table_rows(outs[1])) == list(range(count))
    assert pending(redis_sync) == 0


async def test_a_readers_stop_hands_the_group_to_the_one_standing_by_at_once(redis_sync, redis_url, tmp_path):
    outs = [str(tmp_path / "a"), str(tmp_path / "b")]
    # Heartbeats that would lapse only long after the test: the role passes because it is let go.
    attrs = {"CONSUMER_GRACE_S": 600.0}
    a = spawn(redis_url, outs[0], consumer="peer-a", attrs=attrs)
    b = None
    number = 0

    def send_steps(n):
        nonlocal number
        pipe = redis_sync.pipeline(transaction=False)
        for _ in range(n):
            pipe.xadd(EPISODES, {"data": json.dumps(step(step_number=number))})
            number += 1
        return pipe.execute()[-1]

    try:
        b = spawn(redis_url, outs[1], consumer="peer-b", attrs=attrs)
        for _ in range(5):
            send_steps(50)
            await asyncio.sleep(0.005)
        await clock_past(redis_sync, send_steps(50))
        send(redis_sync, result(0), stream=RESULTS)
        await wait_until(lambda: pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0
                         and len(table_rows(outs[0])) == number, timeout=30)
        # The one standing by wrote nothing while the other read.
        assert table_rows(outs[1]) == []
        # Stopped amid the traffic, the reader writes what it read and lets the group go.
        send_steps(100)
        a.send_signal(signal.SIGTERM)
        for _ in range(5):
            send_steps(50)
            await asyncio.sleep(0.005)
        assert a.wait(60) == 0
        await wait_until(lambda: reader_of(redis_sync) == "peer-b")
        await clock_past(redis_sync, send_steps(50))
        send(redis_sync, result(1), stream=RESULTS)
        await wait_until(lambda: all_delivered(redis_sync, EPISODES) and pending(redis_sync) == 0
                         and pending(redis_sync, RESULTS) == 0, timeout=30)
        stop_in_order(b)
    finally:
        kill(a)
        if b is not None:
            kill(b)
    assert sorted(r["step_number"] for out in outs for r in table_rows(out)) == list(range(number))
    assert len(table_rows(outs[1])) > 0
    assert pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0


async def test_a_reader_that_lost_the_group_stands_by_until_it_is_free_again(redis_sync, redis_url, running,
                                                                              tmp_path):
    outs = [str(tmp_path / "a"), str(tmp_path / "b")]
    a = spawn(redis_url, outs[0], consumer="peer-a", attrs={"CONSUMER_GRACE_S": 1.0})
    try:
        for n in range(20):
            send(redis_sync, step(step_number=n))
        await wait_until(lambda: all_delivered(redis_sync, EPISODES) and held(redis_sync, "peer-a") == 20)
        # Stopped past its grace, the reader counts as gone: the other one takes the group and its steps over.
        stop_and_cut_off(a, redis_sync, "peer-a")
        b, _ = await running(output_path=outs[1], attrs={"CONSUMER_GRACE_S": 1.0})
        await wait_until(lambda: len(b._pending_rows) == 20 and held(redis_sync, "peer-a") == 0)
        # Back, the former reader finds the group read by another: it says so, writes nothing and stands by.
        a.send_signal(signal.SIGCONT)
        await wait_until(lambda: "[Rowkeep] Consumer peer-a no longer reads group" in open(log_of(outs[0])).read())
        await cycle_written(redis_sync, range(20, 30), 0, outs[1], 30)
        # Once the other one stops, it reads again.
        await b.disconnect()
        await wait_until(lambda: reader_of(redis_sync) == "peer-a")
        await cycle_written(redis_sync, range(30, 35), 1, outs[0], 5)
        stop_in_order(a)
    finally:
        a.send_signal(signal.SIGCONT)
        kill(a)
    assert sorted(r["step_number"] for out in outs for r in table_rows(out)) == list(range(35))
    assert [len(cycle_rows(out)) for out in outs] == [1, 1]
    assert open(log_of(outs[0])).read().count("no longer reads group") == 1


async def test_a_historian_standing_by_for_a_reader_gone_reads_the_backlog_at_its_stop(redis_sync, running, tmp_path):
    """Stopped while it stands by for a reader that has just gone (before its next look), the group's last
    historian takes the role for its final read instead of leaving the backlog unread."""
    redis_sync.set(f"{GROUP}:reader", json.dumps({"consumer": "gone", "token": "ab12"}))
    redis_sync.set(f"{GROUP}:consumer:gone", json.dumps({"token": "ab12"}), px=600_000)
    out = str(tmp_path / "out")
    k, _ = await running(output_path=out, attrs={"CONSUMER_GRACE_S": 600.0})
    await wait_until(lambda: k._reader_role is False)
    for i in range(5):
        send(redis_sync, step(step_number=i))
    # The reader stops: its role and heartbeat go, and the stop comes before the next look.
    redis_sync.delete(f"{GROUP}:reader", f"{GROUP}:consumer:gone")
    await k.disconnect()
    assert sorted(r["step_number"] for r in table_rows(out)) == list(range(5))
    assert all_delivered(redis_sync, EPISODES) and pending(redis_sync) == 0


async def test_a_historian_taking_over_a_group_the_server_lost_goes_on_with_the_readers_skill(redis_sync, running,
                                                                                            tmp_path):
    """While it stands by, a historian follows the skill state the reader saves, so that after the server lost
    the group's keys it takes the group over with the reader's skill, not with the one it was configured with."""
    outs = [str(tmp_path / "a"), str(tmp_path / "b")]
    reader, _ = await running(output_path=outs[0], skill_name="reach")
    await wait_until(lambda: reader._reader_role is True)
    standby, _ = await running(output_path=outs[1], skill_name="reach")
    await wait_until(lambda: standby._reader_role is False)
    send(redis_sync, boundary("s2"))
    for i in range(3):
        send(redis_sync, step(step_number=i))
    await wait_until(lambda: all_delivered(redis_sync, EPISODES) and standby._current_skill_name == "s2")
    redis_sync.flushall()
    await reader.disconnect()
    for i in range(3, 6):
        send(redis_sync, step(step_number=i))
    await wait_until(lambda: len(standby._pending_rows) == 3)
    await standby.disconnect()
    assert sorted(r["step_number"] for r in table_rows(outs[0]) + table_rows(outs[1])) == list(range(6))
    assert {r["skill_name"] for r in table_rows(outs[1])} == {"s2"}
