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

    python examples/demo.py [output-folder]      (default: ./demo_output)

The output folder must be new, empty, or one an earlier run wrote; a run removes only what an earlier
run made there.  Ctrl-C stops the demo and its servers (exit code 130); a second Ctrl-C stops it at once.
"""
import argparse
import asyncio
import collections
import contextlib
import functools
import http.server
import json
import os
import shutil
import signal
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
    reach = Agent("reach", type=AgentDirector.TEACHER, scenarios=[Scenario({"id": "reach-target"})])
    grasp = Agent("grasp", type=AgentDirector.TEACHER, scenarios=[Scenario({"id": "grasp-object"})])
    pick = AgentOrchestrator("pick", children=[reach, grasp], type=AgentDirector.ORCHESTRATOR,
                             scenarios=[Scenario({"id": "pick-and-place"})])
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
    scenarios = {name: again.get_node_by_name(name).get_scenarios()[0].to_json()["id"] for name in ("reach", "grasp")}
    print(f"  the agents' scenarios, which the simulators run: {scenarios}")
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


async def demo_training(redis_url, jobs, outdir, scenarios, closers):
    from orvia_core._testing import pipeline as pl

    section("training: agent node, two simulators, trainer, historian and job service over Redis")
    training = Training(redis_url, jobs, outdir)
    closers.append(training.close)
    node, router, client = training.node, training.router, training.client
    steps = 0
    try:
        await training.start()
        for skill, gains in (("reach", (0.3, 0.6, 0.9)), ("grasp", (0.5, 1.0))):
            replies = await pl.announce_skill(router, client, skill, len(gains))
            print(f"  {skill}: " + ", ".join(r["type"] for r in replies))
            print(f"    the node serves {node.get_agent_name()}; observation schema locked: {node._schema_ready.is_set()}")
            # The trainer counts its cycles from 0; the historian's cycle summary, this console and the
            # plot count them from 1.
            for cycle, gain in enumerate(gains):
                await pl.publish_model(router, skill, cycle, gain)
                runs = await asyncio.gather(*(pl.run_simulator(router, f"sim-{s}", episodes=4, steps=25,
                                                               run_id="demo-run", skill_name=skill,
                                                               first_episode=cycle * 4, scenario=scenarios[skill])
                                              for s in (1, 2)))
                rewards = [r for run in runs for r in run]
                steps += 2 * 4 * 25
                await pl.publish_training_result(client, cycle, rewards, 2 * 4 * 25)
                print(f"  {skill} cycle {cycle + 1} of {len(gains)}: model gain-{gain}, {len(rewards)} episodes, "
                      f"mean reward {sum(rewards) / len(rewards):.3f}", flush=True)
        # Let the historian read what was published, then shut it down in order.
        await asyncio.sleep(0.5)
    finally:
        await asyncio.shield(training.close())
    keeper = training.keeper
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
    per_scenario = collections.Counter(steps.column("scenario").to_pylist())
    times = steps.column("timestamp").to_pylist()
    print(f"    rows per scenario: {dict(sorted(per_scenario.items()))}; steps taken from "
          f"{time.strftime('%H:%M:%S', time.localtime(min(times)))} to "
          f"{time.strftime('%H:%M:%S', time.localtime(max(times)))}")
    print(f"  cycle summary: {len(cycles)} rows ({len(cycle_rows)} cycles)  -> {results['cycle_table']}")
    kinds = ", ".join(sorted({path.rsplit("/", 1)[-1] for path in jobs.paths()}))
    print(f"  job-service callbacks received: {len(jobs.requests)} ({kinds})")
    print(f"  orchestration document: {results['orchestration']}")
    print(f"  offline bundle: {results['bundle']}")
    print(f"  plugin archive served and loaded: {results['plugin']}")
    print(f"  plot of the mean reward per cycle: {plot}")


async def run(outdir, workdir, redis_url, jobs, files, served_dir, closers):
    results = demo_images()
    results.update(await demo_plugin(workdir, served_dir, files))
    results.update(await demo_orchestration(outdir, served_dir, files))
    results.update(await demo_training(redis_url, jobs, outdir, results["scenarios"], closers))
    # On the loop too: a Ctrl-C while it draws is handled as one during the run.
    summarise(results, jobs, outdir)
    return results


# What an earlier run made in the output folder; the next run removes these (and nothing else).
OUTPUTS = ("pick.json", "bundle", "historian", "mean_reward_per_cycle.png")
MARKER = ".orvia-demo"


class UsageError(Exception):
    """The output folder cannot be used; the text says why."""


def prepare_output(path):
    """Makes `path` ready for this run: created when missing; when it holds an earlier run's results
    (its marker file lists them), those are removed and anything else is left alone.  A file, or a
    folder with other content and no marker, is refused."""
    outdir = os.path.abspath(path)
    if os.path.lexists(outdir) and not os.path.isdir(outdir):
        raise UsageError(f"{path} is a file, not a folder: give the demo a folder for its results")
    try:
        if not os.path.isdir(outdir):
            os.makedirs(outdir)
        names = os.listdir(outdir)
        marker = os.path.join(outdir, MARKER)
        if MARKER in names:
            with open(marker) as f:
                made = [line.strip() for line in f if line.strip() and not line.startswith("#")]
            for name in made:
                if name in (".", "..", MARKER) or os.path.basename(name) != name:
                    continue  # only plain names of entries in this folder
                target = os.path.join(outdir, name)
                if os.path.isdir(target) and not os.path.islink(target):
                    shutil.rmtree(target)
                elif os.path.lexists(target):
                    os.unlink(target)
        elif names:
            raise UsageError(f"{outdir} is not empty and holds no results of an earlier demo run; "
                             "the demo writes only into an empty or new folder, or one it wrote before")
        with open(marker, "w") as f:
            f.write("# Written by examples/demo.py: what it makes in this folder; its next run here removes them.\n")
            f.writelines(name + "\n" for name in OUTPUTS)
    except (OSError, UnicodeDecodeError) as exc:
        raise UsageError(f"cannot prepare the output folder {outdir}: {exc}") from None
    return outdir


# How long an interrupted run waits for its work to end once cancelled, and for the training run's
# nodes to shut down in order, before it stops at once.
CANCEL_GRACE = 5.0
CLOSE_GRACE = 10.0


class Interrupts:
    """What Ctrl-C does.  The first one asks the run to stop in order (while the event loop is there: it
    sets a stop event the supervisor watches; otherwise it raises KeyboardInterrupt); a second one, or an
    orderly stop that does not end in time, stops the servers and ends the program at once."""

    def __init__(self):
        self.count = 0
        self.quiet = False  # while the servers stop: a first Ctrl-C is only counted
        self.loop = self.event = None  # the event loop while it is there, and its stop event
        self.at_exit = []  # what a program ending at once still does (stop the servers), last first

    def on_signal(self, signum, frame):
        self.count += 1
        if self.count > 1:
            self.exit_now()
        if self.quiet:
            return
        if self.loop is None:
            raise KeyboardInterrupt
        _say("\ninterrupted: stopping (press Ctrl-C again to stop at once)\n")
        # Set on the loop (which this wakes), as asyncio.run's own Ctrl-C handling does.
        self.loop.call_soon_threadsafe(self.event.set)

    def exit_now(self):
        for action in reversed(self.at_exit):
            try:
                action()
            except Exception:
                pass
        if self.count:
            _say("\ninterrupted: servers stopped, nothing left running\n")
            os._exit(130)
        _say("\ndemo.py: a task of the run would not end; servers stopped\n")
        os._exit(1)


def _say(text):
    """Writes to stderr without Python's buffers (safe inside a signal handler)."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    try:
        os.write(2, text.encode())
    except OSError:
        pass


