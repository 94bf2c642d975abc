"""Running nodes fed malformed stream entries among well-formed ones: no loop
stops, every well-formed message is handled, memory stays flat."""
import asyncio
import gc
import json
import logging

import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytest
import redis

import stepgate_standins as si
from hostile_input import entries
from orvia_core.networking.remote_agent.v2.stepgate import Stepgate
from orvia_core.networking.remote_historian.v2.rowkeeper import Rowkeeper

AGENT_IN, AGENT_OUT = "orvia.agent.input", "orvia.agent.output"
EPISODES = "orvia.episodes"


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4


async def wait_until(predicate, timeout, what):
    deadline = asyncio.get_running_loop().time() + timeout
    while not predicate():
        if asyncio.get_running_loop().time() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        await asyncio.sleep(0.05)


def send_mixed(client, stream, bad, good, every=10):
    """Sends the malformed entries with one well-formed entry after each `every`; gives the keys of
    the well-formed ones and the entry ids of the malformed ones."""
    pipe = client.pipeline(transaction=False)
    sent_good, kinds, bad_ids = [], [], []

    def flush():
        for kind, entry_id in zip(kinds, pipe.execute()):
            if kind == "bad":
                bad_ids.append(entry_id.decode())
        kinds.clear()

    for i, fields in enumerate(bad):
        pipe.xadd(stream, fields)
        kinds.append("bad")
        if i % every == every - 1 and good:
            fields, key = good.pop()
            pipe.xadd(stream, fields)
            kinds.append("good")
            sent_good.append(key)
        if i % 500 == 499:
            flush()
    flush()
    return sent_good, bad_ids


def _text(value):
    return value.decode() if isinstance(value, bytes) else value


def step_entry(i):
    data = si.step_data(step=i)
    data["result"]["sim_sensors"] = {"x": [0.1, 0.2, 0.3]}
    return {"data": json.dumps(data), "correlation_id": f"good-{i}", "unique_id": "sim-good"}, f"good-{i}"


async def stop_loop(node, task):
    node.stop()
    try:
        await asyncio.wait_for(asyncio.shield(task), 10)
    except asyncio.TimeoutError:
        task.cancel()
        await asyncio.wait({task}, timeout=10)


@pytest.fixture
async def running_node(redis_url):
    """An agent node with its schema locked and the task of its stream loop; stopped after the test."""
    node = Stepgate(si.make_context(), si.component_class(), redis_url=redis_url)
    await node.init()
    node._lock_schema(si.locked_bundle())
    task = asyncio.create_task(node.start())
    yield node, task
    await stop_loop(node, task)
    await node.disconnect()


@pytest.mark.timeout(300)
async def test_agent_node_under_malformed_entries(redis_url, running_node, caplog):
    caplog.set_level(logging.DEBUG)
    client = redis.Redis.from_url(redis_url)
    node, task = running_node
    try:
        bad = entries(10_000)
        good = [step_entry(i) for i in range(1000)]
        sent_good, bad_ids = send_mixed(client, AGENT_IN, bad, list(reversed(good)))

        def good_replies():
            out = {}
            for _, fields in client.xrange(AGENT_OUT):
                corr = fields.get(b"correlation_id", b"").decode()
                if corr.startswith("good-"):
                    out[corr] = json.loads(fields[b"data"])
            return out

        await wait_until(lambda: len(good_replies()) >= len(sent_good), 120, "the well-formed steps' replies")
        assert not task.done(), "the stream loop stopped"
        replies = good_replies()
        assert set(replies) == set(sent_good)
        for reply in replies.values():
            # Answered with results, or with the error a malformed request latched.
            assert reply["type"] in ("step", "error")
        await wait_until(lambda: client.xpending(AGENT_IN, node.consumer_group)["pending"] == 0, 60,
                         "every entry acknowledged")
        # Every malformed entry was answered (by its correlation id) or logged by its entry id; kinds
        # that get no reply by design (a reset, a message without a type) are logged at debug level.
        answered = {fields.get(b"correlation_id", b"").decode() for _, fields in client.xrange(AGENT_OUT)}
        logged = "\n".join(r.getMessage() for r in caplog.records)
        silent = [(entry_id, fields) for entry_id, fields in zip(bad_ids, bad)
                  if _text(fields.get(b"correlation_id")) not in answered and entry_id not in logged]
        assert not silent, silent[:5]
    finally:
        client.close()


@pytest.mark.timeout(300)
async def test_historian_under_malformed_entries(redis_url, tmp_path, caplog):
    caplog.set_level(logging.ERROR)
    client = redis.Redis.from_url(redis_url)
    keeper = Rowkeeper(redis_url=redis_url, output_path=str(tmp_path / "out"))
    await keeper.init()
    task = asyncio.create_task(keeper.start())
    try:
        bad = entries(10_000, seed=99)

        def good_step(i):
            data = {"sim_data": {"result": {"sim_sensors": {"x": [0.1, 0.2]}}, "sim_id": "sim-1"},
                    "skill_data": {"result": {"action": [1.0], "teacher_reward": 1.0}, "episode_id": "ep-1"},
                    "step_number": i, "episode_id": "ep-good"}
            return {"data": json.dumps(data)}, i

        sent_good, bad_ids = send_mixed(client, EPISODES, bad, [good_step(i) for i in reversed(range(1000))])
        def all_read():
            groups = client.xinfo_groups(EPISODES)
            return task.done() or bool(groups and groups[0]["lag"] == 0)
        await wait_until(all_read, 120, "every entry read")
        assert not task.done(), "the stream loop stopped"
        # The ordered shutdown writes what is buffered and compacts the parts into the final file.
        await asyncio.wait_for(keeper.disconnect(), 60)
        table = pq.read_table(keeper._output_file)
        good = table.filter(pc.equal(table.column("episode_id"), "ep-good"))
        assert sorted(good.column("step_number").to_pylist()) == sorted(sent_good)
    finally:
        keeper._is_running = False
        task.cancel()
        await asyncio.wait({task}, timeout=10)
        client.close()


@pytest.mark.memory_flatness
@pytest.mark.timeout(300)
async def test_agent_node_memory_flat_under_malformed_entries(redis_url, running_node):
    client = redis.Redis.from_url(redis_url)
    node, task = running_node
    try:
        readings = []
        for round_ in range(4):
            before = client.xlen(AGENT_OUT)
            bad = entries(3000, seed=round_)
            good = [step_entry(round_ * 1000 + i) for i in range(300)]
            sent, _ = send_mixed(client, AGENT_IN, bad, list(reversed(good)))
            await wait_until(lambda: client.xlen(AGENT_OUT) - before >= len(sent) and
                             client.xpending(AGENT_IN, node.consumer_group)["pending"] == 0, 120, "a round")
            client.xtrim(AGENT_OUT, maxlen=0)
            client.xtrim(AGENT_IN, maxlen=0)
            gc.collect()
            readings.append(rss_kib())
        assert not task.done(), "the stream loop stopped"
        # The first rounds reach the allocator's high-water mark; later rounds stay there.
        assert readings[3] - readings[2] < 8 * 1024, readings
    finally:
        client.close()
