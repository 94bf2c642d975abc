"""Recovery of the stream loop under faults: idle entries claimed while running, acknowledgements
retried, a failed take-over made good, long backlogs written instead of dropped, one cancel ends it."""
import asyncio
import glob
import json
import os
import uuid

import pytest

from rk_messages import step
from rk_streams import (EPISODES, GROUP, LOGGER, RESULTS, cancel, pending, pending_ids, recorded_entries, send,
                        stream_in, table_rows, wait_until)

FAST_CLAIMS = {"CLAIM_MIN_IDLE_S": 0.2, "CLAIM_INTERVAL_S": 0.05}


@pytest.fixture
def limited(redis_url, redis_sync):
    """A Redis user of its own whose commands a test takes away and gives back: (url, deny, allow)."""
    name = f"rk-{uuid.uuid4().hex[:8]}"
    redis_sync.execute_command("ACL", "SETUSER", name, "reset", "on", "nopass", "~*", "&*", "+@all")

    def deny(command):
        redis_sync.execute_command("ACL", "SETUSER", name, f"-{command}")

    def allow(command):
        redis_sync.execute_command("ACL", "SETUSER", name, f"+{command}")

    yield redis_url.replace("redis://", f"redis://{name}:x@"), deny, allow
    redis_sync.execute_command("ACL", "DELUSER", name)


def deliver_and_lose(client, consumer, numbers):
    """Adds steps and delivers them to `consumer` in one transaction, the reply thrown away:
    as a read reply lost on the wire (or read by a historian that then died: listed among the
    consumers keeping a heartbeat, its heartbeat lapsed)."""
    client.sadd(f"{GROUP}:consumers", consumer)
    pipe = client.pipeline(transaction=True)
    for n in numbers:
        pipe.xadd(EPISODES, {"data": json.dumps(step(step_number=n))})
    pipe.xreadgroup(GROUP, consumer, {EPISODES: ">"}, count=len(numbers))
    return pipe.execute()[:-1]


def log_texts(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == level]


@pytest.mark.parametrize("consumer", ["own", "dead"])
async def test_idle_entries_are_claimed_while_running(redis_sync, running, tmp_path, caplog, consumer):
    caplog.set_level("INFO", logger=LOGGER)
    out = str(tmp_path / "out")
    k, task = await running(output_path=out, attrs=FAST_CLAIMS)
    send(redis_sync, step(step_number=0))
    await wait_until(lambda: len(k._pending_rows) == 1)
    lost = deliver_and_lose(redis_sync, k.consumer_name if consumer == "own" else "gone-1", [1, 2, 3])
    await wait_until(lambda: len(k._pending_rows) == 4)
    assert f"[Rowkeep] Claimed 3 idle pending entries of '{EPISODES}'" in caplog.messages
    # Rows the process still holds are not claimed again while they wait for the drain.
    await asyncio.sleep(0.5)
    assert sorted(r["step_number"] for r in k._pending_rows) == [0, 1, 2, 3]
    assert set(lost) <= pending_ids(redis_sync)
    await k._drain_pending()
    assert pending(redis_sync) == 0
    assert sorted(r["step_number"] for r in table_rows(out)) == [0, 1, 2, 3]