async def supervise(work, interrupts):
    """Runs `work(closers)` until it ends or Ctrl-C comes.  On Ctrl-C the work is cancelled (again and
    again: a cancellation can get lost inside a library's wait) and what it opened is closed in order.
    Returns the work's result, or None when interrupted; a stop that does not end in time ends the
    program at once (`Interrupts.exit_now`)."""
    closers = []
    task = asyncio.create_task(work(closers))
    stop = asyncio.create_task(interrupts.event.wait())
    await asyncio.wait({task, stop}, return_when=asyncio.FIRST_COMPLETED)
    if not stop.done():
        stop.cancel()
        return task.result()
    loop = asyncio.get_running_loop()
    deadline = loop.time() + CANCEL_GRACE
    while not task.done() and loop.time() < deadline:
        task.cancel()
        await asyncio.wait({task}, timeout=0.05)
    deadline = loop.time() + CLOSE_GRACE
    for close in reversed(closers):
        _, pending = await asyncio.wait({close()}, timeout=max(0.0, deadline - loop.time()))
        if pending:
            interrupts.exit_now()
    if not task.done():
        interrupts.exit_now()
    if not task.cancelled():
        task.exception()  # an error on the way out of an interrupted run is not reported
    return None


async def _settle(loop):
    """Ends what is left on the loop, as `asyncio.run` does, but within bounds; False when something
    would not end."""
    rest = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
    for t in rest:
        t.cancel()
    if rest and (await asyncio.wait(rest, timeout=5))[1]:
        return False

    async def shutdown():
        await loop.shutdown_asyncgens()
        await loop.shutdown_default_executor()

    done, _ = await asyncio.wait({asyncio.ensure_future(shutdown())}, timeout=10)
    return bool(done)


