import asyncio
import collections
import json
import logging

import pytest
import redis.asyncio as aioredis

from orvia_core._testing.redis_server import RedisServer
from orvia_core.networking.event_base import EventBase, EventMessage


class Echo(EventBase):
    def __init__(self, **kw):
        super().__init__(**kw)
        self.seen = []

    async def process_message(self, message):
        self.seen.append(message)
        if message.data.get("type") == "silent":
            return None
        return {"type": "echo", "got": message.data}


async def _wait_for(predicate, timeout=5.0):
    deadline = asyncio.get_running_loop().time() + timeout
    while not predicate():
        if asyncio.get_running_loop().time() > deadline:
            raise AssertionError("condition not reached")
        await asyncio.sleep(0.01)


async def test_round_trip_publishes_replies_and_acknowledges(redis_url, redis_sync):
    node = Echo(redis_url=redis_url, input_topic="in", output_topic="out", consumer_group="g")
    redis_sync.xadd("in", {"data": json.dumps({"type": "ping", "n": 1}), "timestamp": "12.5",
                           "correlation_id": "c-1", "unique_id": "u-1"})
    redis_sync.xadd("in", {"data": json.dumps({"type": "silent"})})
    redis_sync.xadd("in", {"correlation_id": "", "unique_id": ""})  # every field defaulted
    loop = asyncio.create_task(node.start())
    await _wait_for(lambda: len(node.seen) == 3)
    await _wait_for(lambda: redis_sync.xpending("in", "g")["pending"] == 0)
    node.stop()
    await asyncio.wait_for(loop, 5)
    await node.disconnect()

    first, silent, bare = node.seen
    assert isinstance(first, EventMessage)
    assert (first.data, first.timestamp, first.correlation_id, first.unique_id) == (
        {"type": "ping", "n": 1}, 12.5, "c-1", "u-1")
    assert (bare.data, bare.timestamp, bare.correlation_id, bare.unique_id) == ({}, 0.0, None, None)

    # messages are handled concurrently: replies are matched by their ids, not their order
    out = [fields for _, fields in redis_sync.xrange("out")]
    assert len(out) == 2  # nothing for the message that returned None
    (fields,) = [f for f in out if f.get(b"correlation_id") == b"c-1"]
    assert json.loads(fields[b"data"]) == {"type": "echo", "got": {"type": "ping", "n": 1}}
    assert fields[b"unique_id"] == b"u-1"
    (bare_reply,) = [f for f in out if f is not fields]
    assert json.loads(bare_reply[b"data"]) == {"type": "echo", "got": {}}
    assert b"correlation_id" not in bare_reply and b"unique_id" not in bare_reply


async def test_failing_handler_is_logged_and_loop_goes_on(redis_url, redis_sync, caplog):
    class Flaky(Echo):
        async def process_message(self, message):
            if message.data.get("boom"):
                raise ValueError("bad message")
            return await super().process_message(message)

        def _queue_key(self, message):
            if message.data.get("bad_key"):
                raise KeyError("no queue for this one")
            return super()._queue_key(message)

    node = Flaky(redis_url=redis_url, input_topic="in", output_topic="out", consumer_group="g")
    redis_sync.xadd("in", {"data": json.dumps({"boom": True})})
    unreadable = redis_sync.xadd("in", {"data": b"not json"})
    redis_sync.xadd("in", {"data": json.dumps({"type": "ok", "bad_key": True})})
    redis_sync.xadd("in", {"data": json.dumps({"type": "ok"}), "unique_id": "u"})
    loop = asyncio.create_task(node.start())
    await _wait_for(lambda: len(node.seen) == 2)
    await _wait_for(lambda: redis_sync.xpending("in", "g")["pending"] == 0)
    node.stop()
    await asyncio.wait_for(loop, 5)
    await node.disconnect()
    assert "bad message" in caplog.text
    assert f"Error processing message {unreadable.decode()}" in caplog.text  # logged and acknowledged
    assert "no queue for this one" in caplog.text  # handled at once
    assert len(redis_sync.xrange("out")) == 2


