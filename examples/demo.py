"""The whole system on one machine.

Starts its own redis-server on a free loopback port, a small job service and a file server on
loopback, and runs:
  - the container image references the nodes would run (images);
  - an example plugin packaged into an archive, served over HTTP, fetched and loaded (kitloader);
  - an orchestration built from a member tree, initialised, written as its document, loaded back,
    and exported as an offline bundle (orchestration);
  - a training run: an agent node (Stepgate) answering two simulators, the trainer pushing the
    observation schema, models and training results, a switch to a second agent, and a historian
    (Rowkeeper) writing the step table and the cycle summary, calling back the job service and
    compacting its files at shutdown.
Prints a summary and writes a plot of the mean reward per cycle beside the tables.

    python examples/demo.py [output-directory]      (default: ./demo_output)
"""
import asyncio
import functools
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import time

T0 = time.monotonic()


def section(title):
    print(f"\n=== {title}  [{time.monotonic() - T0:.1f}s]", flush=True)


class FileServer:
    """Serves one directory over HTTP on loopback."""

    def __init__(self, directory):
        handler = functools.partial(_QuietFiles, directory=directory)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


class _QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def demo_images():
    from orvia_core.utils import images

    section("images: the container images the nodes run")
    tag = images.get_tag()
    for repo in images.IMAGES:
        print(f"  {repo}:{tag}")
    ref = "docker.io/library/redis:7.2"
    print(f"  split_ref({ref!r}) = {images.split_ref(ref)}")
    attrs = {"RepoDigests": ["redis@sha256:" + "ab" * 32]}
    print(f"  repo_digest(image, 'redis:7.2') = {images.repo_digest(attrs, 'redis:7.2')}")
    return {"images": len(images.IMAGES)}


PLUGIN_MANIFEST = """\
[project]
name = "demo-reach-teacher"
version = "0.1.0"
description = "Rewards a point for reaching its target"
dependencies = []

[orvia]
type = "agent-teacher"
entrypoint = "reach_teacher:ReachTeacher"
"""

PLUGIN_MODULE = '''\
class ReachTeacher:
    """Rewards closing the distance to the target."""

    def reward(self, position, target):
        return -abs(target - position)
'''


async def demo_plugin(workdir, served_dir, files):
    from orvia_core.utils import kitloader

    section("kitloader: package a plugin, serve it, fetch it and load it")
    source = os.path.join(workdir, "plugin-src")
    os.makedirs(source)
    with open(os.path.join(source, "pyproject.toml"), "w") as f:
        f.write(PLUGIN_MANIFEST)
    with open(os.path.join(source, "reach_teacher.py"), "w") as f:
        f.write(PLUGIN_MODULE)
    archive, name, plugin_name, description, ptype, version = kitloader.package(source)
    served = os.path.basename(archive)
    shutil.move(archive, os.path.join(served_dir, served))
    print(f"  packaged {plugin_name} {version} ({ptype}) as {served}")
    url = f"{files.base}/{served}"
    module, cls, deps = await kitloader.load_from_url(url)
    teacher = cls()
    print(f"  fetched {url}")
    print(f"  loaded {cls.__name__} from module {module.__name__}, dependencies {deps}; "
          f"reward(0.2, 1.0) = {teacher.reward(0.2, 1.0):.2f}")
    return {"plugin": served}


def _checkpoint_archive(served_dir, name):
    """A checkpoint archive for the bundle export to download."""
    import io
    import tarfile

    path = os.path.join(served_dir, name)
    with tarfile.open(path, "w:gz") as tar:
        data = json.dumps({"gain": 0.8}).encode()
        info = tarfile.TarInfo("model/weights.json")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return name


async def demo_orchestration(outdir, served_dir, files):
    from orvia_core.config import AgentDirector
    from orvia_core.orchestration.agent.agent import Agent
    from orvia_core.orchestration.agent.agent_orchestrator import AgentOrchestrator
    from orvia_core.orchestration.orchestration import Orchestration
    from orvia_core.orchestration.scenario.scenario import Scenario

    section("orchestration: build from a member tree, initialise, write, load, export a bundle")
    scenarios = [Scenario({"id": "default"})]
    reach = Agent("reach", type=AgentDirector.TEACHER, scenarios=scenarios)
    grasp = Agent("grasp", type=AgentDirector.TEACHER, scenarios=scenarios)
    pick = AgentOrchestrator("pick", children=[reach, grasp], type=AgentDirector.ORCHESTRATOR, scenarios=scenarios)
    reach.set_checkpoint_uri(f"{files.base}/{_checkpoint_archive(served_dir, 'reach-checkpoint.tar.gz')}")

    orch = Orchestration()
    orch.create_from_tree(pick)
    await orch.init()
    print(f"  members: {orch.get_all_agents_names()}; training order: {orch.get_training_order()}")
    for line in str(orch).splitlines():
        print(f"  | {line}")
    path = os.path.join(outdir, "pick")
    orch.export(path)
    again = Orchestration.load(path)
    print(f"  wrote {path}.json and loaded it back: same id {again.id == orch.id}, "
          f"members {again.get_all_agents_names()}")
    manifest = await orch.export_local(os.path.join(outdir, "bundle"))
    bundle = os.path.dirname(manifest)
    print(f"  offline bundle with the downloaded checkpoint: {manifest}")
    for root, _, names in sorted(os.walk(bundle)):
        for n in sorted(names):
            print(f"    {os.path.relpath(os.path.join(root, n), bundle)}")
    os.environ["ORVIA_BASE_DIR"] = bundle
    moved = Orchestration.load(manifest)
    print(f"  bundle loaded back: reach's checkpoint at {moved.get_node_by_name('reach').get_checkpoint_uri()}")
    return {"orchestration": f"{path}.json", "bundle": bundle}


