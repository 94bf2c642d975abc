"""The whole system on one machine.

Starts its own redis-server on a free loopback port, a small job service and a file server on
loopback, and runs:
  - the container image references the nodes would run (images);
  - an example plugin packaged into an archive, served over HTTP, fetched and loaded (kitloader);
  - an orchestration built from a member tree, initialised, written as its document, loaded back,
    and exported as an offline bundle (orchestration);
  - a training run: an agent node (Stepgate) answering two simulators, the trainer publishing the
    observation schema, model files and training results, a switch to a second agent, and a historian
    (Rowkeeper) writing the step table and the cycle summary, calling back the job service and
    compacting its files at shutdown.
Prints a summary and writes a plot of the mean reward per cycle beside the tables.

    python examples/demo.py [output-folder]      (default: ./demo_output)

The output folder must be new, empty, or one an earlier run wrote; a run removes only what an earlier
run made there.  Ctrl-C, SIGTERM and SIGHUP stop the demo in order (its tables complete, its servers
stopped, its temporary folders removed; exit code 128 + the signal's number, 130 for Ctrl-C); a second
one stops it at once.  A closed output (`| head`) ends it the same way, quietly.
"""
# Only what the stop signals' handling needs comes before it, so that a signal during the imports that
# follow is handled as any other.
import os
import signal
import sys
import threading
import time

T0 = time.monotonic()
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def _say(text, fd=2):
    """Writes to stderr (or `fd`) without Python's buffers, from any thread; a closed one is ignored."""
    try:
        os.write(fd, text.encode())
    except OSError:
        pass


class Interrupts:
    """What a stop signal (Ctrl-C, SIGTERM, SIGHUP) does.

    The interpreter runs a Python signal handler only between two steps of Python code, once however
    many signals came meanwhile (a long import in C, say).  So its C-level handler is made to write each
    signal's number to a pipe (the wakeup fd), and a thread of its own reads them, one by one, as they
    come.  Before the event loop is there, the first signal stops the servers and ends the program (no
    work has run); while the loop runs it sets the stop event the supervisor watches and `check` ends the
    work at its next step; while the servers stop it is only counted.  A second signal, or an orderly
    stop that does not end in time, stops the servers and ends the program at once."""

    def __init__(self):
        self.lock = threading.Lock()  # guards the fields below
        self.count = 0
        self.signum = None  # the first stop signal
        self.phase = "starting"  # then "running" (the event loop is there), "closing", "done"
        self.loop = self.event = None  # the event loop while it is there, and its stop event
        # What a program ending at once still does (stop the servers, remove the temporary folder), last
        # first; `exiting` is held while it runs, and while an action is registered with what it undoes.
        self.at_exit = []
        self.exiting = threading.Lock()

    def install(self):
        read, write = os.pipe()
        os.set_blocking(write, False)
        signal.set_wakeup_fd(write, warn_on_full_buffer=False)
        for signum in STOP_SIGNALS:
            signal.signal(signum, self._in_main_thread)
        threading.Thread(target=self._watch, args=(read,), name="stop-signals", daemon=True).start()
        return self

    @staticmethod
    def _in_main_thread(signum, frame):
        """The Python-level handler: the signals are handled on the watching thread."""

    def _watch(self, fd):
        while True:
            for signum in os.read(fd, 64):
                if signum in STOP_SIGNALS:
                    self._on_signal(signum)

    def _on_signal(self, signum):
        with self.lock:
            if self.phase == "done":
                return  # only the interpreter's exit is left
            self.count += 1
            if self.signum is None:
                self.signum = signum
            count, phase, loop, event = self.count, self.phase, self.loop, self.event
        if count > 1 or phase == "starting":
            self.exit_now()
        if phase == "closing":
            return  # its servers are being stopped: a second signal stops them at once
        name = signal.Signals(signum).name
        _say(f"\ninterrupted ({name}): stopping in order (press Ctrl-C again to stop at once)\n")
        try:
            loop.call_soon_threadsafe(event.set)
        except RuntimeError:
            pass  # the loop has just closed: the run is over and closes what it opened

    @property
    def stopping(self):
        return self.count > 0

    def check(self):
        """Ends the work here (as a cancellation) once a stop was asked for: the work calls it between its
        steps, so that a stop waits at most for the step under way (an import, say)."""
        if self.count:
            raise asyncio.CancelledError

    def set_loop(self, loop):
        """Marks the event loop `loop` as there (None: gone); a stop asked meanwhile sets its event."""
        with self.lock:
            if loop is None:
                self.phase, self.loop, self.event = "closing", None, None
                return
            self.phase, self.loop, self.event = "running", loop, asyncio.Event()
            if self.count:
                self.event.set()

    def closing(self):
        with self.lock:
            self.phase = "closing"

    def done(self):
        with self.lock:
            self.phase = "done"

    def exit_code(self):
        return 128 + self.signum

    def exit_now(self):
        with self.exiting:
            # What else still runs (the loop, whose nodes see their server go) says nothing from here on.
            try:
                stderr = os.dup(2)
                nowhere = os.open(os.devnull, os.O_WRONLY)
                os.dup2(nowhere, 1)
                os.dup2(nowhere, 2)
            except OSError:
                stderr = 2
            for action in reversed(self.at_exit):
                try:
                    action()
                except Exception:
                    pass
            if self.signum is not None:
                _say("\ninterrupted: servers stopped, nothing left running\n", stderr)
                os._exit(self.exit_code())
            _say("\ndemo.py: a task of the run would not end; servers stopped\n", stderr)
            os._exit(1)