async def test_publish_requires_connection():
    node = Echo(redis_url="redis://127.0.0.1:1")
    with pytest.raises(RuntimeError, match="Not connected to Redis"):
        await node.publish_message({"x": 1})


async def test_messages_of_one_unique_id_are_handled_in_order(redis_url, redis_sync):
    class Slow(EventBase):
        def __init__(self, **kw):
            super().__init__(**kw)
            self.events = []

        async def process_message(self, message):
            n = message.data["n"]
            self.events.append(("start", message.unique_id, n))
            await asyncio.sleep(0.05 if n == 0 else 0)
            self.events.append(("end", message.unique_id, n))
            return None

    node = Slow(redis_url=redis_url, input_topic="in", output_topic="out", consumer_group="g")
    for n, uid in enumerate(["a", "a", "b", "a"]):
        redis_sync.xadd("in", {"data": json.dumps({"n": n}), "unique_id": uid})
    loop = asyncio.create_task(node.start())
    await _wait_for(lambda: len(node.events) == 8)
    node.stop()
    await asyncio.wait_for(loop, 5)
    await node.disconnect()
    a_events = [e for e in node.events if e[1] == "a"]
    assert a_events == [("start", "a", 0), ("end", "a", 0), ("start", "a", 1), ("end", "a", 1),
                        ("start", "a", 3), ("end", "a", 3)]
    # another unique id does not wait for the slow one
    assert node.events.index(("end", "b", 2)) < node.events.index(("end", "a", 0))


@pytest.mark.parametrize("stuck_by", ["unique id", "queue key"])
async def test_stuck_queue_does_not_stall_others_and_stop_ends_the_loop(redis_url, redis_sync, stuck_by):
    """300 entries that never finish, queued by their unique id or, without
    one, by the key the processor names, hold one slot between them: 20 other
    unique ids and a message without either are answered meanwhile."""

    class Stuck(Echo):
        STOP_GRACE_PERIOD = 0.2

        def __init__(self, **kw):
            super().__init__(**kw)
            self.never = asyncio.Event()
            self.cancelled = []
            self.stuck = []

        def _queue_key(self, message):
            if message.unique_id is None and message.data.get("type") == "stuck":
                return "lane"
            return super()._queue_key(message)

        async def process_message(self, message):
            if message.data.get("type") == "stuck":
                self.stuck.append(message.data["n"])
                try:
                    await self.never.wait()  # a request that never finishes
                except asyncio.CancelledError:
                    self.cancelled.append(message.data["n"])
                    raise
            return await super().process_message(message)

    node = Stuck(redis_url=redis_url, input_topic="in", output_topic="out", consumer_group="g")
    stuck_fields = {"unique_id": "stuck"} if stuck_by == "unique id" else {}
    pipe = redis_sync.pipeline()
    for n in range(300):
        pipe.xadd("in", {"data": json.dumps({"type": "stuck", "n": n}), **stuck_fields})
    for n in range(20):
        pipe.xadd("in", {"data": json.dumps({"n": n}), "unique_id": f"other-{n}"})
    pipe.xadd("in", {"data": json.dumps({"type": "free"})})
    stuck_ids = pipe.execute()[:300]
    loop = asyncio.create_task(node.start())
    await _wait_for(lambda: redis_sync.xlen("out") == 21, timeout=30)
    # the queued messages of the stuck queue wait their turn: only the first one started
    assert node.stuck == [0]

    node.stop()
    await asyncio.wait_for(loop, 5)
    await node.disconnect()
    assert node.cancelled == [0]
    # the cut-short request and those queued behind it stay pending for redelivery
    pending = redis_sync.xpending_range("in", "g", "-", "+", 1000)
    assert [p["message_id"] for p in pending] == stuck_ids