async def demo_training(redis_url, jobs, outdir):
    import redis.asyncio as aioredis

    from orvia_core._testing import pipeline as pl
    from orvia_core.networking.remote_agent.v2.stepgate import Stepgate
    from orvia_core.networking.remote_historian.v2.rowkeeper import Rowkeeper

    section("training: agent node, two simulators, trainer, historian and job service over Redis")
    client = aioredis.Redis.from_url(redis_url)
    node = Stepgate(pl.make_context("reach"), pl.LinearPolicy, redis_url=redis_url,
                    context_factory=pl.context_factory)
    keeper = Rowkeeper(redis_url=redis_url, output_path=os.path.join(outdir, "historian"), skill_name="reach",
                       callback_url=jobs.url, job_id="demo-job", training_results_start_id="0")
    await node.init()
    await keeper.init()
    node_task = asyncio.create_task(node.start())
    keeper_task = asyncio.create_task(keeper.start())
    router = pl.ReplyRouter(client).start()
    steps = 0
    try:
        for skill, cycles, gains in (("reach", 3, (0.3, 0.6, 0.9)), ("grasp", 2, (0.5, 1.0))):
            replies = await pl.announce_skill(router, client, skill, cycles)
            print(f"  {skill}: " + ", ".join(r["type"] for r in replies))
            print(f"    the node serves {node.get_agent_name()}; observation schema locked: {node._schema_ready.is_set()}")
            for cycle, gain in enumerate(gains):
                await pl.publish_model(router, skill, cycle, gain)
                runs = await asyncio.gather(*(pl.run_simulator(router, f"sim-{s}", episodes=4, steps=25,
                                                               run_id="demo-run", skill_name=skill,
                                                               first_episode=cycle * 4)
                                              for s in (1, 2)))
                rewards = [r for run in runs for r in run]
                steps += 2 * 4 * 25
                await pl.publish_training_result(client, cycle, rewards, 2 * 4 * 25)
                print(f"  {skill} cycle {cycle}: model gain-{gain}, {len(rewards)} episodes, "
                      f"mean reward {sum(rewards) / len(rewards):.3f}")
        # Let the historian read what was published, then shut it down in order.
        await asyncio.sleep(0.5)
    finally:
        await router.stop()
        node.stop()
        await asyncio.wait({node_task}, timeout=5)
        node_task.cancel()
        await node.disconnect()
        await keeper.disconnect()
        keeper_task.cancel()
        await asyncio.gather(node_task, keeper_task, return_exceptions=True)
        await client.aclose()
    return {"steps": steps, "step_table": keeper._output_file, "cycle_table": keeper._cycle_output_file}


def summarise(results, jobs, outdir):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    import pyarrow.parquet as pq

    section("summary")
    steps = pq.read_table(results["step_table"])
    cycles = pq.read_table(results["cycle_table"]).to_pylist()
    cycle_rows = [row for row in cycles if not row["is_metadata"]]
    plot = os.path.join(outdir, "mean_reward_per_cycle.png")
    fig, ax = plt.subplots(figsize=(6, 3.5))
    for skill in sorted({row["skill_name"] for row in cycle_rows}):
        rows = [row for row in cycle_rows if row["skill_name"] == skill]
        ax.plot([row["cycle_index"] for row in rows], [row["average_reward"] for row in rows], marker="o", label=skill)
    ax.xaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
    ax.set_xlabel("cycle")
    ax.set_ylabel("mean reward")
    ax.legend()
    fig.tight_layout()
    fig.savefig(plot)
    plt.close(fig)
    print(f"  steps answered by the agent node: {results['steps']}")
    print(f"  step table: {steps.num_rows} rows x {steps.num_columns} columns  -> {results['step_table']}")
    print(f"  cycle summary: {len(cycles)} rows ({len(cycle_rows)} cycles)  -> {results['cycle_table']}")
    kinds = ", ".join(sorted({path.rsplit("/", 1)[-1] for path in jobs.paths()}))
    print(f"  job-service callbacks received: {len(jobs.requests)} ({kinds})")
    print(f"  orchestration document: {results['orchestration']}")
    print(f"  offline bundle: {results['bundle']}")
    print(f"  plugin archive served and loaded: {results['plugin']}")
    print(f"  plot of the mean reward per cycle: {plot}")


async def run(outdir, workdir, redis_url, jobs, files, served_dir):
    results = demo_images()
    results.update(await demo_plugin(workdir, served_dir, files))
    results.update(await demo_orchestration(outdir, served_dir, files))
    results.update(await demo_training(redis_url, jobs, outdir))
    return results


def main(argv):
    from orvia_core._testing.job_service import JobService
    from orvia_core._testing.redis_server import RedisServer

    outdir = os.path.abspath(argv[1] if len(argv) > 1 else "demo_output")
    os.environ.setdefault("ORVIA_RUN_ID", "demo-run")
    shutil.rmtree(outdir, ignore_errors=True)
    os.makedirs(outdir)
    try:
        with tempfile.TemporaryDirectory(prefix="orvia-demo-") as workdir, RedisServer() as server, \
                JobService() as jobs:
            served_dir = os.path.join(workdir, "served")
            os.makedirs(served_dir)
            with FileServer(served_dir) as files:
                results = asyncio.run(run(outdir, workdir, server.url, jobs, files, served_dir))
            summarise(results, jobs, outdir)
    except KeyboardInterrupt:
        print("\ninterrupted: servers stopped, nothing left running", file=sys.stderr)
        return 130
    print(f"\ndemo finished in {time.monotonic() - T0:.1f}s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
