"""Historian shutdown and part compaction.

Merge: 1,000 step-table part files of 100 rows, written by the historian itself from step
messages, merged into one file by `_compact_parts` against the fastest plain pyarrow read and
write of the same parts (each candidate timed, with pyarrow's default memory pool and with the
jemalloc pool the historian's merge uses; the best is the anchor), each side in a fresh
interpreter so that its peak resident memory is its own.

Shutdown: a shutdown that finds a backlog of 100,000 step entries (read, flattened, written,
acknowledged, compacted into the final file) against the floor of any shutdown that reads its
backlog: reading it 500 entries at a time and acknowledging each batch, nothing else (the faster
of one read at a time and two under way at once; the historian's final read asks for the next
batch as soon as one is in).

Three rounds, the sides interleaved and their order turned each round; garbage collector on,
logging at INFO as in production, redis-py with hiredis as installed."""
import asyncio
import collections
import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pyarrow.parquet as pq
import redis

from orvia_core._testing.redis_server import RedisServer
from orvia_core.networking.event_base import EventMessage
from orvia_core.networking.remote_historian.v2 import rowkeeper as rk

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import round_order, round_orders  # noqa: E402
from rowkeeper_steps import add_entries, make_entries  # noqa: E402  (the step messages of the step benchmark)

PARTS, PART_ROWS = 1000, 100
BACKLOG = 100_000
ROUNDS = 3
FORM = "mixed layouts"

# One side of the merge in a fresh interpreter. Every side imports the same modules.
CHILD = r"""
import json, logging, os, shutil, sys, time
import pyarrow as pa, pyarrow.dataset as ds, pyarrow.parquet as pq
from orvia_core.networking.remote_historian.v2 import rowkeeper as rk

logging.basicConfig(level=logging.INFO)

def status(key):  # VmRSS or VmHWM (peak) of this process image, in bytes
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))

side, parts, final = sys.argv[1:4]
base = status("VmRSS")
t0 = time.perf_counter()
if side == "historian":
    rk.Rowkeeper._compact_parts(parts, final)
else:
    names = sorted(n for n in os.listdir(parts) if n.endswith(".parquet"))
    paths = [os.path.join(parts, n) for n in names]
    if side == "ParquetFile.read":
        table = pa.concat_tables([pq.ParquetFile(p).read() for p in paths])
    elif side == "ParquetFile.read, one thread":
        table = pa.concat_tables([pq.ParquetFile(p).read(use_threads=False) for p in paths])
    elif side == "dataset.to_table":
        table = ds.dataset(paths, format="parquet").to_table()
    elif side == "dataset.to_table, one thread":
        table = ds.dataset(paths, format="parquet").to_table(use_threads=False)
    pq.write_table(table, final)
    shutil.rmtree(parts)
elapsed = time.perf_counter() - t0
peak = status("VmHWM")  # (ru_maxrss would keep the parent's peak across the exec)
assert not os.path.exists(parts) and pq.read_metadata(final).num_rows == int(sys.argv[4])
print(json.dumps({"time": elapsed, "peak": peak, "base": base}))
"""
# The plain merges: every part read into one table, written by pq.write_table (no fsync); each
# with pyarrow's default memory pool and, as the historian's merge uses it where pyarrow has it,
# with the jemalloc pool as the process default.
JEMALLOC = ", jemalloc pool"
PLAIN_READS = ("ParquetFile.read", "ParquetFile.read, one thread", "dataset.to_table", "dataset.to_table, one thread")
PLAIN = PLAIN_READS + tuple(side + JEMALLOC for side in PLAIN_READS)


async def historian_parts(out, entries):
    """The part files the historian writes: one drain after every PART_ROWS steps."""
    keeper = rk.Rowkeeper(output_path=out)
    await keeper.init()
    for i, (msg_id, fields) in enumerate(entries):
        await keeper.process_message(EventMessage(message_id=msg_id.decode(), timestamp=float(fields[b"timestamp"]),
                                                  data=json.loads(fields[b"data"])))
        if i % PART_ROWS == PART_ROWS - 1:
            await keeper._drain_pending()
    parts = keeper._parts_dir
    assert len(os.listdir(parts)) == PARTS
    return parts


def merge_once(side, template, work):
    name = side.replace(" ", "_").replace(",", "")
    parts, final = os.path.join(work, f"{name}.parts"), os.path.join(work, f"{name}.parquet")
    shutil.copytree(template, parts)
    env = dict(os.environ)
    if side.endswith(JEMALLOC):
        side, env["ARROW_DEFAULT_MEMORY_POOL"] = side[:-len(JEMALLOC)], "jemalloc"
    out = subprocess.run([sys.executable, "-c", CHILD, side, parts, final, str(PARTS * PART_ROWS)], check=True,
                         capture_output=True, text=True, env=env).stdout
    os.remove(final)
    return json.loads(out)


