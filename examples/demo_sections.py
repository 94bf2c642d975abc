"""The demo's sections, each a part of the system at work: the container image references, a plugin
packaged, served, fetched and loaded, an orchestration built, written, loaded back and exported, and the
training run.  Each prints its title first, then imports what it shows, and calls `check` between its
steps, so that a stop waits at most for the step under way."""
import asyncio
import contextlib
import functools
import http.server
import json
import os
import shutil
import tempfile
import threading
import time

from demo_supervisor import T0, writing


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


@contextlib.contextmanager
def temporary_folders_removed():
    """The temporary folders that calls inside make (the packaging's, the unpack folder of a plugin load)
    land in a new folder, removed with them at the end."""
    folder = tempfile.mkdtemp(prefix="plugin-")
    previous, tempfile.tempdir = tempfile.tempdir, folder
    try:
        yield
    finally:
        tempfile.tempdir = previous
        shutil.rmtree(folder)


def demo_images(check):
    section("images: the container images the nodes run")
    from orvia_core.utils import images

    check()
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


async def demo_plugin(workdir, served_dir, files, check):
    section("kitloader: package a plugin, serve it, fetch it and load it")
    from orvia_core.utils import kitloader

    check()
    source = os.path.join(workdir, "plugin-src")
    os.makedirs(source)
    with open(os.path.join(source, "pyproject.toml"), "w") as f:
        f.write(PLUGIN_MANIFEST)
    with open(os.path.join(source, "reach_teacher.py"), "w") as f:
        f.write(PLUGIN_MODULE)
    with temporary_folders_removed():
        archive, name, plugin_name, description, ptype, version = kitloader.package(source)
        served = os.path.basename(archive)
        shutil.move(archive, os.path.join(served_dir, served))
        print(f"  packaged {plugin_name} {version} ({ptype}) as {served}")
        check()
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


async def demo_orchestration(outdir, served_dir, files, check):
    section("orchestration: build from a member tree, initialise, write, load, export a bundle")
    from orvia_core.config import AgentDirector
    from orvia_core.orchestration.agent.agent import Agent
    from orvia_core.orchestration.agent.agent_orchestrator import AgentOrchestrator
    from orvia_core.orchestration.orchestration import Orchestration
    from orvia_core.orchestration.scenario.scenario import Scenario

    check()
    reach = Agent("reach", type=AgentDirector.TEACHER, scenarios=[Scenario({"id": "reach-target"})])
    grasp = Agent("grasp", type=AgentDirector.TEACHER, scenarios=[Scenario({"id": "grasp-object"})])
    pick = AgentOrchestrator("pick", children=[reach, grasp], type=AgentDirector.ORCHESTRATOR,
                             scenarios=[Scenario({"id": "pick-and-place"})])
    reach.set_checkpoint_uri(f"{files.base}/{_checkpoint_archive(served_dir, 'reach-checkpoint.tar.gz')}")

    orch = Orchestration()
    orch.create_from_tree(pick)
    await orch.init()
    check()
    print(f"  members: {orch.get_all_agents_names()}; training order: {orch.get_training_order()}")
    for line in str(orch).splitlines():
        print(f"  | {line}")
    path = os.path.join(outdir, "pick")
    with writing(f"{path}.json"):
        orch.export(path)
    again = Orchestration.load(path)
    print(f"  wrote {path}.json and loaded it back: same id {again.id == orch.id}, "
          f"members {again.get_all_agents_names()}")
    scenarios = {name: again.get_node_by_name(name).get_scenarios()[0].to_json()["id"] for name in ("reach", "grasp")}
    print(f"  the agents' scenarios, which the simulators run: {scenarios}")
    check()
    with writing(os.path.join(outdir, "bundle")):
        manifest = await orch.export_local(os.path.join(outdir, "bundle"))
    bundle = os.path.dirname(manifest)
    print(f"  offline bundle with the downloaded checkpoint: {manifest}")
    for root, _, names in sorted(os.walk(bundle)):
        for n in sorted(names):
            print(f"    {os.path.relpath(os.path.join(root, n), bundle)}")
    os.environ["ORVIA_BASE_DIR"] = bundle
    moved = Orchestration.load(manifest)
    print(f"  bundle loaded back: reach's checkpoint at {moved.get_node_by_name('reach').get_checkpoint_uri()}")
    return {"orchestration": f"{path}.json", "bundle": bundle, "scenarios": scenarios}