async def test_messages_without_a_unique_id_run_at_once_by_default(redis_url, redis_sync):
    """Without a queue key of the processor's own, messages without a unique
    id do not wait for each other: the first one finishes only once the
    second one has been handled."""

    class Waiting(Echo):
        def __init__(self, **kw):
            super().__init__(**kw)
            self.second_seen = asyncio.Event()

        async def process_message(self, message):
            if message.data.get("n") == 1:
                await asyncio.wait_for(self.second_seen.wait(), 10)
            else:
                self.second_seen.set()
            return await super().process_message(message)

    node = Waiting(redis_url=redis_url, input_topic="in", output_topic="out", consumer_group="g")
    assert node._queue_key(EventMessage("1-0", unique_id="u")) == "u"
    assert node._queue_key(EventMessage("1-0")) is None
    for n in (1, 2):
        redis_sync.xadd("in", {"data": json.dumps({"n": n})})
    loop = asyncio.create_task(node.start())
    await _wait_for(lambda: redis_sync.xlen("out") == 2, timeout=15)
    node.stop()
    await asyncio.wait_for(loop, 5)
    await node.disconnect()
    assert [m.data["n"] for m in node.seen] == [2, 1]


async def test_cancel_swallowed_by_wait_for_still_ends_the_read_loop(redis_url):
    node = Echo(redis_url=redis_url, input_topic="in", output_topic="out", consumer_group="g")
    await node.connect()
    reads = []

    async def read_losing_the_cancel(*args, **kwargs):
        # The reader's task is cancelled just as the awaited future completes:
        # 3.11's wait_for then returns the result and the cancel is lost.
        loop, task = asyncio.get_running_loop(), asyncio.current_task()
        fut = loop.create_future()
        fut.add_done_callback(lambda _: task.cancel())
        loop.call_soon(fut.set_result, None)
        reads.append(await asyncio.wait_for(fut, 5))
        return None

    node.redis_client.xreadgroup = read_losing_the_cancel
    loop = asyncio.create_task(node.start())
    done, _ = await asyncio.wait({loop}, timeout=5)
    node.stop()
    await node.disconnect()
    assert loop in done and loop.cancelled()
    assert reads == [None]


async def test_stop_ends_the_loop_while_every_slot_is_busy(redis_url, redis_sync):
    class Saturated(Echo):
        MAX_CONCURRENT_MESSAGES = 2
        STOP_GRACE_PERIOD = 0.2

        async def process_message(self, message):
            self.seen.append(message)
            await asyncio.Event().wait()  # never finishes

    node = Saturated(redis_url=redis_url, input_topic="in", output_topic="out", consumer_group="g")
    for n in range(5):
        redis_sync.xadd("in", {"data": json.dumps({"n": n}), "unique_id": f"u-{n}"})
    loop = asyncio.create_task(node.start())
    await _wait_for(lambda: len(node.seen) == 2)
    node.stop()
    await asyncio.wait_for(loop, 5)
    await node.disconnect()
    assert len(node.seen) == 2  # the others waited for a slot and were never started


async def test_stop_lets_a_handler_in_flight_finish_within_the_grace_period(redis_url, redis_sync):
    class Slow(Echo):
        async def process_message(self, message):
            self.seen.append(message)
            await asyncio.sleep(0.2)
            return {"done": message.data["n"]}

    node = Slow(redis_url=redis_url, input_topic="in", output_topic="out", consumer_group="g")
    redis_sync.xadd("in", {"data": json.dumps({"n": 1}), "unique_id": "u"})
    loop = asyncio.create_task(node.start())
    await _wait_for(lambda: len(node.seen) == 1)
    node.stop()
    await asyncio.wait_for(loop, 5)
    await node.disconnect()
    assert [json.loads(f[b"data"]) for _, f in redis_sync.xrange("out")] == [{"done": 1}]
    assert redis_sync.xpending("in", "g")["pending"] == 0