def run_loop(work, interrupts):
    """Runs `supervise(work)` on a new event loop; a Ctrl-C meanwhile sets the stop event."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    interrupts.event = asyncio.Event()
    interrupts.loop = loop
    try:
        try:
            return loop.run_until_complete(supervise(work, interrupts))
        finally:
            if not loop.run_until_complete(_settle(loop)):
                interrupts.exit_now()
    finally:
        interrupts.loop = None
        asyncio.set_event_loop(None)
        loop.close()


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="demo.py", description="Runs the whole system on one machine and plots the mean reward per cycle.",
        epilog=f"The folder must be new, empty, or one an earlier run wrote (it holds {MARKER}); a run "
               "removes only what an earlier run made there.  Ctrl-C stops the demo and its servers.")
    parser.add_argument("output", nargs="?", default="demo_output",
                        help="folder for the tables, the documents and the plot (default: ./demo_output)")
    return parser.parse_args(argv)


def main(argv=None):
    from orvia_core._testing.job_service import JobService
    from orvia_core._testing.redis_server import RedisServer

    args = parse_args(argv)
    os.environ.setdefault("ORVIA_RUN_ID", "demo-run")
    interrupts = Interrupts()
    signal.signal(signal.SIGINT, interrupts.on_signal)
    resources = contextlib.ExitStack()
    try:
        try:
            outdir = prepare_output(args.output)
            workdir = resources.enter_context(tempfile.TemporaryDirectory(prefix="orvia-demo-"))
            interrupts.at_exit.append(lambda: shutil.rmtree(workdir, ignore_errors=True))
            server = RedisServer()
            interrupts.at_exit.append(server.kill)
            resources.callback(server.stop)  # also when its start is cut short
            server.start()
            jobs = resources.enter_context(JobService())
            served_dir = os.path.join(workdir, "served")
            os.makedirs(served_dir)
            files = resources.enter_context(FileServer(served_dir))
            run_loop(functools.partial(run, outdir, workdir, server.url, jobs, files, served_dir), interrupts)
        finally:
            interrupts.quiet = True
            resources.close()
    except KeyboardInterrupt:
        pass
    except UsageError as exc:
        print(f"demo.py: {exc}", file=sys.stderr)
        return 2
    # Only the interpreter's exit is left: a Ctrl-C now changes nothing.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if interrupts.count:
        print("\ninterrupted: servers stopped, nothing left running", file=sys.stderr)
        return 130
    print(f"\ndemo finished in {time.monotonic() - T0:.1f}s")
    return 0


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(main(sys.argv[1:]))