class Training:
    """The training run's agent node, historian, reply router and client, shut down in order once.

    The shutdown runs as a task of its own, so that cancelling whoever awaits it never cuts it short:
    the historian's shutdown reads what is left, writes and compacts, and is never cancelled."""

    def __init__(self, redis_url, jobs, outdir):
        import redis.asyncio as aioredis

        from orvia_core._testing import pipeline as pl
        from orvia_core.networking.remote_agent.v2.stepgate import Stepgate
        from orvia_core.networking.remote_historian.v2.rowkeeper import Rowkeeper

        self.client = aioredis.Redis.from_url(redis_url)
        self.node = Stepgate(pl.make_context("reach"), pl.LinearPolicy, redis_url=redis_url,
                             context_factory=pl.context_factory)
        self.keeper = Rowkeeper(redis_url=redis_url, output_path=os.path.join(outdir, "historian"),
                                skill_name="reach", callback_url=jobs.url, job_id="demo-job",
                                training_results_start_id="0")
        self.router = pl.ReplyRouter(self.client)
        self.node_task = self.keeper_task = None
        self._closing = None

    async def start(self):
        await self.node.init()
        await self.keeper.init()
        self.node_task = asyncio.create_task(self.node.start())
        self.keeper_task = asyncio.create_task(self.keeper.start())
        self.router.start()

    def close(self):
        """The shutdown task (started on the first call)."""
        if self._closing is None:
            self._closing = asyncio.ensure_future(self._close())
        return self._closing

    async def _close(self):
        try:
            await self.router.stop()
            if self.node_task is not None:
                self.node.stop()
                if not (await asyncio.wait({self.node_task}, timeout=5))[0]:
                    self.node_task.cancel()
                await asyncio.wait({self.node_task}, timeout=5)
            await self.node.disconnect()
        finally:
            try:
                await self.keeper.disconnect()
                if self.keeper_task is not None:
                    await asyncio.wait({self.keeper_task}, timeout=5)
                    self.keeper_task.cancel()
                    await asyncio.wait({self.keeper_task}, timeout=5)
            finally:
                await self.client.aclose()


# The trainer's models, per skill one for each of its cycles: the gain of the agent's linear policy.
# Each cycle runs the next EPISODES_PER_CYCLE episodes of STEPS steps on each simulator.
MODELS = {"reach": (0.3, 0.6, 0.9), "grasp": (0.4, 1.0)}
SIMULATORS, EPISODES_PER_CYCLE, STEPS = ("sim-1", "sim-2"), 4, 25


def gains_of(steps):
    """The gains of the linear policy that answered `steps` (position, target, action), read from its
    actions: the gain times the distance to the target, except where the action space's bounds cut it
    (and where the distance is too short to tell)."""
    return sorted({round(action / (target - position), 6) for position, target, action in steps
                   if abs(target - position) > 1e-6 and abs(action) < 1.0})


def model_names(gains):
    return ", ".join(f"gain-{gain}" for gain in gains) or "none seen"


async def demo_training(redis_url, jobs, outdir, models_dir, scenarios, closers, check):
    section("training: agent node, two simulators, trainer, historian and job service over Redis")
    from orvia_core._testing import pipeline as pl

    check()
    training = Training(redis_url, jobs, outdir)
    closers.append(training.close)
    node, router, client = training.node, training.router, training.client
    steps = 0
    try:
        await training.start()
        for skill, gains in MODELS.items():
            replies = await pl.announce_skill(router, client, skill, len(gains))
            print(f"  {skill}: " + ", ".join(r["type"] for r in replies))
            print(f"    the node serves {node.get_agent_name()}; observation schema locked: {node._schema_ready.is_set()}")
            # The trainer counts its cycles from 0; the historian's cycle summary, this console and the
            # plot count them from 1.
            for cycle, gain in enumerate(gains):
                await pl.publish_model(router, models_dir, skill, cycle, gain)
                answered = []  # (position, target, action) of every step the node answered
                runs = await asyncio.gather(*(
                    pl.run_simulator(router, sim, EPISODES_PER_CYCLE, STEPS, "demo-run", skill,
                                     first_episode=cycle * EPISODES_PER_CYCLE, scenario=scenarios[skill],
                                     answered=answered)
                    for sim in SIMULATORS))
                rewards = [r for run in runs for r in run]
                steps += len(answered)
                await pl.publish_training_result(client, cycle, rewards, len(answered))
                # The model named is the one the node answered with, read from its actions.
                ran = gains_of(answered)
                note = "" if ran == [gain] else f" (the trainer published gain-{gain})"
                print(f"  {skill} cycle {cycle + 1} of {len(gains)}: model {model_names(ran)}{note}, "
                      f"{len(rewards)} episodes, mean reward {sum(rewards) / len(rewards):.3f}", flush=True)
        # Let the historian read what was published, then shut it down in order.
        await asyncio.sleep(0.5)
    finally:
        await asyncio.shield(training.close())
    keeper = training.keeper
    return {"steps": steps, "step_table": keeper._output_file, "cycle_table": keeper._cycle_output_file}

