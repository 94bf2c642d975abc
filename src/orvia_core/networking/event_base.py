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


# Publishes a reply and acknowledges its entry in one step, only while the
# entry is still pending as this consumer's, so that a reply tried again after
# an outcome it never heard is not sent twice.  Gives 1 once done, 0 when the
# entry is not pending (its reply went out already, or its group was made
# again without it), -1 when another consumer holds it now.  An error names
# the key it concerns.  KEYS: the input and output streams; ARGV: the group,
# the consumer, the entry id, then the reply's fields.
_REPLY_SCRIPT = """
local function failed(result, key)
    if type(result) == 'table' and result.err then
        return redis.error_reply(result.err .. " (key '" .. key .. "')")
    end
end
local pending = redis.pcall('XPENDING', KEYS[1], ARGV[1], ARGV[3], ARGV[3], 1)
local err = failed(pending, KEYS[1])
if err then return err end
if pending[1] == nil then return 0 end
if pending[1][2] ~= ARGV[2] then return -1 end
err = failed(redis.pcall('XADD', KEYS[2], '*', unpack(ARGV, 4)), KEYS[2])
if err then return err end
redis.call('XACK', KEYS[1], ARGV[1], ARGV[3])
return 1
"""

# Failures that say the server cannot be reached (its text aside).
_UNREACHABLE_ERRORS = (aioredis.ConnectionError, aioredis.TimeoutError, OSError)
_UNREACHABLE = object()


def _entry_order(entry_id):
    """The place of a stream entry id ("ms-seq", text or bytes) in its stream."""
    ms, _, seq = _text(entry_id).partition("-")
    return int(ms), int(seq or 0)


def _lost_group(exc):
    """The group is gone: made away with, or with its stream (which also ends a read blocked on it)."""
    if not isinstance(exc, aioredis.ResponseError):
        return False
    text = str(exc)
    return text.startswith("NOGROUP") or (text.startswith("UNBLOCKED") and "no longer exists" in text)


def _naming(exc, key):
    """A server's refusal with the key it concerns named."""
    if isinstance(exc, aioredis.ResponseError) and repr(key) not in str(exc):
        return type(exc)(f"{exc} (key {key!r})")
    return exc


