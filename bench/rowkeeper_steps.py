"""Historian step path, from the raw entry bytes the read loop gets from Redis.

Four message forms, side by side: named sensors of one layout; the same with `sensor_names`
lists; a mix of layouts as several simulators send them; and the uncommon forms that the
historian reads the slow way (more layouts than it keeps, names it cannot match as written,
whole numbers among the values).  For each form, per batch of ten entries, interleaved in
the order `round_order` gives that batch:

  (a) json.loads of each entry's data bytes (the least any reader of the stream does);
  (b) the historian's read loop handling the same entries (its own decoding, the row, the
      buffer), through `_read_batch` on a client that hands out prepared replies, plus the
      Parquet drain of the buffer at the end of each round;
  (c) the slow path beside it: `process_message` fed json.loads output (the decoding not
      counted), plus its drain.

Memory per buffered row is measured in a fresh interpreter for each form and path.  End to
end: the historian's own loop against a bare read loop (redis-py with hiredis, as installed;
the faster of one read at a time and two under way at once; the historian asks for the next
batch as soon as a reply is in) over the same 100,000 entries of a real Redis server, five rounds
interleaved in the order `round_order` gives, best of each side, all with their groups set up
before the clock starts.  The garbage collector is on throughout and logging is configured as in
production (INFO)."""
import asyncio
import bisect
import collections
import itertools
import gc
import json
import logging
import os
import pickle
import random
import shutil
import subprocess
import sys
import tempfile
import time

import redis
import redis.utils
import pyarrow as pa
import pyarrow.parquet as pq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import round_order  # noqa: E402
from orvia_core._testing.redis_server import RedisServer  # noqa: E402
from orvia_core.networking.event_base import EventMessage  # noqa: E402
from orvia_core.networking.remote_historian.v2 import rowkeeper as rk  # noqa: E402

N = int(os.environ.get("ROWKEEPER_BENCH_N", 100_000))  # smaller only for trying the script out
OBS, ACT = 64, 8
ROUNDS = 5  # a drain after every N // ROUNDS steps, as after a training result
BATCH = 10  # the read loop's COUNT
COMMON = ("named", "names listed", "mixed layouts")  # the forms the goals are set for
FORMS = COMMON + ("uncommon layouts",)
STREAM = b"orvia.episodes"
NAMES = [f"Joint {j // 8} Sensor ({j % 8})" for j in range(OBS)]
# "uncommon layouts": more simulators than the historian keeps layouts for, each naming its
# sensors in its own order, with names it cannot match as written (an accent) and whole numbers
# among the values: every path the common forms skip.
UNCOMMON_SIMS = 12
UNCOMMON_NAMES = [f"Gelenk {j // 8} Fühler ({j % 8})" for j in range(OBS)]