async def test_replies_sent_later_are_acknowledged_once_sent(redis_url, redis_sync):
    """A processor that replies from a task of its own: the entry is
    acknowledged once that task has sent the reply, stays pending when the task
    fails, and the stop waits for a reply still on its way."""

    class Later(Echo):
        def __init__(self, **kw):
            super().__init__(**kw)
            self.stopping = asyncio.Event()

        async def _finish_tasks(self):
            self.stopping.set()  # the read loop has ended
            await super()._finish_tasks()

        async def process_message(self, message):
            self.seen.append(message)
            self.reply_later(message, asyncio.create_task(self.reply(message)))

        async def reply(self, message):
            kind = message.data["kind"]
            if kind == "fails":
                raise ValueError("no reply")
            if kind == "after the stop":
                await self.stopping.wait()
            await self.publish_message({"re": kind}, correlation_id=kind)

    node = Later(redis_url=redis_url, input_topic="in", output_topic="out", consumer_group="g")
    sent, fails, after_stop = (redis_sync.xadd("in", {"data": json.dumps({"kind": kind})})
                               for kind in ("sent", "fails", "after the stop"))
    loop = asyncio.create_task(node.start())

    def pending():
        return {p["message_id"] for p in redis_sync.xpending_range("in", "g", "-", "+", 10)}

    await _wait_for(lambda: len(node.seen) == 3 and pending() == {fails, after_stop})
    node.stop()
    await asyncio.wait_for(loop, 5)
    await node.disconnect()
    assert pending() == {fails}
    assert sorted(f[b"correlation_id"] for _, f in redis_sync.xrange("out")) == [b"after the stop", b"sent"]


async def test_vanished_consumer_group_is_created_again(redis_url, redis_sync, caplog):
    node = Echo(redis_url=redis_url, input_topic="in", output_topic="out", consumer_group="g")
    loop = asyncio.create_task(node.start())
    try:
        redis_sync.xadd("in", {"data": json.dumps({"type": "ping", "n": 1})})
        await _wait_for(lambda: len(node.seen) == 1)
        # The server lost its data (a restart without persistence): stream and group are gone.
        redis_sync.flushall()
        await _wait_for(lambda: any("was gone" in r.getMessage() for r in caplog.records))
        redis_sync.xadd("in", {"data": json.dumps({"type": "ping", "n": 2})})
        await _wait_for(lambda: len(node.seen) == 2)
        assert node.seen[1].data == {"type": "ping", "n": 2}
    finally:
        node.stop()
        await asyncio.wait_for(loop, 10)
        await node.disconnect()


@pytest.mark.parametrize("moment", ["before_first_step", "while_connecting"])
async def test_stop_asked_while_starting_ends_the_start(redis_url, redis_sync, moment):
    connecting = asyncio.Event()

    class SlowConnect(Echo):
        async def connect(self):
            connecting.set()
            await asyncio.sleep(0.05)
            await super().connect()

    node = SlowConnect(redis_url=redis_url, input_topic="in", output_topic="out", consumer_group="g")
    redis_sync.xadd("in", {"data": json.dumps({"type": "ping"})})
    loop = asyncio.create_task(node.start())
    if moment == "while_connecting":
        await asyncio.wait_for(connecting.wait(), 5)
    node.stop()
    await asyncio.wait_for(loop, 5)
    assert node.seen == []

    # The stop was spent on that start: the next one runs until stopped again.
    loop = asyncio.create_task(node.start())
    await _wait_for(lambda: len(node.seen) == 1)
    assert not loop.done()
    node.stop()
    await asyncio.wait_for(loop, 5)
    await node.disconnect()