if __name__ == "__main__":
    INTERRUPTS = Interrupts().install()

import argparse
import asyncio
import collections
import contextlib
import functools
import http.server
import json
import shutil
import stat
import tempfile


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
    orch.export(path)
    again = Orchestration.load(path)
    print(f"  wrote {path}.json and loaded it back: same id {again.id == orch.id}, "
          f"members {again.get_all_agents_names()}")
    scenarios = {name: again.get_node_by_name(name).get_scenarios()[0].to_json()["id"] for name in ("reach", "grasp")}
    print(f"  the agents' scenarios, which the simulators run: {scenarios}")
    check()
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


def summarise(results, jobs, outdir, check):
    section("summary")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    import pyarrow.parquet as pq

    check()
    steps = pq.read_table(results["step_table"])
    cycles = pq.read_table(results["cycle_table"]).to_pylist()
    cycle_rows = [row for row in cycles if not row["is_metadata"]]
    # The models each cycle's steps ran with, read from the step table's actions.
    answered = collections.defaultdict(list)
    for row in steps.select(["skill_name", "episode_id", "position", "target", "a_0"]).to_pylist():
        cycle = int(row["episode_id"].rsplit("-ep", 1)[1]) // EPISODES_PER_CYCLE + 1
        answered[row["skill_name"], cycle].append((row["position"], row["target"], row["a_0"]))
    ran = {key: model_names(gains_of(rows)) for key, rows in answered.items()}
    check()
    plot = os.path.join(outdir, "mean_reward_per_cycle.png")
    fig, ax = plt.subplots(figsize=(6, 3.5))
    for skill in sorted({row["skill_name"] for row in cycle_rows}):
        rows = [row for row in cycle_rows if row["skill_name"] == skill]
        x, y = [row["cycle_index"] for row in rows], [row["average_reward"] for row in rows]
        ax.plot(x, y, marker="o", label=skill)
        for cycle, reward in zip(x, y):
            ax.annotate(ran.get((skill, cycle), "no steps"), (cycle, reward), textcoords="offset points",
                        xytext=(0, 6), ha="center", fontsize=7)
    ax.xaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
    ax.set_xlabel("cycle")
    ax.set_ylabel("mean reward")
    ax.legend()
    fig.tight_layout()
    fig.savefig(plot)
    plt.close(fig)
    check()
    print(f"  steps answered by the agent node: {results['steps']}")
    print(f"  step table: {steps.num_rows} rows x {steps.num_columns} columns  -> {results['step_table']}")
    per_scenario = collections.Counter(steps.column("scenario").to_pylist())
    times = steps.column("timestamp").to_pylist()
    print(f"    rows per scenario: {dict(sorted(per_scenario.items()))}; steps taken from "
          f"{time.strftime('%H:%M:%S', time.localtime(min(times)))} to "
          f"{time.strftime('%H:%M:%S', time.localtime(max(times)))}")
    print("    models the steps ran with, per cycle: " + "; ".join(
        f"{skill} " + ", ".join(ran[key] for key in sorted(ran) if key[0] == skill) for skill in MODELS))
    print(f"  cycle summary: {len(cycles)} rows ({len(cycle_rows)} cycles)  -> {results['cycle_table']}")
    kinds = ", ".join(sorted({path.rsplit("/", 1)[-1] for path in jobs.paths()}))
    print(f"  job-service callbacks received: {len(jobs.requests)} ({kinds})")
    print(f"  orchestration document: {results['orchestration']}")
    print(f"  offline bundle: {results['bundle']}")
    print(f"  plugin archive served and loaded: {results['plugin']}")
    print(f"  plot of the mean reward per cycle, each point named by its model: {plot}")