def step_message(i, form, rnd):
    """Step i as simulators and the agent node send it.  "mixed layouts": four simulators in
    turn, one with named sensors, one writing the same names in another order, one sending a
    plain observation list with its `sensor_names`, one sending named sensors with them.
    "uncommon layouts": UNCOMMON_SIMS simulators in turn, each with named sensors of its own."""
    sims = {"mixed layouts": 4, "uncommon layouts": UNCOMMON_SIMS}.get(form, 1)
    layout = {"named": 0, "names listed": 3, "uncommon layouts": 4}.get(form, i % 4)
    sim = f"sim-{i % sims}" if sims > 1 else "sim-3"
    episode, step = divmod(i // sims, 500)
    values = [rnd.uniform(-10, 10) for _ in NAMES]
    result = {}
    if layout == 4:
        turn = i % sims
        names = UNCOMMON_NAMES[turn:] + UNCOMMON_NAMES[:turn]
        result["sim_sensors"] = {n: (round(v) if k % 8 == 0 else v) for k, (n, v) in enumerate(zip(names, values))}
    elif layout == 0:
        result["sim_sensors"] = dict(zip(NAMES, values))
    elif layout == 1:
        result["sim_sensors"] = dict(zip(reversed(NAMES), reversed(values)))
    elif layout == 2:
        result["observation"] = values
        result["sensor_names"] = NAMES
    else:
        result["sim_sensors"] = dict(zip(NAMES, values))
        result["sensor_names"] = NAMES
    result.update({"sim_reward": rnd.random(), "sim_terminated": step == 499, "truncated": False,
                   "info": {"scenario": "hills"}})
    return {
        "episode_id": f"{sim}-ep-{episode}",
        "step_number": step,
        "run_id": "bench-run",
        "timestamp": 1_700_000_000.0 + i * 0.01,
        "sim_data": {"type": "step", "sim_id": sim, "episode_id": f"{sim}-ep-{episode}", "result": result},
        "skill_data": {
            "type": "step",
            "sim_id": sim,
            "episode_id": f"{sim}-ep-{episode}",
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


def make_entries(form, n=N):
    """The entries as redis-py (with hiredis) delivers them: (id, {field: value}), all bytes."""
    rnd = random.Random(7)
    return [(f"{1_700_000_000_000 + i}-0".encode(),
             {b"data": json.dumps(step_message(i, form, rnd)).encode(),
              b"timestamp": repr(1_700_000_000.0 + i).encode()})
            for i in range(n)]


def add_entries(client, entries):
    """Adds the entries to the step stream, 5,000 to a pipeline."""
    for at in range(0, len(entries), 5000):
        pipe = client.pipeline(transaction=False)
        for _, fields in entries[at:at + 5000]:
            pipe.xadd(STREAM, fields)
        pipe.execute()


class ScriptedPipeline:
    """The requests a pipeline queues (what the group is told of each part the drain writes), each
    answered as the server does when it holds them."""

    def __init__(self):
        self.queued = 0

    def __getattr__(self, name):
        def queue(*args, **kwargs):
            self.queued += 1
        return queue

    async def execute(self):
        return [1] * self.queued


class ScriptedClient:
    """Stands in for the Redis client inside the process: each group read returns the reply
    put in place before it and its entries stay pending as the reader's until acknowledged; the
    pending list over a range is answered as the server sends it (what the historian asks before
    each write); acknowledgements are counted.  The entries' ids all have one length, so that
    their bytes sort in id order."""

    def __init__(self):
        self.reply = None
        self.acked = 0
        self.pending = {}  # id -> consumer; None: not kept (the memory runs never write)
        self.read = []  # the ids read, in stream order (acknowledged ones among them)

    async def xreadgroup(self, group, consumer, streams, count=None, block=None):
        reply, self.reply = self.reply, None
        if self.pending is not None:
            owner = consumer.encode() if isinstance(consumer, str) else consumer
            for _, entries in reply or ():
                for entry_id, _ in entries:
                    self.pending[entry_id] = owner
                    self.read.append(entry_id)
        return reply

    async def xack(self, stream, group, *ids):
        for entry_id in ids:
            self.pending.pop(entry_id if isinstance(entry_id, bytes) else str(entry_id).encode(), None)
        self.acked += len(ids)
        return len(ids)

    def pipeline(self, transaction=True):
        return ScriptedPipeline()

    async def execute_command(self, command, stream, group, start, end, count, **options):
        """XPENDING over [start, end] ("(" before an id leaves it out), at most `count` entries in id order."""
        assert command == b"XPENDING", command
        pending = self.pending
        if len(self.read) > 2 * len(pending) + 1000:
            self.read = [i for i in self.read if i in pending]
        low, high = (b if isinstance(b, bytes) else str(b).encode() for b in (start, end))
        first = (bisect.bisect_right(self.read, low[1:]) if low.startswith(b"(") else
                 bisect.bisect_left(self.read, low))
        last = (bisect.bisect_left(self.read, high[1:]) if high.startswith(b"(") else
                bisect.bisect_right(self.read, high))
        page = []
        for entry_id in itertools.islice(self.read, first, last):
            owner = pending.get(entry_id)
            if owner is not None:
                page.append([entry_id, owner, 0, 1])
                if len(page) == count:
                    break
        return page


async def loop_keeper(out):
    keeper = rk.Rowkeeper(output_path=out)
    await keeper.init()
    keeper.redis_client = ScriptedClient()
    return keeper


async def step_path(entries, out):
    """Times (a), (b) and (c) batch by batch over the entries, the order of the three turned at
    every batch; each round ends with (b)'s and (c)'s drains."""
    loop_side = await loop_keeper(os.path.join(out, "b"))
    ref_side = rk.Rowkeeper(output_path=os.path.join(out, "c"))
    await ref_side.init()
    client, loads, clock = loop_side.redis_client, json.loads, time.perf_counter
    read_batch, process = loop_side._read_batch, ref_side.process_message
    t = [0.0, 0.0, 0.0]
    batches = [entries[at:at + BATCH] for at in range(0, len(entries), BATCH)]
    per_round = len(batches) // ROUNDS

    def side_a(batch):
        t0 = clock()
        for _, fields in batch:
            loads(fields[b"data"].decode())
        t[0] += clock() - t0

    async def side_b(batch):
        client.reply = [[STREAM, batch]]
        t0 = clock()
        await read_batch(block=1)
        t[1] += clock() - t0

    async def side_c(batch):
        messages = [EventMessage(message_id=i.decode(), timestamp=float(f[b"timestamp"]),
                                 data=loads(f[b"data"].decode())) for i, f in batch]
        t0 = clock()
        for m in messages:
            await process(m)
        t[2] += clock() - t0

    for r in range(ROUNDS):
        for k, batch in enumerate(batches[r * per_round:(r + 1) * per_round]):
            for side in round_order([0, 1, 2], k + r):
                if side == 0:
                    side_a(batch)
                elif side == 1:
                    await side_b(batch)
                else:
                    await side_c(batch)
        for i, keeper in ((1, loop_side), (2, ref_side)):
            t0 = clock()
            await keeper._drain_pending()
            t[i] += clock() - t0
    for keeper in (loop_side, ref_side):
        assert keeper._pending_rows == [] and len(os.listdir(keeper._parts_dir)) == ROUNDS, keeper._parts_dir
    assert client.acked == len(entries), client.acked
    # The read loop writes what process_message writes of the same entries: columns, types, values.
    written = [pq.read_table(os.path.join(k._parts_dir, name)) for k in (loop_side, ref_side)
               for name in sorted(os.listdir(k._parts_dir))]
    loop_table = pa.concat_tables(written[:ROUNDS]).replace_schema_metadata()
    ref_table = pa.concat_tables(written[ROUNDS:]).replace_schema_metadata()
    assert loop_table.equals(ref_table), "the read loop's tables differ from process_message's"
    return t


# Resident memory per buffered row, in a fresh interpreter: the entries are made first, then
# the rows, one entry at a time, each entry's decoded message dropped once its row is made.
MEMORY_CHILD = r"""
import asyncio, gc, json, logging, os, pickle, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import rowkeeper_steps as bench
from _common import rss
from orvia_core.networking.event_base import EventMessage

logging.basicConfig(level=logging.INFO)

form, path, out, saved = sys.argv[2:6]
with open(saved, "rb") as f:
    entries = pickle.load(f)

async def run():
    keeper = await bench.loop_keeper(out)
    keeper.redis_client.pending = None  # what the server would hold is not the historian's memory
    gc.collect()
    before = rss()
    if path == "loop":
        for at in range(0, len(entries), bench.BATCH):
            keeper.redis_client.reply = [[bench.STREAM, entries[at:at + bench.BATCH]]]
            await keeper._read_batch(block=1)
    else:
        for i, f in entries:
            await keeper.process_message(EventMessage(message_id=i.decode(), timestamp=float(f[b"timestamp"]),
                                                      data=json.loads(f[b"data"].decode())))
    gc.collect()
    assert len(keeper._pending_rows) == len(entries)
    print((rss() - before) / len(entries))

asyncio.run(run())
"""


def row_memory(form, path, out, saved):
    res = subprocess.run([sys.executable, "-c", MEMORY_CHILD, os.path.abspath(__file__), form, path, out, saved],
                         check=True, capture_output=True, text=True)
    return float(res.stdout.split()[-1])


E2E_ROUNDS = 5  # rounds of (bare loop both ways, historian loop), interleaved in the order `round_order` gives


async def bare_loop(url, streams, group, n, read_ahead=False):
    """Reads every entry with the historian's batch size, and nothing else; with `read_ahead`, a second
    read is always under way while one reply is taken in (the historian's loop asks for the next batch
    as soon as a reply is in)."""
    client = redis.asyncio.Redis.from_url(url)
    for s in streams:
        await client.xgroup_create(s, group, id="0", mkstream=True)

    def read():
        return asyncio.ensure_future(client.xreadgroup(group, "bare-1", {s: ">" for s in streams}, count=BATCH,
                                                       block=1))

    t0 = time.perf_counter()
    seen = 0
    under_way = collections.deque(read() for _ in range(2 if read_ahead else 1))
    while seen < n:
        reply = await under_way.popleft()
        under_way.append(read())
        for _, entries in reply or ():
            seen += len(entries)
    elapsed = time.perf_counter() - t0
    await asyncio.gather(*under_way)
    await client.aclose()
    return elapsed


async def historian_loop(url, out, group, n, include_raw_json=False):
    """Runs the historian's own loop until every entry is written and acknowledged.  Its client
    and groups are made before the clock starts.  Steps are acknowledged when their rows are in
    a part file, so a drain runs whenever 20,000 rows are buffered and once the last row has
    arrived (looked for every 5 ms, so that the wait for the last drain stays small)."""
    keeper = rk.Rowkeeper(redis_url=url, output_path=out, consumer_group=group, include_raw_json=include_raw_json)
    await keeper.init()
    await keeper.connect()
    await keeper._create_consumer_group_for_topic(keeper.input_topic, "0")
    await keeper._create_consumer_group_for_topic(keeper.training_results_topic, keeper._training_results_start_id)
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


def end_to_end(url, form, tmp, rounds, include_raw_json=False, tag="e2e"):
    """Best times of the bare loop (the faster of its two ways) and of the historian over the stream's
    entries."""
    streams = ["orvia.episodes", "orvia.ppo.training_results"]
    bare, hist, drains = [], [], 0
    for r in range(rounds):
        for side in round_order(["bare", "bare read ahead", "historian"], r):
            gc.collect()
            if side.startswith("bare"):
                bare.append(asyncio.run(bare_loop(url, streams, f"{tag}-{side.replace(' ', '-')}-{r}", N,
                                                  read_ahead=side != "bare")))
            else:
                s, d = asyncio.run(historian_loop(url, os.path.join(tmp, f"{tag}-{r}"), f"{tag}-hist-{r}", N,
                                                  include_raw_json=include_raw_json))
                hist.append(s)
                drains = d
    return min(bare), min(hist), drains


def main():
    logging.basicConfig(level=logging.INFO)  # as a node runs: INFO, debug texts not built
    tmp = tempfile.mkdtemp(prefix="bench-rowkeeper-")
    try:
        print(f"{N:,} step entries per form, {OBS} observation values and {ACT} actions each; "
              f"redis-py replies parsed by {'hiredis' if redis.utils.HIREDIS_AVAILABLE else 'Python'}; "
              "garbage collector on; per batch of 10, sides interleaved in turning order")
        ratios = {}
        for form in FORMS:
            entries = make_entries(form)
            size = sum(len(f[b"data"]) for _, f in entries) / N
            gc.collect()
            a, b, c = asyncio.run(step_path(entries, os.path.join(tmp, form.replace(" ", "-"))))
            saved = os.path.join(tmp, "entries.pickle")
            with open(saved, "wb") as f:
                pickle.dump(entries, f)
            del entries
            gc.collect()
            mem_loop = row_memory(form, "loop", os.path.join(tmp, "m-loop"), saved)
            mem_pm = row_memory(form, "process_message", os.path.join(tmp, "m-pm"), saved)
            ratios[form] = b / a
            print(f"[{form}] {size:.0f} bytes of JSON per entry")
            print(f"  (a) json.loads:                          {a / N * 1e6:6.2f} us/entry")
            print(f"  (b) read loop from entry bytes + drain:  {b / N * 1e6:6.2f} us/entry  (b)/(a) = {b / a:.3f} "
                  + ("(goal <= 0.2)" if form in COMMON else "(no goal)"))
            print(f"  (c) process_message on json.loads output + drain (loads not counted): "
                  f"{c / N * 1e6:6.2f} us/entry  (c)/(a) = {c / a:.3f}")
            print(f"  resident memory per buffered row, fresh process: read loop {mem_loop:,.0f} B, "
                  f"process_message on json.loads output {mem_pm:,.0f} B "
                  + ("(goal <= 1024)" if form in COMMON else "(no goal)"))

        # End to end over Redis: entries already in the stream, each loop reading all of them
        # through its own consumer group.
        server = RedisServer().start()
        url = server.url
        client = redis.Redis.from_url(url)
        e2e = {}
        try:
            for form in ("named", "mixed layouts"):
                client.flushall()
                entries = make_entries(form)
                add_entries(client, entries)
                del entries
                client.xgroup_create("orvia.ppo.training_results", "setup", id="$", mkstream=True)
                e2e[form] = end_to_end(url, form, tmp, E2E_ROUNDS, tag=form.replace(" ", "-"))
            # With the raw JSON columns on (not the default; no goal): rows keep the decoded
            # messages and each part file holds them as JSON text again.
            raw = end_to_end(url, "mixed layouts", tmp, 2, include_raw_json=True, tag="raw")
        finally:
            client.close()
            server.stop()
        for form, (bare_s, loop_s, drains) in e2e.items():
            print(f"end to end [{form}], best of {E2E_ROUNDS}: bare read loop (COUNT 10, BLOCK 1, the faster of "
                  f"reading ahead or not) "
                  f"{N / bare_s:,.0f} entries/s ({bare_s:.3f} s); historian until all written and acknowledged "
                  f"{N / loop_s:,.0f} entries/s ({loop_s:.3f} s, {drains} drains); ratio {loop_s / bare_s:.2f} "
                  f"(goal <= 1.3)")
        print(f"  with the raw JSON columns on [mixed layouts], best of 2 (no goal): {raw[1] / raw[0]:.2f}")
        for form, r in ratios.items():
            print(f"step path ratio (b)/(a) [{form}]: {r:.3f}" + (" (goal <= 0.2)" if form in COMMON else " (no goal)"))
        worst = max(r for form, r in ratios.items() if form in COMMON)
        print(f"rowkeeper_steps_b_over_a_worst_form: {worst:.3f}")
        print(f"rowkeeper_steps_b_over_a_uncommon_layouts: {ratios['uncommon layouts']:.3f}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
