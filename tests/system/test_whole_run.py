"""The demo's pipeline end to end: a server restart under running nodes, and a historian killed mid-run."""
import asyncio
import json
import os
import signal
import subprocess
import sys

import pyarrow.parquet as pq
import pytest
import redis.asyncio as aioredis

from orvia_core._testing import pipeline as pl
from orvia_core._testing.redis_server import RedisServer
from orvia_core.networking.remote_agent.v2.stepgate import Stepgate
from orvia_core.networking.remote_historian.v2.rowkeeper import Rowkeeper

HERE = os.path.dirname(os.path.abspath(__file__))


async def wait_until(predicate, timeout, what):
    deadline = asyncio.get_running_loop().time() + timeout
    while not await predicate():
        if asyncio.get_running_loop().time() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        await asyncio.sleep(0.05)


async def run_node(url):
    node = Stepgate(pl.make_context("reach"), pl.LinearPolicy, redis_url=url, context_factory=pl.context_factory)
    await node.init()
    return node, asyncio.create_task(node.start())


async def stop_node(node, task):
    node.stop()
    await asyncio.wait({task}, timeout=10)
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)
    await node.disconnect()


@pytest.mark.timeout(120)
async def test_nodes_go_on_after_the_server_restarts_without_its_data(tmp_path):
    with RedisServer() as server:
        client = aioredis.Redis.from_url(server.url)
        node, node_task = await run_node(server.url)
        keeper = Rowkeeper(redis_url=server.url, output_path=str(tmp_path / "out"), skill_name="reach")
        await keeper.init()
        keeper_task = asyncio.create_task(keeper.start())
        router = pl.ReplyRouter(client).start()
        try:
            await pl.announce_skill(router, client, "reach", 1)
            await pl.run_simulator(router, "sim-1", episodes=1, steps=5, run_id="r", skill_name="reach")
            await router.stop()

            server.restart()
            # The peers connect again; the trainer pushes the schema again to the node, which serves the
            # same agent.
            await client.aclose()
            client = aioredis.Redis.from_url(server.url)
            router = pl.ReplyRouter(client).start()
            await asyncio.wait_for(pl.announce_skill(router, client, "reach", 1), 30)
            await pl.run_simulator(router, "sim-1", episodes=1, steps=5, run_id="r", skill_name="reach",
                                   first_episode=1)

            async def all_read():
                groups = await client.xinfo_groups(pl.EPISODES)
                return bool(groups) and groups[0]["lag"] == 0 and groups[0]["entries-read"] >= 6
            await wait_until(all_read, 30, "the historian to read what was sent after the restart")
            assert not node_task.done() and not keeper_task.done()
            await asyncio.wait_for(keeper.disconnect(), 60)
            table = pq.read_table(keeper._output_file)
            # Rows written after the restart: the second episode's five steps.
            assert sorted(table.column("episode_id").to_pylist()).count("sim-1-ep1") == 5
        finally:
            await router.stop()
            await stop_node(node, node_task)
            keeper_task.cancel()
            await asyncio.gather(keeper_task, return_exceptions=True)
            await client.aclose()


def start_historian(url, out, grace_s=2.0):
    """A historian in a child process, and its consumer name."""
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "historian_child.py"), url, out, str(grace_s)],
                            stdout=subprocess.PIPE, text=True)
    ready, name = proc.stdout.readline().split()
    assert ready == "ready"
    return proc, name


async def reads_alone(client, name):
    """True once `name` reads the group's streams (holds its reader role: a killed reader's passes on once
    its heartbeat lapses) and no other consumer holds entries of either stream."""
    reader = await client.get("orvia-historian-group:reader")
    return reader is not None and json.loads(reader)["consumer"] == name and await only_held_by(client, name)


async def only_held_by(client, name):
    """True once no consumer but `name` holds entries of either stream (a killed one's are taken over
    once its heartbeat lapses)."""
    for stream in (pl.EPISODES, pl.TRAINING_RESULTS):
        for consumer in await client.xinfo_consumers(stream, "orvia-historian-group"):
            if consumer["name"].decode() != name and consumer["pending"]:
                return False
    return True


@pytest.mark.timeout(180)
async def test_historian_killed_mid_run_loses_no_step(tmp_path):
    out = str(tmp_path / "out")
    with RedisServer() as server:
        client = aioredis.Redis.from_url(server.url)
        node, node_task = await run_node(server.url)
        router = pl.ReplyRouter(client).start()
        historian, _ = start_historian(server.url, out)
        total = 0
        try:
            await pl.announce_skill(router, client, "reach", 3)
            for cycle in range(3):
                await pl.publish_model(router, str(tmp_path / "models"), "reach", cycle, 0.5 + 0.1 * cycle)
                runs = await asyncio.gather(*(pl.run_simulator(router, f"sim-{s}", episodes=2, steps=20, run_id="r",
                                                               skill_name="reach", first_episode=cycle * 2)
                                              for s in (1, 2)))
                total += 2 * 2 * 20
                if cycle == 1:
                    # Killed while the cycle's steps are buffered (and maybe while it writes them).
                    await pl.publish_training_result(client, cycle, [r for run in runs for r in run], 80)
                    await asyncio.sleep(0.05)
                    historian.send_signal(signal.SIGKILL)
                    historian.wait(10)
                    historian, name = start_historian(server.url, out)
                else:
                    await pl.publish_training_result(client, cycle, [r for run in runs for r in run], 80)
            await wait_until(lambda: reads_alone(client, name), 60,
                             "the new historian to read, the killed one's entries taken over")
            historian.send_signal(signal.SIGTERM)
            assert historian.wait(60) == 0
        finally:
            if historian.poll() is None:
                historian.kill()
            await router.stop()
            await stop_node(node, node_task)
            await client.aclose()

    finals = [f for f in os.listdir(out) if f.endswith(".parquet") and not f.startswith(".")]
    step_files = [f for f in finals if "cycle" not in f]
    assert step_files, os.listdir(out)
    keys = set()
    for f in step_files:
        table = pq.read_table(os.path.join(out, f))
        keys.update(zip(table.column("episode_id").to_pylist(), table.column("step_number").to_pylist()))
    assert len(keys) == total