@pytest.mark.parametrize("consumer, named", [("node-1", True), ("a name with blanks", False)])
async def test_connections_are_named_after_the_consumer_when_the_server_takes_the_name(redis_url, redis_sync, caplog,
                                                                                       consumer, named):
    node = Echo(redis_url=redis_url, input_topic="in", consumer_group="g", consumer_name=consumer)
    await node.connect()
    names = [c["name"] for c in redis_sync.client_list()]
    assert (consumer in names) is named
    warned = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert bool(warned) is not named
    if not named:
        assert warned[0].startswith(f"Could not name the connections after consumer {consumer}: ")
    await node.disconnect()


@pytest.fixture
def info_log(caplog):
    caplog.set_level(logging.INFO, logger="orvia_core.networking.event_base")
    return caplog


class Holding(Echo):
    """Holds a message of type "held" until `release` is set; `entered` tells that one is held."""

    def __init__(self, **kw):
        super().__init__(**kw)
        self.entered, self.release = asyncio.Event(), asyncio.Event()

    async def process_message(self, message):
        if message.data.get("type") == "held":
            self.entered.set()
            await self.release.wait()
        return await super().process_message(message)


async def _counting_reads(node):
    """Waits until the node's loop runs, then records its group reads: the list of their arguments."""
    await _wait_for(lambda: node._is_running)
    reads, read = [], node.redis_client.xreadgroup

    def counting(*args, **kwargs):
        reads.append(args)
        return read(*args, **kwargs)

    node.redis_client.xreadgroup = counting
    return reads


def _messages(caplog, text):
    return [r.getMessage() for r in caplog.records if text in r.getMessage()]


@pytest.mark.parametrize("loss", ["group destroyed", "group destroyed before this consumer read",
                                  "stream made anew"])
async def test_a_lost_group_is_made_again_after_what_was_read(redis_url, redis_sync, caplog, loss):
    """Nothing handed out before the group was lost is read again: the group
    starts after the newest entry this consumer read, or the group had handed
    out when it joined; a stream made anew since (entries older than those)
    is read from its start, its entries being new."""
    node = Echo(redis_url=redis_url, input_topic="in", output_topic="out", consumer_group="g")
    first = [redis_sync.xadd("in", {"data": json.dumps({"n": n})}) for n in range(3)]
    if loss == "group destroyed before this consumer read":
        redis_sync.xgroup_create("in", "g", id="0")
        redis_sync.xreadgroup("g", "earlier", {"in": ">"})
        redis_sync.xack("in", "g", *first)
    loop = asyncio.create_task(node.start())
    try:
        if loss != "group destroyed before this consumer read":
            await _wait_for(lambda: len(node.seen) == 3 and redis_sync.xpending("in", "g")["pending"] == 0)
        await _wait_for(lambda: node._is_running)
        if loss == "stream made anew":
            with redis_sync.pipeline(transaction=True) as pipe:
                pipe.delete("in")
                for n in (3, 4):
                    pipe.xadd("in", {"data": json.dumps({"n": n})}, id=f"1-{n}")
                pipe.execute()
            await _wait_for(lambda: {3, 4} <= {m.data["n"] for m in node.seen})
            # Lost again: the new stream's own entries are not read twice either.
            await _wait_for(lambda: redis_sync.xpending("in", "g")["pending"] == 0)
        gone = len(_messages(caplog, "was gone"))
        redis_sync.xgroup_destroy("in", "g")
        await _wait_for(lambda: len(_messages(caplog, "was gone")) > gone)
        redis_sync.xadd("in", {"data": json.dumps({"n": 5})})
        await _wait_for(lambda: 5 in {m.data["n"] for m in node.seen} and redis_sync.xlen("out") == len(node.seen))
    finally:
        node.stop()
        await asyncio.wait_for(loop, 10)
        await node.disconnect()
    handled = collections.Counter(m.data["n"] for m in node.seen)
    assert handled == collections.Counter({"group destroyed": [0, 1, 2, 5], "stream made anew": [0, 1, 2, 3, 4, 5],
                                           "group destroyed before this consumer read": [5]}[loss])
    assert redis_sync.xpending("in", "g")["pending"] == 0


