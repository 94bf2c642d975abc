"""End-to-end demo: starts its own redis-server on a free loopback port, runs
each module's main job against it, and stops the server afterwards."""
import asyncio
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import redis


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="orvia-demo-redis-")
        self.port = free_port()
        self.proc = subprocess.Popen(
            [shutil.which("redis-server"), "--port", str(self.port), "--bind", "127.0.0.1",
             "--save", "", "--appendonly", "no", "--dir", self.dir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.url = f"redis://127.0.0.1:{self.port}/0"
        client = redis.Redis.from_url(self.url)
        for _ in range(200):
            try:
                client.ping()
                break
            except redis.ConnectionError:
                time.sleep(0.05)
        else:
            raise RuntimeError("redis-server did not start")
        client.close()
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


def section(title):
    print(f"\n=== {title}")


def demo_images():
    from orvia_core.utils import images

    section("images: the platform's container images")
    tag = images.get_tag()
    for repo in images.IMAGES:
        print(f"  {repo}:{tag}")
    ref = "docker.io/library/redis:7.2"
    attrs = {"RepoDigests": ["redis@sha256:" + "ab" * 32]}
    print(f"  split_ref({ref!r}) = {images.split_ref(ref)}")
    print(f"  repo_digest(..., 'redis:7.2') = {images.repo_digest(attrs, 'redis:7.2')}")


def demo_orchestration(workdir):
    from orvia_core.config import AgentDirector
    from orvia_core.orchestration.agent.agent import Agent as PlainAgent
    from orvia_core.orchestration.agent.agent_orchestrator import AgentOrchestrator
    from orvia_core.orchestration.orchestration import Orchestration
    from orvia_core.orchestration.scenario.scenario import Scenario

    section("orchestration: compose, validate, order for training, save and load")
    scenarios = [Scenario({"id": "default"})]
    reach = PlainAgent("reach", type=AgentDirector.TEACHER, scenarios=scenarios)
    grasp = PlainAgent("grasp", type=AgentDirector.TEACHER, scenarios=scenarios)
    pick = AgentOrchestrator("pick", children=[reach, grasp], type=AgentDirector.ORCHESTRATOR,
                             scenarios=scenarios)
    orch = Orchestration()
    orch.add_orchestrator_agent(pick, children=[reach, grasp])
    orch.build_graph()
    orch._is_initialized = True  # the members here need no asynchronous set-up
    orch.agent_training_order = orch.get_training_order()
    print(f"  members: {orch.get_all_agents_names()}")
    print(f"  training order: {orch.agent_training_order}")
    print(f"  graph valid: {orch.validate_graph()}, top agent: {orch.get_top_agent().name}")
    path = os.path.join(workdir, "pick")
    orch.export(path)
    again = Orchestration.load(path)
    print(f"  exported to {path}.json and loaded back: same id {again.id == orch.id}, "
          f"members {again.get_all_agents_names()}")


async def demo_event_base(url):
    from orvia_core.networking.event_base import EventBase

    section("event streams: a processor answering over Redis")

    class Upper(EventBase):
        async def process_message(self, message):
            return {"type": "upper", "text": message.data.get("text", "").upper()}

    node = Upper(redis_url=url, input_topic="demo.in", output_topic="demo.out", consumer_group="demo")
    client = redis.Redis.from_url(url)
    client.xadd("demo.in", {"data": json.dumps({"text": "hello streams"}), "correlation_id": "c1"})
    loop = asyncio.create_task(node.start())
    while not client.xlen("demo.out"):
        await asyncio.sleep(0.01)
    node.stop()
    await loop
    await node.disconnect()
    (_, fields), = client.xrange("demo.out")
    print(f"  reply {json.loads(fields[b'data'])} correlated to {fields[b'correlation_id'].decode()}")
    client.close()


def main():
    demo_images()
    with tempfile.TemporaryDirectory(prefix="orvia-demo-") as workdir:
        demo_orchestration(workdir)
    with RedisServer() as server:
        asyncio.run(demo_event_base(server.url))
    print("\ndemo finished")


if __name__ == "__main__":
    sys.exit(main())