class _Trouble:
    """One kind of operation that fails for a while: says so once per kind
    of failure (a server that cannot be reached is one, whatever the error's
    text), and once when the operation works again."""

    __slots__ = ("failure", "failing", "unreachable", "working")

    def __init__(self, failing, working, unreachable=None):
        self.failure = None
        self.failing, self.working, self.unreachable = failing, working, unreachable

    def failed(self, exc, *args):
        failure = _UNREACHABLE if isinstance(exc, _UNREACHABLE_ERRORS) else str(exc)
        if failure is _UNREACHABLE and self.unreachable:
            line, args = self.unreachable, ()
        else:
            line = self.failing
        if failure == self.failure:
            logger.debug(line, *args, exc)
            return
        self.failure = failure
        logger.error(line, *args, exc)

    def worked(self, *args):
        failure, self.failure = self.failure, None
        if failure is _UNREACHABLE and self.unreachable:
            logger.info("Redis server reachable again")
        elif failure is not None:
            logger.info(self.working, *args)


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
    # Seconds between tries of a read, reply or acknowledgement that failed:
    # doubling from the first to the last.
    RETRY_FIRST_DELAY = 0.1
    RETRY_MAX_DELAY = 2.0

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
        # Entry ids read and not yet done with: queued, handled, their reply on its way.
        self._held = set()
        # Entry ids answered (or handled without a reply) whose acknowledgement is still to be sent.
        self._replied = {}
        # This consumer's pending entries are to be read again (after a failed read, reply or
        # acknowledgement), and the ids done with while that runs.
        self._answer_pending = False
        self._done_while_answering = None
        # The newest entry id read in the group (as its order, and as given): a group made again starts after it.
        self._newest_read = None
        self._newest_read_id = None
        # Counts the times this consumer found its group lost.
        self._group_losses = 0
        self._reply_script = None
        self._read_trouble = _Trouble("Error reading messages from %s, trying again: %s",
                                      "Reading messages from %s again",
                                      "Redis server unreachable, trying again: %s")
        self._send_trouble = _Trouble("Could not send replies to %s, trying again: %s", "Replies to %s are sent again")
        self._ack_trouble = _Trouble("Could not acknowledge entries of %s, trying again: %s",
                                     "Entries of %s are acknowledged again")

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
        if message_id is None:
            return
        if not task.cancelled() and task.exception() is None:
            self._replied[message_id] = None
        self._done_with(message_id)

    def _done_with(self, entry_id):
        """The entry is no longer held: acknowledged, left to another consumer, or left pending."""
        self._held.discard(entry_id)
        if self._done_while_answering is not None:
            self._done_while_answering.add(entry_id)

    async def _send_acknowledgements(self, entry_ids):
        """Acknowledges entries handled; false when that failed (they are to be tried again)."""
        try:
            if self.redis_client is None:
                raise aioredis.ConnectionError("Not connected to Redis")
            await self.redis_client.xack(self.input_topic, self.consumer_group, *entry_ids)
        except Exception as exc:
            if not _lost_group(exc):
                self._answer_pending = True
                self._ack_trouble.failed(_naming(exc, self.input_topic), self.input_topic)
                return False
            # The group went with their pending entries: nothing is left to acknowledge.
        self._ack_trouble.worked(self.input_topic)
        return True

    async def _acknowledge_replied(self):
        """Acknowledges the entries answered whose acknowledgement is still to be sent."""
        entry_ids = list(self._replied)
        if await self._send_acknowledgements(entry_ids):
            for entry_id in entry_ids:
                self._replied.pop(entry_id, None)

    async def _acknowledge(self, entry_id):
        """Acknowledges one entry handled; one it cannot acknowledge now waits for the next try."""
        try:
            if not await self._send_acknowledgements((entry_id,)):
                self._replied[entry_id] = None
        finally:
            self._done_with(entry_id)

    async def publish_message(self, message, correlation_id=None, unique_id=None):
        if self.redis_client is None:
            raise RuntimeError("Not connected to Redis")
        try:
            return await self.redis_client.xadd(self.output_topic, encode_entry(message, correlation_id, unique_id))
        except aioredis.ResponseError as exc:
            raise _naming(exc, self.output_topic) from exc

    async def _reply_once(self, entry_id, fields, sent_before):
        """One try at publishing the reply to an entry together with its
        acknowledgement.  `sent_before`: an earlier try of this reply may have
        gone through (its outcome was never heard) and the group was not lost
        since; the entry no longer pending then means that it did."""
        client = self.redis_client
        if client is None:
            raise aioredis.ConnectionError("Not connected to Redis")
        script = self._reply_script
        if script is None:
            script = self._reply_script = client.register_script(_REPLY_SCRIPT)
        args = [self.consumer_group, self.consumer_name, entry_id]
        for name, value in fields.items():
            args += (name, value)
        try:
            done = await script(keys=[self.input_topic, self.output_topic], args=args, client=client)
        except aioredis.ResponseError as exc:
            if not _lost_group(exc):
                raise
            done, sent_before = 0, False
        if done == 0 and not sent_before:
            # The group was lost with the entry pending in it: nobody else
            # will answer it, and there is nothing left to acknowledge.
            await client.xadd(self.output_topic, fields)
        elif done < 0:
            logger.warning("Entry %s of %s is held by another consumer now; its reply is left to it",
                           entry_id, self.input_topic)

    async def _send_reply(self, entry_id, fields):
        """Publishes the reply to an entry and acknowledges the entry with it,
        trying again (waiting longer each time) until that is done."""
        delay = 0.0
        unsure_since = None  # the group losses counted at a try whose outcome was never heard
        while True:
            losses = self._group_losses
            try:
                await self._reply_once(entry_id, fields, unsure_since == losses)
            except (aioredis.RedisError, OSError) as exc:
                raise_if_cancelling()
                if isinstance(exc, _UNREACHABLE_ERRORS):
                    unsure_since = losses
                self._answer_pending = True
                self._send_trouble.failed(exc, self.output_topic)
                delay = min(self.RETRY_MAX_DELAY, max(self.RETRY_FIRST_DELAY, 2 * delay))
                await asyncio.sleep(delay)
                continue
            self._send_trouble.worked(self.output_topic)
            return

    async def _create_group(self, topic, start_id="0"):
        """Creates the group at `start_id`; false when it exists already."""
        try:
            await self.redis_client.xgroup_create(topic, self.consumer_group, id=start_id, mkstream=True)
        except aioredis.ResponseError as exc:
            if "BUSYGROUP" not in str(exc):
                raise _naming(exc, topic) from exc
            return False
        return True

    def _note_read(self, entry_id):
        order = _entry_order(entry_id)
        if order > (0, 0) and (self._newest_read is None or order > self._newest_read):
            self._newest_read, self._newest_read_id = order, _text(entry_id)

    async def _note_group_position(self):
        """Takes the newest entry the group had handed out when this consumer
        joined it as read: a group made again never starts before it."""
        try:
            groups = await self.redis_client.xinfo_groups(self.input_topic)
        except Exception as exc:
            logger.debug("Could not read the position of consumer group %s: %s", self.consumer_group, exc)
            return
        for group in groups:
            if _text(group.get("name")) == self.consumer_group:
                self._note_read(group.get("last-delivered-id") or "0-0")

    async def _recreate_group(self):
        """Makes the lost group again just after the newest entry this
        consumer has read, so that nothing read before is handed out again.
        A stream made anew since (its newest entry older than that one) holds
        only entries nobody has read: its group starts at its beginning."""
        try:
            start_id = "0"
            if self._newest_read is not None:
                start_id = self._newest_read_id
                try:
                    info = await self.redis_client.xinfo_stream(self.input_topic)
                    if _entry_order(info["last-generated-id"]) < self._newest_read:
                        start_id = "0"
                except aioredis.ResponseError as exc:
                    if "no such key" not in str(exc):
                        raise _naming(exc, self.input_topic) from exc
                    start_id = "0"
            # Made again here or by another consumer, the group holds none of the entries in hand.
            self._group_losses += 1
            if await self._create_group(self.input_topic, start_id):
                logger.warning("Consumer group %s on %s was gone; created it again after entry %s",
                               self.consumer_group, self.input_topic, start_id)
            if start_id == "0":
                # A new stream: what was read of the old one places nothing in it.
                self._newest_read = self._newest_read_id = None
            return True
        except Exception as exc:
            logger.error("Could not create consumer group %s again: %s", self.consumer_group, exc)
            return False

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

    async def _handle_entry(self, message, gate):
        """Handles one message while holding a slot, then publishes its reply
        and acknowledges it together (an entry without a reply is just
        acknowledged), unless a task of the processor replies to it later."""
        entry_id = message.message_id
        replied_later = False
        try:
            async with gate:
                self._in_hand[entry_id] = False
                fields = None
                try:
                    reply = await self.process_message(message)
                    if reply is not None:
                        unique_id = message.unique_id
                        if unique_id is None and isinstance(reply, dict):
                            unique_id = reply.get("sim_id")
                        if self._in_hand.get(entry_id):
                            # Its entry waits for the later reply.
                            await self.publish_message(
                                reply, correlation_id=message.correlation_id, unique_id=unique_id)
                        else:
                            fields = encode_entry(reply, message.correlation_id, unique_id)
                except Exception:
                    logger.exception("Error processing message %s", entry_id)
                finally:
                    replied_later = self._in_hand.pop(entry_id, False)
                if fields is not None:
                    try:
                        await self._send_reply(entry_id, fields)
                    except Exception:
                        # Not the server's refusal: the entry stays pending.
                        logger.exception("Error sending the reply to message %s", entry_id)
                    return
            # A handling cut short by cancellation is not acknowledged: the
            # entry stays pending in the group.
            if not replied_later:
                await self._acknowledge(entry_id)
        finally:
            if not replied_later:
                self._done_with(entry_id)

    async def _drain(self, key, queue, gate):
        """Handles the queued messages of one key one after another."""
        try:
            while queue:
                await self._handle_entry(queue.popleft(), gate)
                raise_if_cancelling()
        finally:
            if self._queues.get(key) is queue:
                del self._queues[key]
            # Messages of the queue never handled (a cancelled drain) are held no more.
            for message in queue:
                self._done_with(message.message_id)

    def _track(self, coro):
        task = asyncio.create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return task

    def _dispatch(self, msg_id, fields, gate):
        """Messages with a queue key join that key's queue, drained by one task
        (so they run in stream order and wait without a slot); others run at once."""
        entry_id = _text(msg_id)
        self._held.add(entry_id)
        try:
            message = decode_entry(msg_id, fields)
        except Exception:
            logger.exception("Error processing message %s", entry_id)
            self._track(self._acknowledge(entry_id))
            return
        try:
            key = self._queue_key(message)
            hash(key)
        except Exception:
            logger.exception("Error choosing the queue of message %s; handling it at once", entry_id)
            key = None
        if key is None:
            self._track(self._handle_entry(message, gate))
            return
        queue = self._queues.get(key)
        if queue is not None:
            queue.append(message)
            return
        queue = self._queues[key] = collections.deque([message])
        self._track(self._drain(key, queue, gate))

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

    async def _answer_own_pending(self, gate):
        """Reads this consumer's own pending entries again (a read whose
        answer was lost, a reply or acknowledgement that failed left them) and
        handles those it neither holds nor has answered."""
        self._done_while_answering = set()
        try:
            after = "0"
            while self._is_running:
                reply = await self.redis_client.xreadgroup(
                    self.consumer_group, self.consumer_name, {self.input_topic: after}, count=self.READ_COUNT)
                raise_if_cancelling()
                entries = reply[0][1] if reply else None
                if not entries:
                    break
                done = self._done_while_answering
                for msg_id, fields in entries:
                    entry_id = _text(msg_id)
                    if entry_id in self._held or entry_id in self._replied or entry_id in done:
                        continue
                    self._last_activity = time.monotonic()
                    self._dispatch(msg_id, fields, gate)
                after = entries[-1][0]
                await self._wait_for_free_slot(gate)
            self._answer_pending = False
        finally:
            self._done_while_answering = None

    async def _read_failed(self, exc, delay):
        """After a failed read: a lost group is made again at once; otherwise
        the loop waits (longer each time, up to `RETRY_MAX_DELAY`) before it
        tries again.  Either way it then reads its own pending entries again.
        Gives the wait."""
        self._answer_pending = True
        if _lost_group(exc):
            if await self._recreate_group():
                return 0.0
        else:
            self._read_trouble.failed(exc, self.input_topic)
        delay = min(self.RETRY_MAX_DELAY, max(self.RETRY_FIRST_DELAY, 2 * delay))
        await asyncio.sleep(delay)
        return delay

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
        one unique id, one after another in stream order); an entry is
        acknowledged once handled, with its reply, or once its later reply is
        sent.  After a failed read, reply or acknowledgement the loop reads its
        own pending entries again and answers those it has not answered."""
        try:
            await self.connect()
            raise_if_cancelling()
            await self._create_group(self.input_topic, "0")
            raise_if_cancelling()
            await self._note_group_position()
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
        delay = 0.0
        try:
            while self._is_running:
                if self._replied:
                    await self._acknowledge_replied()
                    raise_if_cancelling()
                await self._wait_for_free_slot(gate)
                if not self._is_running:
                    break
                reply = None
                try:
                    # Its own pending entries first when due, then new ones in the
                    # same turn: failures that go on (of acknowledgements, say)
                    # never keep the loop from new entries.
                    if self._answer_pending:
                        await self._answer_own_pending(gate)
                    if self._is_running:
                        reply = await self.redis_client.xreadgroup(
                            self.consumer_group, self.consumer_name, {self.input_topic: ">"},
                            count=self.READ_COUNT, block=self.READ_BLOCK_MS)
                except Exception as exc:
                    raise_if_cancelling()
                    delay = await self._read_failed(exc, delay)
                    raise_if_cancelling()
                    continue
                raise_if_cancelling()
                delay = 0.0
                self._read_trouble.worked(self.input_topic)
                for _, entries in reply or ():
                    self._last_activity = time.monotonic()
                    for msg_id, fields in entries:
                        self._dispatch(msg_id, fields, gate)
                    if entries:
                        self._note_read(entries[-1][0])
        finally:
            self._is_running = False
            try:
                await self._finish_tasks()
            finally:
                self._stop_requested = False