async def test_own_pending_entries_are_answered_once_after_a_failed_read(redis_url, redis_sync, info_log):
    """Entries handed to this consumer by a read whose answer it never got
    are answered once its next read has failed; an entry in hand meanwhile and
    one answered whose acknowledgement failed are not handled again."""
    node = Holding(redis_url=redis_url, input_topic="in", output_topic="out", consumer_group="g",
                   consumer_name="node-1")
    await node.connect()
    acknowledge, refused = node.redis_client.xack, []

    async def refusing_the_silent_one(stream, group, *ids):
        if silent in ids or silent.decode() in ids:
            refused.append(ids)
            if node.release.is_set():
                return await acknowledge(stream, group, *ids)
            raise aioredis.ConnectionError("Connection reset by peer")
        return await acknowledge(stream, group, *ids)

    node.redis_client.xack = refusing_the_silent_one
    loop = asyncio.create_task(node.start())
    try:
        held = redis_sync.xadd("in", {"data": json.dumps({"type": "held"}), "correlation_id": "held"})
        await asyncio.wait_for(node.entered.wait(), 10)
        silent = redis_sync.xadd("in", {"data": json.dumps({"type": "silent"})})
        await _wait_for(lambda: len(refused) >= 2)  # refused when handled, and when tried again
        # Acknowledgements failing on do not keep new entries from being read.
        fresh = redis_sync.xadd("in", {"data": json.dumps({"n": "fresh"}), "correlation_id": "fresh"})
        await _wait_for(lambda: redis_sync.xlen("out") == 1)
        # A read the node never hears of: the server hands these to its consumer.
        with redis_sync.pipeline(transaction=True) as pipe:
            for n in range(5):
                pipe.xadd("in", {"data": json.dumps({"n": n}), "correlation_id": f"lost-{n}"})
            pipe.xreadgroup("g", "node-1", {"in": ">"})
            lost = pipe.execute()[:5]
        for client in redis_sync.client_list():
            if client["name"] == "node-1":
                redis_sync.client_kill_filter(_id=client["id"])
        await _wait_for(lambda: redis_sync.xlen("out") == 6)
        node.release.set()
        await _wait_for(lambda: redis_sync.xlen("out") == 7 and redis_sync.xpending("in", "g")["pending"] == 0)
    finally:
        node.stop()
        await asyncio.wait_for(loop, 10)
        await node.disconnect()
    assert sorted(m.message_id for m in node.seen) == sorted(i.decode() for i in [held, silent, fresh, *lost])
    replies = collections.Counter(f[b"correlation_id"] for _, f in redis_sync.xrange("out"))
    assert replies == collections.Counter([b"held", b"fresh"] + [f"lost-{n}".encode() for n in range(5)])
    assert len(_messages(info_log, "Could not acknowledge entries of in")) == 1
    assert len(_messages(info_log, "Entries of in are acknowledged again")) == 1


async def test_a_server_that_stays_away_is_tried_less_often_and_reported_once(info_log):
    with RedisServer() as server:
        node = Echo(redis_url=server.url, input_topic="in", output_topic="out", consumer_group="g")
        loop = asyncio.create_task(node.start())
        try:
            reads = await _counting_reads(node)
            server.halt()
            await _wait_for(lambda: _messages(info_log, "Redis server unreachable"))
            tried = len(reads)
            await asyncio.sleep(3.0)
            # Waits of 0.2, 0.4, 0.8, 1.6 and 2 s: at most five tries in 3 s (not thirty).
            assert len(reads) - tried <= 5
            server.start(server.port)
            await _wait_for(lambda: _messages(info_log, "Redis server reachable again"), timeout=10)
            client = aioredis.Redis.from_url(server.url)
            await client.xadd("in", {"data": json.dumps({"type": "ping"})})
            await client.aclose()
            await _wait_for(lambda: len(node.seen) == 1)
        finally:
            node.stop()
            await asyncio.wait_for(loop, 10)
            await node.disconnect()
    assert len(_messages(info_log, "Redis server unreachable")) == 1
    assert len(_messages(info_log, "Redis server reachable again")) == 1