def fill(url, entries):
    client = redis.Redis.from_url(url)
    client.flushall()
    client.xgroup_create("orvia.episodes", "orvia-historian-group", id="0", mkstream=True)
    client.xgroup_create("orvia.ppo.training_results", "orvia-historian-group", id="$", mkstream=True)
    add_entries(client, entries)
    client.close()


def pending(url):
    client = redis.Redis.from_url(url)
    try:
        return client.xpending("orvia.episodes", "orvia-historian-group")["pending"]
    finally:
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


async def read_and_acknowledge(url, read_ahead=False):
    """The floor: the backlog read 500 entries at a time, each batch acknowledged; with `read_ahead`,
    a second read is always under way while a batch is taken in and acknowledged (the historian's
    final read asks for the next batch as soon as one is in)."""
    client = redis.asyncio.Redis.from_url(url)
    await client.ping()

    def read():
        return asyncio.ensure_future(client.xreadgroup(
            "orvia-historian-group", "bare-1", {"orvia.episodes": ">", "orvia.ppo.training_results": ">"},
            count=500))

    seen = 0
    t0 = time.perf_counter()
    under_way = collections.deque(read() for _ in range(2 if read_ahead else 1))
    while under_way:
        reply = await under_way.popleft()
        if not reply:
            continue  # the backlog is read once every read under way comes back empty
        under_way.append(read())
        for stream, entries in reply:
            seen += len(entries)
            await client.xack(stream, "orvia-historian-group", *[i for i, _ in entries])
    elapsed = time.perf_counter() - t0
    assert seen == BACKLOG
    await client.aclose()
    return elapsed


def main():
    logging.basicConfig(level=logging.INFO)
    tmp = tempfile.mkdtemp(prefix="bench-rowkeeper-shutdown-")
    server = None
    try:
        entries = make_entries(FORM, max(BACKLOG, PARTS * PART_ROWS))
        template = asyncio.run(historian_parts(os.path.join(tmp, "template"), entries[:PARTS * PART_ROWS]))
        sides = ("historian",) + PLAIN
        print(f"merge of {PARTS} parts of {PART_ROWS} rows written by the historian ({FORM}), {ROUNDS} rounds "
              "interleaved in turning order, each side in a fresh interpreter, garbage collector on")
        results = {side: [] for side in sides}
        for order in round_orders(list(sides), ROUNDS):
            for side in order:
                results[side].append(merge_once(side, template, tmp))
        best = {side: min(x["time"] for x in rs) for side, rs in results.items()}
        peak = {side: min(x["peak"] for x in rs) for side, rs in results.items()}
        for side in sides:
            rounds = ", ".join(f"{x['time']:.3f}" for x in results[side])
            print(f"  {side:43s}: best {best[side]:.3f} s (rounds: {rounds}), peak RSS {peak[side] / 2**20:.0f} MiB")
        anchor = min(PLAIN, key=lambda s: best[s])
        time_ratio = best["historian"] / best[anchor]
        grown = {side: min(x["peak"] - x["base"] for x in rs) for side, rs in results.items()}
        print(f"merge time ratio historian / fastest plain pyarrow merge ({anchor}): {time_ratio:.2f} (goal <= 1.1); "
              f"peak RSS ratio {peak['historian'] / peak[anchor]:.2f}, growth above the imports "
              f"{grown['historian'] / 2**20:.0f} MiB against {grown[anchor] / 2**20:.0f} MiB")

        server = RedisServer().start()
        backlog = entries[:BACKLOG]
        shut, floor = [], []
        for r in range(ROUNDS):
            for side in round_order(["historian", "floor", "floor read ahead"], r):
                fill(server.url, backlog)
                if side == "historian":
                    shut.append(asyncio.run(historian_shutdown(server.url, os.path.join(tmp, f"out-{r}"))))
                else:
                    floor.append(asyncio.run(read_and_acknowledge(server.url, read_ahead=side != "floor")))
                assert pending(server.url) == 0
        shut_ratio = min(shut) / min(floor)
        print(f"shutdown with a backlog of {BACKLOG:,} step entries ({FORM}) to a compacted final file: best "
              f"{min(shut):.2f} s (rounds: {', '.join(f'{s:.2f}' for s in shut)})")
        print(f"read and acknowledge the same backlog, 500 a batch (reading ahead or not): best {min(floor):.2f} s "
              f"(rounds: {', '.join(f'{s:.2f}' for s in floor)})")
        print(f"shutdown ratio historian / read-and-acknowledge: {shut_ratio:.2f} (goal <= 2)")
        print(f"merge time ratio (goal <= 1.1): {time_ratio:.2f}")
        print(f"rowkeeper_compaction_time_ratio: {time_ratio:.3f}")
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