async def test_failed_acknowledgement_is_retried_without_duplicates(redis_sync, running, limited, tmp_path,
                                                                     make_keeper, caplog):
    url, deny, allow = limited
    out = str(tmp_path / "out")
    k, task = await running(redis_url=url, output_path=out, attrs={**FAST_CLAIMS, "CLAIM_MIN_IDLE_S": 0.0})
    for i in range(5):
        send(redis_sync, step(step_number=i))
    await wait_until(lambda: len(k._pending_rows) == 5)
    deny("xack")
    await k._drain_pending()
    assert any(t.startswith("[Rowkeep] Could not acknowledge 5 written entries: ") for t in log_texts(caplog, "WARNING"))
    assert pending(redis_sync) == 5 and len(k._unacked_entries) == 5
    # Claim rounds meanwhile leave the written entries alone.
    await asyncio.sleep(0.3)
    assert k._pending_rows == [] and len(table_rows(out)) == 5
    # The next acknowledgement takes them along.
    allow("xack")
    send(redis_sync, step(step_number=5))
    await wait_until(lambda: len(k._pending_rows) == 1)
    await k._drain_pending()
    assert pending(redis_sync) == 0 and k._unacked_entries == [] and len(k._held_entries) == 0
    # Retried by the loop itself too, when no drain comes.
    deny("xack")
    send(redis_sync, step(step_number=6))
    await wait_until(lambda: len(k._pending_rows) == 1)
    await k._drain_pending()
    assert pending(redis_sync) == 1
    allow("xack")
    await wait_until(lambda: pending(redis_sync) == 0)
    await cancel(task)
    # A restart finds nothing to write again, and the run's merged table records no entry: every one was
    # acknowledged, the last ones by the retry.
    again, _ = await running(output_path=out)
    await asyncio.sleep(0.2)
    assert again._pending_rows == []
    assert [recorded_entries(p) for p in glob.glob(os.path.join(out, "*.parquet"))] == [{}]
    assert sorted(r["step_number"] for r in table_rows(out)) == list(range(7))


async def test_failed_take_over_is_made_good_by_the_claim(redis_sync, running, limited, caplog):
    url, deny, allow = limited
    redis_sync.xgroup_create(EPISODES, GROUP, id="0", mkstream=True)
    deliver_and_lose(redis_sync, "died-before", range(6))
    deny("xclaim")
    k, task = await running(redis_url=url, attrs=FAST_CLAIMS)
    await wait_until(lambda: any(t.startswith("[Rowkeep] Could not take over pending entries: ")
                                 for t in log_texts(caplog, "ERROR")))
    assert k._pending_rows == []
    allow("xclaim")
    await wait_until(lambda: len(k._pending_rows) == 6)
    assert [r["step_number"] for r in k._pending_rows] == list(range(6))
    await k._drain_pending()
    assert pending(redis_sync) == 0


async def test_take_over_writes_a_backlog_beyond_the_bound(redis_sync, running, tmp_path, caplog):
    out = str(tmp_path / "out")
    redis_sync.xgroup_create(EPISODES, GROUP, id="0", mkstream=True)
    deliver_and_lose(redis_sync, "died-before", range(10))
    k, task = await running(output_path=out, attrs={"MAX_PENDING_ROWS": 4})
    await wait_until(lambda: len(table_rows(out)) + len(k._pending_rows) == 10)
    await k._drain_pending()
    assert [r["step_number"] for r in table_rows(out)] == list(range(10))
    assert pending(redis_sync) == 0 and log_texts(caplog, "ERROR") == []


def named_connections(client, name):
    return [c["id"] for c in client.client_list() if c.get("name") == name]


async def test_connections_dropped_amid_a_stream_lose_and_double_nothing(redis_sync, running, tmp_path):
    """The loop's connections are closed under it, again and again, while entries stream in (as a
    network blip would): a read cut off fails and the loop reads on, the entries of a reply lost on
    the way are claimed back, and every entry is written once, none left pending."""
    out = str(tmp_path / "out")
    k, task = await running(output_path=out, attrs=FAST_CLAIMS)

    async def drop_connections(chunk):
        if chunk % 5 == 2:
            # Once the loop has connected again.
            await wait_until(lambda: named_connections(redis_sync, k.consumer_name))
            for connection in named_connections(redis_sync, k.consumer_name):
                redis_sync.client_kill_filter(_id=connection)

    number = await stream_in(redis_sync, lambda n: step(step_number=n), after_chunk=drop_connections)
    await wait_until(lambda: len(k._pending_rows) == number, timeout=60)
    await k._drain_pending()
    assert sorted(r["step_number"] for r in table_rows(out)) == list(range(number))
    assert pending(redis_sync) == 0 and not task.done()


