"""Stream helpers of the historian tests: names, sending steps, waiting, reading what was written."""
import asyncio
import glob
import json
import os
import re
import time

import pyarrow.parquet as pq
import pytest

EPISODES = "orvia.episodes"
RESULTS = "orvia.ppo.training_results"
GROUP = "orvia-historian-group"
LOGGER = "orvia_core.networking.remote_historian.v2.rowkeeper"


async def wait_until(predicate, timeout=10.0):
    deadline = asyncio.get_running_loop().time() + timeout
    while not predicate():
        assert asyncio.get_running_loop().time() < deadline, "condition not reached in time"
        await asyncio.sleep(0.01)


def heartbeats(client):
    """The heartbeat keys of the group's consumers."""
    return client.keys(f"{GROUP}:consumer:*")


async def heartbeats_lapsed(client, timeout=30.0):
    """Waits until no consumer of the group keeps a heartbeat (those of killed processes lapse)."""
    await wait_until(lambda: not heartbeats(client), timeout=timeout)


def reader_of(client):
    """The consumer that reads the group's streams now (the holder of its reader role), or None."""
    raw = client.get(f"{GROUP}:reader")
    return json.loads(raw)["consumer"] if raw else None


def send(client, data, stream=EPISODES, **fields):
    return client.xadd(stream, {"data": json.dumps(data), **fields})


async def clock_past(client, entry_id):
    """Waits until the server's clock is past the millisecond of `entry_id`, so that what is sent next has
    ids of a later millisecond: entries of two streams within one millisecond cannot be told apart in time,
    and a stream made anew would give its entries the lost entries' ids again within it."""
    ms = int(entry_id.split(b"-")[0])
    await wait_until(lambda: (lambda s, us: s * 1000 + us // 1000)(*client.time()) > ms)


def pending(client, stream=EPISODES):
    return client.xpending(stream, GROUP)["pending"]


async def stream_in(client, data_of, chunks=30, per_chunk=50, after_chunk=None):
    """Streams chunks * per_chunk entries in while the test's loop runs: a chunk at once, then
    `after_chunk(chunk)` awaited and a moment's pause.  Entry n carries data_of(n).  Returns how many
    were sent."""
    number = 0
    for chunk in range(chunks):
        pipe = client.pipeline(transaction=False)
        for _ in range(per_chunk):
            pipe.xadd(EPISODES, {"data": json.dumps(data_of(number))})
            number += 1
        pipe.execute()
        if after_chunk:
            await after_chunk(chunk)
        await asyncio.sleep(0.002)
    return number


def pending_ids(client, stream=EPISODES):
    return {e["message_id"] for e in client.xpending_range(stream, GROUP, "-", "+", 10_000)}


def _is_cycle_summary(output_path, path):
    """Whether `path` (a final table or a part below `output_path`) is a cycle summary's, under its first name
    or one a later run took ("..._cycle_summary_<seconds>.parquet")."""
    return re.match(r"[^/]*_cycle_summary(_\d+)*\.parquet", os.path.relpath(path, output_path)) is not None


def _tables(output_path):
    """Merged tables of finished runs, then the parts being written."""
    return (sorted(glob.glob(os.path.join(output_path, "*.parquet")))
            + sorted(glob.glob(os.path.join(output_path, "*.parquet.parts", "part-*.parquet"))))


def table_rows(output_path):
    """Step rows written so far: merged step tables of finished runs, then the parts being written."""
    return [r for path in _tables(output_path) if not _is_cycle_summary(output_path, path)
            for r in pq.read_table(path).to_pylist()]


def cycle_rows(output_path):
    """Cycle rows written so far (the metadata row left out): merged cycle summaries, then the parts being written."""
    return [r for path in _tables(output_path) if _is_cycle_summary(output_path, path)
            for r in pq.read_table(path).to_pylist() if not r["is_metadata"]]


async def connected(make_keeper, redis_url, results_from="$", **options):
    """A historian connected to the server, its groups made (the results one from `results_from`), its loop
    not started."""
    k = make_keeper(redis_url=redis_url, **options)
    await k.init()
    await k.connect()
    await k._create_consumer_group_for_topic(EPISODES, "0")
    await k._create_consumer_group_for_topic(RESULTS, results_from)
    return k


async def cancel(task, timeout=5.0):
    """One cancel ends the loop: asks once, waits a bounded time."""
    if not task.done():
        task.cancel()
        await asyncio.wait([task], timeout=timeout)
    assert task.done(), "one cancel did not end the task"


async def stop(task):
    await cancel(task)
    with pytest.raises(asyncio.CancelledError):
        task.result()


def wait_for_path(path, proc, timeout=60.0):
    """Waits for `path` to appear while the child process `proc` runs."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        assert proc.poll() is None, "the historian process ended early"
        assert time.monotonic() < deadline, f"{path} did not appear in time"
        time.sleep(0.02)


def recorded_entries(path):
    """{stream: [ids]} that a table file records in its key-value metadata: runs of ids ("<ms from the run
    before>[-<first seq>][+<more seqs>]", comma-separated), or every id listed as earlier versions wrote."""
    raw = (pq.read_metadata(path).metadata or {}).get(b"rowkeep.entries")
    if raw is None:
        return {}
    record = {}
    for stream, runs in json.loads(raw).items():
        if isinstance(runs, list):
            record[stream] = runs
            continue
        ids, ms = [], 0
        for run in runs.split(","):
            head, _, more = run.partition("+")
            delta, _, seq = head.partition("-")
            ms += int(delta)
            ids += [f"{ms}-{int(seq or 0) + n}" for n in range(int(more or 0) + 1)]
        record[stream] = ids
    return record
