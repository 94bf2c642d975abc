"""Historian step path: JSON decoding alone against flattening plus the Parquet drain,
buffer memory per row, and the stream loop against a bare read loop over Redis (redis-py
with hiredis, as installed).  The garbage collector is on throughout, as in production."""
import asyncio
import gc
import json
import os
import random
import shutil
import sys
import tempfile
import time

import redis
import redis.utils
import pyarrow.parquet as pq

from orvia_core._testing.redis_server import RedisServer
from orvia_core.networking.event_base import EventMessage
from orvia_core.networking.remote_historian.v2 import rowkeeper as rk

N = 100_000
OBS, ACT = 64, 8
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def step_message(i, names, rnd):
    episode, step = divmod(i, 500)
    return {
        "episode_id": f"ep-{episode}",
        "step_number": step,
        "run_id": "bench-run",
        "timestamp": 1_700_000_000.0 + i * 0.01,
        "sim_data": {
            "type": "step",
            "sim_id": "sim-3",
            "episode_id": f"ep-{episode}",
            "result": {
                "sim_sensors": {n: rnd.uniform(-10, 10) for n in names},
                "sim_reward": rnd.random(),
                "sim_terminated": step == 499,
                "truncated": False,
                "info": {"scenario": "hills"},
            },
        },
        "skill_data": {
            "type": "step",
            "sim_id": "sim-3",
            "episode_id": f"ep-{episode}",
            "episode_step": step,
            "done": step == 499,
            "result": {
                "action": [rnd.uniform(-1, 1) for _ in range(ACT)],
                "teacher_reward": rnd.random(),
                "teacher_success": False,
                "teacher_terminated": False,
                "truncated": False,
            },
        },
    }


def make_texts():
    rnd = random.Random(7)
    names = [f"Joint {j // 8} Sensor ({j % 8})" for j in range(OBS)]
    return [json.dumps(step_message(i, names, rnd)) for i in range(N)]


ROUNDS = 5  # a drain after every N // ROUNDS steps, as after a training result


async def step_path(texts, out):
    """Each entry as the loop meets it: decoded by json.loads (side a); decoded again, untimed,
    by the historian's own entry decoder, as its loop does, and handed to process_message
    (side b), then dropped; the buffer drained at the end of each round (side b).  Both sides
    timed call by call, interleaved, with the collector on."""
    keeper = rk.Rowkeeper(output_path=out)
    await keeper.init()
    loads, decode, clock = json.loads, rk._json_loads, time.perf_counter
    a = b = drain = 0.0
    per_round = len(texts) // ROUNDS
    for r in range(ROUNDS):
        for i in range(r * per_round, (r + 1) * per_round):
            t0 = clock()
            data = loads(texts[i])
            t1 = clock()
            message = EventMessage(message_id=str(i), timestamp=float(i), data=decode(texts[i]))
            t2 = clock()
            await keeper.process_message(message)
            t3 = clock()
            a += t1 - t0
            b += t3 - t2
            del data, message
        t0 = clock()
        await keeper._drain_pending()
        drain += clock() - t0
    assert keeper._pending_rows == [] and len(os.listdir(keeper._parts_dir)) == ROUNDS
    return a, b, drain


async def buffered_row_memory(texts, out):
    """Resident memory that stays per buffered row, the messages decoded and dropped one by one."""
    keeper = rk.Rowkeeper(output_path=out)
    await keeper.init()
    gc.collect()
    before = rss()
    for i, text in enumerate(texts):
        await keeper.process_message(
            EventMessage(message_id=str(i), timestamp=float(i), data=rk._json_loads(text)))
    gc.collect()
    grown = rss() - before
    assert len(keeper._pending_rows) == len(texts)
    return grown / len(texts)


E2E_N = 50_000  # entries read end to end in each round
E2E_ROUNDS = 2  # rounds of (bare loop, historian loop), interleaved


async def bare_loop(url, streams, group, n):
    """Reads every entry with the historian's batch size, and nothing else."""
    client = redis.asyncio.Redis.from_url(url)
    for s in streams:
        await client.xgroup_create(s, group, id="0", mkstream=True)
    t0 = time.perf_counter()
    seen = 0
    while seen < n:
        reply = await client.xreadgroup(group, "bare-1", {s: ">" for s in streams}, count=10, block=1)
        for _, entries in reply or ():
            seen += len(entries)
    elapsed = time.perf_counter() - t0
    await client.aclose()
    return elapsed


