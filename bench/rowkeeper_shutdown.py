"""Historian shutdown: merging 1,000 part files against pyarrow reading them and writing one table
(time and peak resident memory, each side in a fresh interpreter), and a shutdown that finds a
backlog of 100,000 step entries against a bare read of the same backlog."""
import asyncio
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import redis

from orvia_core._testing.redis_server import RedisServer
from orvia_core.networking.remote_historian.v2 import rowkeeper as rk

PARTS, PART_ROWS = 1000, 100
BACKLOG = 100_000
OBS, ACT = 64, 8
ROUNDS = 2

# One side of the merge, in a fresh interpreter so that its peak resident
# memory is its own. Both sides import the same modules.
CHILD = r"""
import json, os, resource, shutil, sys, time
import pyarrow as pa, pyarrow.parquet as pq
from orvia_core.networking.remote_historian.v2 import rowkeeper as rk

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

side, parts, final = sys.argv[1:4]
base = rss()
t0 = time.perf_counter()
if side == "historian":
    rk.Rowkeeper._compact_parts(parts, final)
else:
    names = sorted(n for n in os.listdir(parts) if n.endswith(".parquet"))
    tables = [pq.read_table(os.path.join(parts, n)) for n in names]
    pq.write_table(pa.concat_tables(tables), final)
    shutil.rmtree(parts)
elapsed = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
assert not os.path.exists(parts) and pq.read_metadata(final).num_rows > 0
print(json.dumps({"time": elapsed, "peak": peak, "base": base}))
"""


def step_schema():
    fields = [("run_id", pa.utf8()), ("sim_id", pa.utf8()), ("episode_id", pa.utf8()), ("step_number", pa.int64()),
              ("timestamp", pa.float64()), ("skill_name", pa.utf8()), ("scenario", pa.utf8()),
              ("reward", pa.float64()), ("episode_end", pa.utf8()), ("termination_reason", pa.utf8())]
    fields += [(f"Joint_{j // 8}_Sensor_{j % 8}", pa.float64()) for j in range(OBS)]
    fields += [(f"a_{j}", pa.float64()) for j in range(ACT)]
    return pa.schema(fields)


def make_parts(parts_dir):
    """1,000 step-table parts of 100 rows, as the historian writes them at each training result."""
    rng = np.random.default_rng(3)
    schema = step_schema()
    values = rng.uniform(-10, 10, size=(OBS + ACT + 1, PARTS * PART_ROWS))
    os.makedirs(parts_dir)
    for p in range(PARTS):
        at = slice(p * PART_ROWS, (p + 1) * PART_ROWS)
        index = np.arange(at.start, at.stop)
        cols = [
            pa.array(["bench-run"] * PART_ROWS), pa.array(["sim-3"] * PART_ROWS),
            pa.array([f"ep-{i // 500}" for i in index]), pa.array(index % 500),
            pa.array(1.7e9 + index * 0.01), pa.array(["drive"] * PART_ROWS), pa.array(["hills"] * PART_ROWS),
            pa.array(values[0, at]), pa.nulls(PART_ROWS, pa.utf8()), pa.nulls(PART_ROWS, pa.utf8()),
        ]
        cols += [pa.array(values[1 + j, at]) for j in range(OBS + ACT)]
        table = pa.Table.from_arrays(cols, schema=schema)
        pq.write_table(table, os.path.join(parts_dir, f"part-{p:05d}.parquet"))


def merge_once(side, template, work):
    parts, final = os.path.join(work, f"{side}.parts"), os.path.join(work, f"{side}.parquet")
    shutil.copytree(template, parts)
    out = subprocess.run([sys.executable, "-c", CHILD, side, parts, final], check=True, capture_output=True,
                         text=True).stdout
    os.remove(final)
    return json.loads(out)


def step_text(i, names, rnd):
    episode, step = divmod(i, 500)
    return json.dumps({
        "episode_id": f"ep-{episode}", "step_number": step, "run_id": "bench-run",
        "timestamp": 1_700_000_000.0 + i * 0.01,
        "sim_data": {"type": "step", "sim_id": "sim-3", "episode_id": f"ep-{episode}",
                     "result": {"sim_sensors": {n: rnd.uniform(-10, 10) for n in names}, "sim_reward": rnd.random(),
                                "sim_terminated": step == 499, "truncated": False, "info": {"scenario": "hills"}}},
        "skill_data": {"type": "step", "sim_id": "sim-3", "episode_id": f"ep-{episode}", "episode_step": step,
                       "done": step == 499,
                       "result": {"action": [rnd.uniform(-1, 1) for _ in range(ACT)],
                                  "teacher_reward": rnd.random(), "teacher_success": False,
                                  "teacher_terminated": False, "truncated": False}},
    })