async def run(outdir, workdir, redis_url, jobs, files, served_dir, closers, check):
    results = demo_images(check)
    results.update(await demo_plugin(workdir, served_dir, files, check))
    results.update(await demo_orchestration(outdir, served_dir, files, check))
    results.update(await demo_training(redis_url, jobs, outdir, os.path.join(workdir, "models"),
                                       results["scenarios"], closers, check))
    # On the loop too: a stop while it draws is handled as one during the run.
    summarise(results, jobs, outdir, check)
    return results


# What an earlier run made in the output folder; the next run removes these (and nothing else).
OUTPUTS = ("pick.json", "bundle", "historian", "mean_reward_per_cycle.png")
MARKER = ".orvia-demo"


class UsageError(Exception):
    """The output folder cannot be used; the text says why."""


def _what_is(path):
    """What stands at `path`, in words: for a refusal."""
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        target = os.readlink(path)
        return f"a symbolic link to {target}" if os.path.exists(path) else f"a symbolic link to a missing {target}"
    for test, kind in ((stat.S_ISDIR, "a folder"), (stat.S_ISREG, "a file"), (stat.S_ISFIFO, "a named pipe"),
                       (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device")):
        if test(st.st_mode):
            return kind
    return "not a file"


def _read_marker(marker):
    """The names the marker file lists.  Only a regular file is read: a link is never followed (it could
    lead anywhere), and what is put there meanwhile is refused or, a named pipe, not waited on."""
    if not stat.S_ISREG(os.lstat(marker).st_mode):
        raise UsageError(f"{marker} is {_what_is(marker)}, not the list of an earlier demo run's results; "
                         "the demo neither follows nor replaces it: remove it, or give the demo another folder")
    with open(os.open(marker, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)) as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


def prepare_output(path):
    """Makes `path` ready for this run: created when missing; when it holds an earlier run's results
    (its marker file lists them), those are removed and anything else is left alone.  A file (or anything
    else that is not a folder), a folder with other content and no marker, and a marker that is not a
    file are refused.  A link standing where this run makes an output is removed (the link, never what
    it points to), so that the output replaces it and nothing is written through it."""
    outdir = os.path.abspath(path)
    if os.path.lexists(outdir) and not os.path.isdir(outdir):
        raise UsageError(f"{path} is {_what_is(outdir)}, not a folder: give the demo a folder for its results")
    try:
        if not os.path.isdir(outdir):
            os.makedirs(outdir)
        names = os.listdir(outdir)
        marker = os.path.join(outdir, MARKER)
        if MARKER in names:
            for name in _read_marker(marker):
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
        for name in OUTPUTS:
            if os.path.islink(os.path.join(outdir, name)):
                os.unlink(os.path.join(outdir, name))
        fd = os.open(marker, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644)
        with open(fd, "w") as f:
            f.write("# Written by examples/demo.py: what it makes in this folder; its next run here removes them.\n")
            f.writelines(name + "\n" for name in OUTPUTS)
    except (OSError, UnicodeDecodeError) as exc:
        raise UsageError(f"cannot prepare the output folder {outdir}: {exc}") from None
    return outdir


# How long an interrupted run waits for its work to end once cancelled, and for the training run's
# nodes to shut down in order, before it stops at once.
CANCEL_GRACE = 5.0
CLOSE_GRACE = 10.0


async def supervise(work, interrupts):
    """Runs `work(closers)` until it ends or a stop signal comes.  On a stop the work is cancelled (again
    and again: a cancellation can get lost inside a library's wait) and what it opened is closed in order.
    Returns the work's result, or None when stopped; a stop that does not end in time ends the program at
    once (`Interrupts.exit_now`)."""
    closers = []
    task = asyncio.create_task(work(closers))
    stop = asyncio.create_task(interrupts.event.wait())
    await asyncio.wait({task, stop}, return_when=asyncio.FIRST_COMPLETED)
    if not interrupts.stopping:
        stop.cancel()
        return task.result()
    stop.cancel()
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
        task.exception()  # an error on the way out of a stopped run is not reported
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
    """Runs `supervise(work)` on a new event loop; a stop signal meanwhile sets the stop event."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    interrupts.set_loop(loop)
    try:
        try:
            return loop.run_until_complete(supervise(work, interrupts))
        finally:
            if not loop.run_until_complete(_settle(loop)):
                interrupts.exit_now()
    finally:
        interrupts.set_loop(None)
        asyncio.set_event_loop(None)
        loop.close()


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="demo.py", description="Runs the whole system on one machine and plots the mean reward per cycle.",
        epilog=f"The folder must be new, empty, or one an earlier run wrote (it holds {MARKER}); a run "
               "removes only what an earlier run made there.  Ctrl-C, SIGTERM and SIGHUP stop the demo in "
               "order and its servers (exit code 128 + the signal's number); a second one stops it at once.")
    parser.add_argument("output", nargs="?", default="demo_output",
                        help="folder for the tables, the documents and the plot (default: ./demo_output)")
    return parser.parse_args(argv)


def _output_closed():
    """Sends what is still written to standard output nowhere: its reader is gone."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def main(argv, interrupts):
    from orvia_core._testing.job_service import JobService
    from orvia_core._testing.redis_server import RedisServer

    try:
        args = parse_args(argv)
        os.environ.setdefault("ORVIA_RUN_ID", "demo-run")
        resources = contextlib.ExitStack()
        try:
            outdir = prepare_output(args.output)
            # Every temporary folder of the run, the libraries' too, lies in one folder of its own, which
            # goes however the run ends.
            with interrupts.exiting:
                workdir = tempfile.mkdtemp(prefix="orvia-demo-")
                interrupts.at_exit.append(functools.partial(shutil.rmtree, workdir, ignore_errors=True))
            resources.callback(shutil.rmtree, workdir, ignore_errors=True)
            resources.callback(setattr, tempfile, "tempdir", tempfile.tempdir)
            tempfile.tempdir = os.path.join(workdir, "tmp")
            os.mkdir(tempfile.tempdir)
            server = RedisServer()
            interrupts.at_exit.append(server.kill)
            resources.callback(server.stop)  # also when its start is cut short
            server.start()
            jobs = resources.enter_context(JobService())
            served_dir = os.path.join(workdir, "served")
            os.makedirs(served_dir)
            files = resources.enter_context(FileServer(served_dir))
            run_loop(functools.partial(run, outdir, workdir, server.url, jobs, files, served_dir,
                                       check=interrupts.check), interrupts)
        finally:
            interrupts.closing()
            resources.close()
        if not interrupts.stopping:
            print(f"\ndemo finished in {time.monotonic() - T0:.1f}s")
    except UsageError as exc:
        print(f"demo.py: {exc}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        # The reader of the output went (`| head`): the run stopped in order above; end quietly.
        _output_closed()
        interrupts.done()
        return 128 + signal.SIGPIPE
    # Only the interpreter's exit is left: a signal now changes nothing.
    interrupts.done()
    if interrupts.stopping:
        _say("\ninterrupted: servers stopped, nothing left running\n")
        return interrupts.exit_code()
    return 0


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(main(sys.argv[1:], INTERRUPTS))
