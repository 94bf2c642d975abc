"""Redis-stream processor base (EventBase) and the message it delivers (EventMessage)."""
import asyncio
import collections
import json
import threading
import time
import uuid

import redis.asyncio as aioredis

from orvia_core.networking.json_encoder import JsonEncoder
from orvia_core.utils.logger import get_logger

logger = get_logger(__name__)

DEFAULT_REDIS_URL = "redis://localhost:6379"


def raise_if_cancelling():
    """Raises CancelledError when the current task has a cancellation pending.

    On 3.11 ``asyncio.wait_for`` (which redis-py calls for every command) can
    return normally although its task was cancelled; a loop calls this after
    each await so that one cancel always ends it.
    """
    try:
        task = asyncio.current_task()
    except RuntimeError:
        return
    if task is not None and task.cancelling() > 0:
        raise asyncio.CancelledError()


class EventMessage:
    """One stream message: its entry id, timestamp, data mapping and the two ids."""

    __slots__ = ("message_id", "timestamp", "data", "correlation_id", "unique_id")

    def __init__(self, message_id, timestamp=0.0, data=None, correlation_id=None, unique_id=None):
        self.message_id = message_id
        self.timestamp = timestamp
        self.data = {} if data is None else data
        self.correlation_id = correlation_id
        self.unique_id = unique_id

    def __repr__(self):
        return (f"EventMessage(message_id={self.message_id!r}, correlation_id={self.correlation_id!r}, "
                f"unique_id={self.unique_id!r}, data={self.data!r})")


def _text(value):
    return value.decode("utf-8") if isinstance(value, (bytes, bytearray)) else value


def decode_entry(msg_id, fields):
    """Builds the EventMessage of one stream entry (field names are byte strings)."""
    data = _text(fields.get(b"data", b"{}"))
    timestamp = _text(fields.get(b"timestamp", b"0"))
    correlation_id = _text(fields.get(b"correlation_id", b"")) or None
    unique_id = _text(fields.get(b"unique_id", b"")) or None
    return EventMessage(
        message_id=_text(msg_id),
        timestamp=float(timestamp),
        data=json.loads(data),
        correlation_id=correlation_id,
        unique_id=unique_id,
    )


def encode_entry(message, correlation_id=None, unique_id=None):
    """The stream entry fields of a message mapping."""
    fields = {
        "data": json.dumps(message, cls=JsonEncoder),
        "timestamp": repr(time.time()),
    }
    if correlation_id:
        fields["correlation_id"] = str(correlation_id)
    if unique_id:
        fields["unique_id"] = str(unique_id)
    return fields