async def test_a_key_holding_another_type_is_named(redis_url, redis_sync, info_log):
    redis_sync.set("in", "not a stream")
    node = Echo(redis_url=redis_url, input_topic="in", output_topic="out", consumer_group="g")
    with pytest.raises(aioredis.ResponseError, match=r"^WRONGTYPE .* \(key 'in'\)$"):
        await node.start()
    redis_sync.delete("in")
    loop = asyncio.create_task(node.start())
    try:
        reads = await _counting_reads(node)
        redis_sync.set("in", "not a stream")  # in place of the stream
        await _wait_for(lambda: len(reads) >= 4)
        # Said once, however often the read fails; a making of the group again
        # (when the stream's removal ended the read) names the key too.
        (line,) = _messages(info_log, "Error reading messages")
        assert line == "Error reading messages from in, trying again: " \
                       "WRONGTYPE Operation against a key holding the wrong kind of value"
        assert set(_messages(info_log, "WRONGTYPE")) <= {line, "Could not create consumer group g again: "
                                                         "WRONGTYPE Operation against a key holding the wrong kind "
                                                         "of value (key 'in')"}
        redis_sync.delete("in")
        await _wait_for(lambda: _messages(info_log, "Reading messages from in again"))
        redis_sync.xadd("in", {"data": json.dumps({"type": "ping"})})
        await _wait_for(lambda: len(node.seen) == 1)
        redis_sync.set("out", "not a stream")
        with pytest.raises(aioredis.ResponseError, match=r"^WRONGTYPE .* \(key 'out'\)$"):
            await node.publish_message({"type": "later"})
    finally:
        node.stop()
        await asyncio.wait_for(loop, 10)
        await node.disconnect()


@pytest.mark.parametrize("what", ["outcome never heard", "taken over"])
async def test_a_reply_is_sent_only_while_its_entry_is_this_consumers(redis_url, redis_sync, info_log, what):
    """A reply whose sending went through but whose answer was lost is not
    sent again when tried again; an entry another consumer took over
    meanwhile is left to it."""
    node = Holding(redis_url=redis_url, input_topic="in", output_topic="out", consumer_group="g")
    await node.connect()
    evalsha, lost = node.redis_client.evalsha, []

    async def losing_the_first_answer(*args):
        result = await evalsha(*args)
        if what == "outcome never heard" and not lost:
            lost.append(result)
            raise aioredis.ConnectionError("Connection reset by peer")
        return result

    node.redis_client.evalsha = losing_the_first_answer
    loop = asyncio.create_task(node.start())
    try:
        entry = redis_sync.xadd("in", {"data": json.dumps({"type": "held"}), "correlation_id": "c"})
        await asyncio.wait_for(node.entered.wait(), 10)
        if what == "taken over":
            redis_sync.xclaim("in", "g", "other", 0, [entry])
        node.release.set()
        await _wait_for(lambda: _messages(info_log, "Replies to out are sent again" if what == "outcome never heard"
                                          else "held by another consumer"))
    finally:
        node.stop()
        await asyncio.wait_for(loop, 10)
        await node.disconnect()
    pending = redis_sync.xpending_range("in", "g", "-", "+", 10)
    if what == "outcome never heard":
        assert lost == [1] and pending == []
        assert [f[b"correlation_id"] for _, f in redis_sync.xrange("out")] == [b"c"]
    else:
        assert [(p["message_id"], p["consumer"]) for p in pending] == [(entry, b"other")]
        assert redis_sync.xlen("out") == 0
        assert _messages(info_log, "held by another consumer") == [
            f"Entry {entry.decode()} of in is held by another consumer now; its reply is left to it"]