async def historian_loop(url, out, group, n, include_raw_json=False):
    """Runs the historian's own loop until every entry is written and acknowledged.
    Steps are acknowledged when their rows are in a part file, so a drain runs
    whenever 20,000 rows are buffered and once the last row has arrived (looked
    for every 5 ms, so that the wait for the last drain stays small)."""
    keeper = rk.Rowkeeper(redis_url=url, output_path=out, consumer_group=group, include_raw_json=include_raw_json)
    await keeper.init()
    t0 = time.perf_counter()
    task = asyncio.create_task(keeper.start())
    written = drains = 0
    while True:
        await asyncio.sleep(0.005)
        buffered = len(keeper._pending_rows)
        if buffered >= 20_000 or (buffered and written + buffered == n):
            await keeper._drain_pending()
            written += buffered
            drains += 1
        if written == n:
            break
    elapsed = time.perf_counter() - t0
    left = (await keeper.redis_client.xpending(keeper.input_topic, keeper.consumer_group))["pending"]
    assert left == 0, left
    rows = sum(pq.read_metadata(os.path.join(keeper._parts_dir, f)).num_rows for f in os.listdir(keeper._parts_dir))
    assert rows == n, rows
    keeper._is_running = False
    await task  # the shutdown merges the parts into the final file
    assert pq.read_metadata(keeper._output_file).num_rows == n
    return elapsed, drains


def main():
    tmp = tempfile.mkdtemp(prefix="bench-rowkeeper-")
    try:
        texts = make_texts()
        print(f"messages: {N}, {OBS} named observation values and {ACT} actions each, "
              f"{sum(map(len, texts)) / N:.0f} bytes of JSON on average; "
              f"redis-py replies parsed by {'hiredis' if redis.utils.HIREDIS_AVAILABLE else 'Python'}")

        decode_s, flatten_s, drain_s = asyncio.run(step_path(texts, os.path.join(tmp, "b")))
        b_s = flatten_s + drain_s
        print(f"(a) json.loads:                    {N / decode_s:12,.0f} steps/s  ({decode_s:.3f} s)")
        print(f"(b) process_message + drain:       {N / b_s:12,.0f} steps/s  ({b_s:.3f} s: "
              f"flatten {flatten_s:.3f} s, drain {drain_s:.3f} s)")
        step_ratio = b_s / decode_s
        gc.collect()
        per_row = asyncio.run(buffered_row_memory(texts, os.path.join(tmp, "m")))
        gc.collect()
        print(f"resident memory per buffered row (raw JSON columns off): {per_row:,.0f} bytes (goal <= 2048)")

        # End to end over Redis: entries already in the stream, each loop reading all of
        # them through its own consumer group.
        server = RedisServer().start()
        url = server.url
        client = redis.Redis.from_url(url)
        try:
            pipe = client.pipeline(transaction=False)
            for i, t in enumerate(texts[:E2E_N]):
                pipe.xadd("orvia.episodes", {"data": t, "timestamp": repr(1_700_000_000.0 + i)})
                if i % 5000 == 4999:
                    pipe.execute()
            pipe.execute()
            client.xgroup_create("orvia.ppo.training_results", "setup", id="$", mkstream=True)
            del texts
            streams = ["orvia.episodes", "orvia.ppo.training_results"]
            bare_s = loop_s = raw_bare_s = raw_s = 0.0
            drains = 0
            for r in range(E2E_ROUNDS):
                gc.collect()
                bare_s += asyncio.run(bare_loop(url, streams, f"bare-{r}", E2E_N))
                gc.collect()
                s, d = asyncio.run(historian_loop(url, os.path.join(tmp, f"e2e-{r}"), f"historian-{r}", E2E_N))
                loop_s += s
                drains += d
            # The same with the raw JSON columns on, in rounds of their own (their
            # larger heap would weigh on the rounds above): rows then keep the
            # decoded messages, and each part file holds them as JSON text again.
            for r in range(E2E_ROUNDS):
                gc.collect()
                raw_bare_s += asyncio.run(bare_loop(url, streams, f"raw-bare-{r}", E2E_N))
                gc.collect()
                s, _ = asyncio.run(historian_loop(url, os.path.join(tmp, f"raw-{r}"), f"raw-{r}", E2E_N,
                                                  include_raw_json=True))
                raw_s += s
        finally:
            client.close()
            server.stop()
        total = E2E_N * E2E_ROUNDS
        print(f"bare read loop (COUNT 10, BLOCK 1): {total / bare_s:12,.0f} entries/s ({bare_s:.3f} s, "
              f"{E2E_ROUNDS} rounds of {E2E_N})")
        print(f"historian loop until all acked:    {total / loop_s:12,.0f} entries/s ({loop_s:.3f} s, "
              f"{drains} drains, every row written)")
        print(f"end-to-end ratio historian/bare: {loop_s / bare_s:.2f} (goal <= 2)")
        print(f"  with the raw JSON columns on (not the default; no goal): {raw_s / raw_bare_s:.2f}")
        print(f"step path time ratio (b)/(a): {step_ratio:.2f} (goal <= 0.2)")
        print(f"rowkeeper_steps_b_over_a: {step_ratio:.3f}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