def swallowed_cancel():
    """An await that returns normally although a cancel landed on its task, as asyncio.wait_for
    does on 3.11 when the cancel comes right after its inner future finished."""
    loop = asyncio.get_running_loop()
    task = asyncio.current_task()
    inner = loop.create_future()
    inner.add_done_callback(lambda _: task.cancel())
    loop.call_soon(inner.set_result, 0)
    return asyncio.wait_for(inner, 5)


class SwallowingClient:
    """The real client, except that its first request `command` (by default the take-over's first: the
    group's consumers) on a key ending with `key_end` returns after a swallowed cancel."""

    def __init__(self, client, command="xinfo_consumers", key_end=""):
        self._client, self._command, self._key_end = client, command, key_end
        self.swallowed = False

    def __getattr__(self, name):
        real = getattr(self._client, name)
        if name != self._command:
            return real

        async def call(*args, **kwargs):
            reply = await real(*args, **kwargs)
            if not self.swallowed and any(str(a).endswith(self._key_end) for a in args):
                self.swallowed = True
                await swallowed_cancel()
            return reply

        return call


@pytest.mark.parametrize("where", ["read", "take-over", "standing by"])
async def test_one_cancel_ends_the_loop(redis_sync, redis_url, make_keeper, where):
    k = make_keeper(redis_url=redis_url)
    await k.init()
    if where == "standing by":
        # Another live historian reads the group: this one stands by, looking at the role.
        redis_sync.set(f"{GROUP}:consumer:other", json.dumps({"token": "t"}), px=60_000)
        redis_sync.set(f"{GROUP}:reader", json.dumps({"consumer": "other", "token": "t"}))
    reads = []
    real_read, real_connect = k._read_batch, k.connect

    async def read(block, count=10):
        reads.append(block)
        if where == "read" and len(reads) == 1:
            return await swallowed_cancel()
        return await real_read(block=block, count=count)

    async def connect():
        await real_connect()
        if where == "take-over":
            k.redis_client = SwallowingClient(k.redis_client)
        elif where == "standing by":
            k.redis_client = SwallowingClient(k.redis_client, command="eval", key_end=":reader")

    k._read_batch, k.connect = read, connect
    task = asyncio.create_task(k.start())
    await asyncio.wait([task], timeout=5.0)
    assert task.done() and task.cancelled()
    # The loop's reads; the shutdown that follows reads the backlog once (no block).
    assert [b for b in reads if b is not None] == ([1] if where == "read" else [])
    assert k._is_running is False and k.redis_client is None


async def test_unencodable_text_does_not_block_writing(redis_sync, running, tmp_path, caplog):
    out = str(tmp_path / "out")
    send(redis_sync, step(step_number=0, episode_id="bad\ud800"))
    for i in range(1, 4):
        send(redis_sync, step(step_number=i))
    k, task = await running(output_path=out)
    await wait_until(lambda: len(k._pending_rows) == 4)
    await k._drain_pending()
    assert pending(redis_sync) == 0
    rows = table_rows(out)
    assert [r["step_number"] for r in rows] == [0, 1, 2, 3] and rows[0]["episode_id"] == "bad\ufffd"
    assert "[Rowkeep] 1 value(s) of column 'episode_id' cannot be encoded as UTF-8; unencodable characters " \
           "written as U+FFFD" in log_texts(caplog, "WARNING")


async def test_groups_lost_with_the_servers_data_read_the_new_streams_from_their_start(redis_sync, running,
                                                                                       limited, tmp_path):
    url, deny, allow = limited
    out = str(tmp_path / "out")
    # Training results read from new ones only, as configured by default.
    k, task = await running(redis_url=url, output_path=out)
    assert k._training_results_start_id == "$"
    deny("xreadgroup")
    # The server loses its data; steps and a training result reach the new streams before the
    # historian can read again.
    redis_sync.flushall()
    send(redis_sync, step(step_number=0))
    send(redis_sync, {"type": "ppo_training_result", "cycle": 0, "mean_reward": 1.5}, stream=RESULTS)
    allow("xreadgroup")
    await wait_until(lambda: k._cycle_indices.get("") == 1)
    await wait_until(lambda: pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0)
    assert [r["step_number"] for r in table_rows(out)] == [0]