def fill(url, texts):
    client = redis.Redis.from_url(url)
    client.flushall()
    client.xgroup_create("orvia.episodes", "orvia-historian-group", id="0", mkstream=True)
    client.xgroup_create("orvia.ppo.training_results", "orvia-historian-group", id="$", mkstream=True)
    for at in range(0, len(texts), 5000):
        pipe = client.pipeline(transaction=False)
        for t in texts[at:at + 5000]:
            pipe.xadd("orvia.episodes", {"data": t, "timestamp": "1700000000.0"})
        pipe.execute()
    client.close()


async def historian_shutdown(url, out):
    keeper = rk.Rowkeeper(redis_url=url, output_path=out)
    await keeper.init()
    await keeper.connect()
    t0 = time.perf_counter()
    await keeper.disconnect()
    elapsed = time.perf_counter() - t0
    assert pq.read_metadata(keeper._output_file).num_rows == BACKLOG
    return elapsed


async def bare_backlog_read(url):
    """Reads the backlog 500 entries at a time, parses each entry's JSON (kept, as any recorder must)
    and acknowledges each batch: the least a shutdown that reads its backlog does."""
    client = redis.asyncio.Redis.from_url(url)
    kept = []
    t0 = time.perf_counter()
    while True:
        reply = await client.xreadgroup("orvia-historian-group", "bare-1",
                                        {"orvia.episodes": ">", "orvia.ppo.training_results": ">"}, count=500)
        if not reply:
            break
        for stream, entries in reply:
            kept.extend(json.loads(fields[b"data"].decode("utf-8")) for _, fields in entries)
            await client.xack(stream, "orvia-historian-group", *[i for i, _ in entries])
    elapsed = time.perf_counter() - t0
    assert len(kept) == BACKLOG
    await client.aclose()
    return elapsed


def main():
    tmp = tempfile.mkdtemp(prefix="bench-rowkeeper-shutdown-")
    server = None
    try:
        template = os.path.join(tmp, "template.parts")
        make_parts(template)
        print(f"merge of {PARTS} parts of {PART_ROWS} rows ({10 + OBS + ACT} columns), {ROUNDS} rounds interleaved, "
              "each side in a fresh interpreter, garbage collector on")
        results = {"historian": [], "pyarrow": []}
        for _ in range(ROUNDS):
            for side in results:
                results[side].append(merge_once(side, template, tmp))
        best = {side: min(r["time"] for r in rs) for side, rs in results.items()}
        peak = {side: min(r["peak"] for r in rs) for side, rs in results.items()}
        grown = {side: min(r["peak"] - r["base"] for r in rs) for side, rs in results.items()}
        for side in results:
            print(f"  {side:9s}: {best[side]:.3f} s, peak RSS {peak[side] / 2**20:.0f} MiB "
                  f"({grown[side] / 2**20:.0f} MiB above the imports)")
        time_ratio = best["historian"] / best["pyarrow"]
        mem_ratio = peak["historian"] / peak["pyarrow"]
        print(f"merge time ratio historian/pyarrow: {time_ratio:.2f} (goal <= 1.5); peak RSS ratio {mem_ratio:.2f} "
              f"(goal <= 1.5); growth ratio {grown['historian'] / grown['pyarrow']:.2f}")

        rnd = random.Random(5)
        names = [f"Joint {j // 8} Sensor ({j % 8})" for j in range(OBS)]
        texts = [step_text(i, names, rnd) for i in range(BACKLOG)]
        server = RedisServer().start()
        fill(server.url, texts)
        shut = asyncio.run(historian_shutdown(server.url, os.path.join(tmp, "out")))
        fill(server.url, texts)
        bare = asyncio.run(bare_backlog_read(server.url))
        print(f"shutdown with a backlog of {BACKLOG:,} step entries to a compacted final file: {shut:.2f} s; "
              f"bare read + json.loads + XACK of the same backlog: {bare:.2f} s; ratio {shut / bare:.2f} (one round)")
        print(f"rowkeeper_compaction_time_ratio: {time_ratio:.3f}")
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