class EventBase:
    """Reads an input stream in a consumer group, hands each message to
    `process_message` and publishes the mappings it returns on the output stream."""

    # Messages handled at the same time by the read loop.
    MAX_CONCURRENT_MESSAGES = 256
    # Entries asked for per group read, and how long one read blocks (ms).
    READ_COUNT = 64
    READ_BLOCK_MS = 100
    # Connections the client opens at most.
    MAX_CONNECTIONS = 64
    # Seconds the handlers in flight get to finish once the loop ends, before
    # they are cancelled; replies still being made by tasks of the processor
    # (see reply_later) get what is left of them, and are never cancelled.
    STOP_GRACE_PERIOD = 5.0

    def __init__(
        self,
        redis_url=DEFAULT_REDIS_URL,
        input_topic="orvia.input",
        output_topic="orvia.output",
        consumer_group="orvia-consumer-group",
        consumer_name=None,
        processor_idle_timeout=None,
    ):
        self.redis_url = redis_url
        self.input_topic = input_topic
        self.output_topic = output_topic
        self.consumer_group = consumer_group
        self.consumer_name = consumer_name or f"{consumer_group}-{uuid.uuid4().hex[:12]}"
        self.processor_idle_timeout = processor_idle_timeout
        self.redis_client = None
        self._is_running = False
        self._stop_requested = False  # a stop() the read loop has not yet ended on
        self._last_activity = time.monotonic()
        self._cleanup_thread = None
        self._tasks = set()
        self._queues = {}  # queue key -> messages waiting behind the one in hand
        self._in_hand = {}  # message id -> whether a task of the processor replies to it later
        self._later_replies = {}  # task replying later -> the message id it replies to
        self._replied = []  # message ids whose later reply has been sent, to acknowledge

    async def init(self):
        """Prepares the processor; subclasses do their own set-up."""

    def _new_client(self, client_name):
        # A blocking pool: handlers wait for a free connection instead of
        # failing when more messages are in flight than connections.
        pool = aioredis.BlockingConnectionPool.from_url(
            self.redis_url, max_connections=self.MAX_CONNECTIONS, timeout=None, client_name=client_name)
        return aioredis.Redis.from_pool(pool)

    async def connect(self):
        """Connects; every connection is named after the consumer, so that the
        server's client list shows which consumers of a group are alive."""
        if self.redis_client is None:
            client = self._new_client(self.consumer_name)
            try:
                await client.ping()
            except aioredis.ResponseError as exc:
                # A name the server does not take, or a user not allowed to
                # name its connections: unnamed ones then.
                await client.aclose()
                logger.warning("Could not name the connections after consumer %s: %s", self.consumer_name, exc)
                client = self._new_client(None)
                await client.ping()
            self.redis_client = client

    async def disconnect(self):
        self._is_running = False
        client, self.redis_client = self.redis_client, None
        if client is not None:
            await client.aclose()

    def stop(self):
        """Asks the read loop to end after the read in progress; handlers still
        running then get `STOP_GRACE_PERIOD` seconds before they are cancelled.
        A stop asked while `start()` is still connecting (or before its task
        first ran) ends that start before its loop begins."""
        self._stop_requested = True
        self._is_running = False

    async def process_message(self, message):
        raise NotImplementedError

    def reply_later(self, message, task):
        """Leaves the reply to `message` to `task`, which publishes it itself.

        Called by `process_message` while it handles `message`: its entry is
        then not acknowledged when `process_message` returns, but once `task`
        has ended without an error, its reply sent.  The stop waits for such
        tasks within its grace period and never cancels them; an entry whose
        task fails, is cancelled or has not ended when the loop stops stays
        pending for a later consumer.  A failure of the task is for its maker
        to report.  A message that is no entry in hand (one handed to
        `process_message` directly) is left alone.
        """
        message_id = message.message_id
        if message_id not in self._in_hand:
            return
        self._in_hand[message_id] = True
        self._later_replies[task] = message_id
        task.add_done_callback(self._later_reply_done)

    def _later_reply_done(self, task):
        message_id = self._later_replies.pop(task, None)
        if message_id is not None and not task.cancelled() and task.exception() is None:
            self._replied.append(message_id)

    async def _acknowledge_replied(self):
        """Acknowledges the entries whose later replies have been sent."""
        message_ids, self._replied = self._replied, []
        try:
            if self.redis_client is not None:
                await self.redis_client.xack(self.input_topic, self.consumer_group, *message_ids)
        except Exception:
            logger.exception("Error acknowledging messages %s", ", ".join(map(str, message_ids)))

    async def publish_message(self, message, correlation_id=None, unique_id=None):
        if self.redis_client is None:
            raise RuntimeError("Not connected to Redis")
        return await self.redis_client.xadd(
            self.output_topic, encode_entry(message, correlation_id, unique_id))

    async def _create_group(self, topic, start_id="0"):
        try:
            await self.redis_client.xgroup_create(topic, self.consumer_group, id=start_id, mkstream=True)
        except aioredis.ResponseError as exc:
            if "BUSYGROUP" not in str(exc):
                raise

    async def _recreate_group(self):
        try:
            await self._create_group(self.input_topic, "0")
            logger.warning("Consumer group %s on %s was gone; created it again", self.consumer_group,
                           self.input_topic)
        except Exception as exc:
            logger.error("Could not create consumer group %s again: %s", self.consumer_group, exc)
            await asyncio.sleep(0.1)

    def _start_cleanup_thread(self):
        """Starts the idle watcher: with an idle time-out set, the loop stops
        after that many seconds without a message."""
        if not self.processor_idle_timeout or self._cleanup_thread is not None:
            return None

        def watch():
            while self._is_running:
                time.sleep(min(1.0, float(self.processor_idle_timeout)))
                if time.monotonic() - self._last_activity > float(self.processor_idle_timeout):
                    logger.info("Processor idle for %ss, stopping", self.processor_idle_timeout)
                    self._is_running = False

        self._cleanup_thread = threading.Thread(target=watch, name="event-base-idle", daemon=True)
        self._cleanup_thread.start()
        return self._cleanup_thread

    def _queue_key(self, message):
        """The key of the queue this message joins, or None to handle it at once.

        Messages of one key are handled one after another, in stream order,
        and wait for their turn without holding a slot. Messages of one unique
        id share a queue; a processor that handles further messages one at a
        time under a key of its own (say, those without a unique id) names
        that key here, so that they wait in the queue rather than in slots.
        """
        return message.unique_id

    async def _handle_entry(self, stream, msg_id, message, gate):
        """Handles one message while holding a slot; acknowledges it once
        handled, unless a task of the processor replies to it later."""
        async with gate:
            self._in_hand[message.message_id] = False
            try:
                reply = await self.process_message(message)
                if reply is not None:
                    unique_id = message.unique_id
                    if unique_id is None and isinstance(reply, dict):
                        unique_id = reply.get("sim_id")
                    await self.publish_message(
                        reply, correlation_id=message.correlation_id, unique_id=unique_id)
            except Exception:
                logger.exception("Error processing message %s", _text(msg_id))
            finally:
                replied_later = self._in_hand.pop(message.message_id, False)
        # A handling cut short by cancellation is not acknowledged: the entry
        # stays pending in the group.
        if not replied_later:
            await self._acknowledge(stream, msg_id)

    async def _acknowledge(self, stream, msg_id):
        try:
            if self.redis_client is not None:
                await self.redis_client.xack(stream, self.consumer_group, msg_id)
        except Exception:
            logger.exception("Error acknowledging message %s", _text(msg_id))

    async def _drain(self, stream, key, queue, gate):
        """Handles the queued messages of one key one after another."""
        try:
            while queue:
                msg_id, message = queue.popleft()
                await self._handle_entry(stream, msg_id, message, gate)
                raise_if_cancelling()
        finally:
            if self._queues.get(key) is queue:
                del self._queues[key]

    def _track(self, coro):
        task = asyncio.create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return task

    def _dispatch(self, stream, msg_id, fields, gate):
        """Messages with a queue key join that key's queue, drained by one task
        (so they run in stream order and wait without a slot); others run at once."""
        try:
            message = decode_entry(msg_id, fields)
        except Exception:
            logger.exception("Error processing message %s", _text(msg_id))
            self._track(self._acknowledge(stream, msg_id))
            return
        try:
            key = self._queue_key(message)
            hash(key)
        except Exception:
            logger.exception("Error choosing the queue of message %s; handling it at once", _text(msg_id))
            key = None
        if key is None:
            self._track(self._handle_entry(stream, msg_id, message, gate))
            return
        queue = self._queues.get(key)
        if queue is not None:
            queue.append((msg_id, message))
            return
        queue = self._queues[key] = collections.deque([(msg_id, message)])
        self._track(self._drain(stream, key, queue, gate))

    async def _wait_for_free_slot(self, gate):
        """Waits while every slot is busy handling a message, or until the loop
        is asked to stop."""
        while gate.locked() and self._is_running:
            try:
                await asyncio.wait_for(gate.acquire(), self.READ_BLOCK_MS / 1000)
            except asyncio.TimeoutError:
                raise_if_cancelling()
                continue
            gate.release()
            raise_if_cancelling()

    async def _finish_tasks(self):
        """Lets the handlers in flight finish for a grace period, then cancels
        them; the tasks replying later get what is left of that period and are
        never cancelled.  Then acknowledges the entries answered meanwhile."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.STOP_GRACE_PERIOD
        if self._tasks:
            try:
                await asyncio.wait(list(self._tasks), timeout=self.STOP_GRACE_PERIOD)
            finally:
                pending = list(self._tasks)
                for task in pending:
                    task.cancel()
                if pending:
                    _, still = await asyncio.wait(pending, timeout=self.STOP_GRACE_PERIOD)
                    if still:
                        logger.warning("%d message handler(s) ignored cancellation", len(still))
        if self._later_replies:
            await asyncio.wait(list(self._later_replies), timeout=max(0.0, deadline - loop.time()))
        if self._replied:
            await self._acknowledge_replied()

    async def start(self):
        """Runs the read loop until `stop()`, an idle time-out or cancellation.
        Messages are handled concurrently (those of one queue key, by default
        one unique id, one after another in stream order); entries are
        acknowledged once handled, or once their later reply is sent."""
        try:
            await self.connect()
            raise_if_cancelling()
            await self._create_group(self.input_topic, "0")
            raise_if_cancelling()
        except BaseException:
            self._stop_requested = False
            raise
        if self._stop_requested:
            self._stop_requested = False
            return
        self._is_running = True
        self._last_activity = time.monotonic()
        self._start_cleanup_thread()
        gate = asyncio.Semaphore(self.MAX_CONCURRENT_MESSAGES)
        try:
            while self._is_running:
                if self._replied:
                    await self._acknowledge_replied()
                    raise_if_cancelling()
                await self._wait_for_free_slot(gate)
                if not self._is_running:
                    break
                try:
                    reply = await self.redis_client.xreadgroup(
                        self.consumer_group, self.consumer_name, {self.input_topic: ">"},
                        count=self.READ_COUNT, block=self.READ_BLOCK_MS)
                except Exception as exc:
                    logger.error("Error reading messages: %s", exc)
                    if isinstance(exc, aioredis.ResponseError) and str(exc).startswith("NOGROUP"):
                        # The server lost the group (restarted without its data): make it again.
                        await self._recreate_group()
                    else:
                        await asyncio.sleep(0.1)
                    reply = None
                raise_if_cancelling()
                for stream, entries in reply or ():
                    for msg_id, fields in entries:
                        self._last_activity = time.monotonic()
                        self._dispatch(stream, msg_id, fields, gate)
        finally:
            self._is_running = False
            try:
                await self._finish_tasks()
            finally:
                self._stop_requested = False
