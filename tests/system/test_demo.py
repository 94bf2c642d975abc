"""The demo (`make demo`) run as a user would: to the end, stopped by a signal (once, or twice in quick
succession) at moments taken from its own output, killed, with its output closed, on a disk that fills up
or turns read-only, beside a second run into its folder, and given folders it must not clean or write
through."""
import asyncio
import errno
import gc
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
import weakref

import pyarrow.parquet as pq
import pytest
import redis.asyncio as aioredis

from orvia_core._testing import pipeline as pl

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEMO = os.path.join(ROOT, "examples", "demo.py")

# The training run of the demo: the models its trainer publishes per cycle, and each cycle's episodes
# (per simulator, numbered on from the skill's first cycle) of 25 steps.
MODELS = {"reach": [0.3, 0.6, 0.9], "grasp": [0.4, 1.0]}
SIMULATORS, EPISODES_PER_CYCLE, STEPS = ("sim-1", "sim-2"), 4, 25


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_gone(pids, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not [pid for pid in pids if alive(pid)]:
            return []
        time.sleep(0.02)
    return [pid for pid in pids if alive(pid)]


def pending(pid, signum):
    """Whether `signum` sent to `pid` waits to be taken by one of its threads."""
    try:
        with open(f"/proc/{pid}/status") as f:
            masks = [int(line.split()[1], 16) for line in f if line.startswith(("SigPnd:", "ShdPnd:"))]
    except OSError:
        return False
    return any(mask >> (signum - 1) & 1 for mask in masks)


RUN_DEMO = """
import runpy, sys
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


class Demo:
    """The demo in a child process, its temporary folders in a folder of their own (`tmpdir`); its output
    is read line by line on a thread, so that a test can wait (bounded) for a line and act the moment it
    appears."""

    def __init__(self, out, tmpdir, *args, cwd=None, prelude=None, launcher=()):
        # `prelude`: Python run before the demo, in its process; `launcher`: the command that starts it.
        command = [sys.executable, DEMO] if prelude is None else [sys.executable, "-c", prelude + RUN_DEMO, DEMO]
        self.out, self.tmpdir = out, tmpdir
        tmpdir.mkdir(exist_ok=True)
        # A signal reaches a program started from a terminal with its default action, also when this suite
        # itself runs with SIGINT ignored (as a background job).
        self.proc = subprocess.Popen([*launcher, *command, str(out), *map(str, args)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=cwd,
                                     env=dict(os.environ, TMPDIR=str(tmpdir)),
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.changed:
                self.lines.append(line)
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)  # end of output
            self.changed.notify_all()

    def wait_for(self, pattern, timeout=60):
        """Waits for an output line matching `pattern`; returns the servers the demo runs at that moment."""
        deadline = time.monotonic() + timeout
        seen = 0
        with self.changed:
            while True:
                for line in self.lines[seen:]:
                    assert line is not None, f"the demo ended before {pattern!r}:\n{self.output()}"
                    if re.search(pattern, line):
                        return children_of(self.proc.pid)
                seen = len(self.lines)
                left = deadline - time.monotonic()
                assert left > 0, f"no {pattern!r} within {timeout}s:\n{self.output()}"
                self.changed.wait(left)

    def send(self, signum, timeout=10):
        """Sends `signum` and waits until one of the demo's threads has taken it, so that a signal sent
        next is never merged into it."""
        self.proc.send_signal(signum)
        deadline = time.monotonic() + timeout
        while pending(self.proc.pid, signum):
            assert time.monotonic() < deadline, f"signal {signum} not taken within {timeout}s"
            time.sleep(0.001)
        with self.changed:
            return len(self.lines)  # what it had printed by then

    def finish(self, timeout=60):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail(f"the demo did not end within {timeout}s:\n{self.output()}")
        self.reader.join(10)
        return code

    def output(self, upto=None):
        return "".join(line for line in self.lines[:upto] if line is not None)


@pytest.fixture
def demo(tmp_path):
    """Starts demos (on `tmp_path / "out"` unless told); any still running at the end is killed."""
    started = []

    def start(*args, out=None, **kwargs):
        started.append(Demo(out or tmp_path / "out", tmp_path / "tmp", *args, **kwargs))
        return started[-1]

    yield start
    for d in started:
        if d.proc.poll() is None:
            d.proc.kill()
            d.proc.wait()


def contents(root):
    """Every path below `root`, whether it is a link, and a file's bytes: to see that nothing changed."""
    return sorted((str(p.relative_to(root)), p.is_symlink(), p.is_file() and p.read_bytes()) for p in root.rglob("*"))


def step_table(out):
    [table] = [f for f in (out / "historian").iterdir()
               if f.name.endswith(".parquet") and "cycle" not in f.name and not f.name.startswith(".")]
    return pq.read_table(table).to_pylist()


def printed_cycles(text):
    """The training cycles the demo's console reports: (skill, cycle counted from 1, gain of the model)."""
    return [(skill, int(n), float(gain))
            for skill, n, gain in re.findall(r"^  (\w+) cycle (\d+) of \d+: model gain-([-\d.]+)", text, re.M)]


def cycle_of(row):
    """The cycle (counted from 1) of a step row: each cycle runs the next episodes of both simulators."""
    return int(row["episode_id"].rsplit("-ep", 1)[1]) // EPISODES_PER_CYCLE + 1


def assert_cycles_in_step_table(out, cycles):
    """Every step of the cycles `cycles` (skill, cycle) is a row of the step table."""
    if not cycles:
        return
    rows = {(r["skill_name"], r["episode_id"], r["step_number"]) for r in step_table(out)}
    for skill, cycle in cycles:
        for sim in SIMULATORS:
            for episode in range((cycle - 1) * EPISODES_PER_CYCLE, cycle * EPISODES_PER_CYCLE):
                missing = [s for s in range(1, STEPS + 1) if (skill, f"{sim}-ep{episode}", s) not in rows]
                assert not missing, f"{skill} cycle {cycle}: steps {missing} of {sim}-ep{episode} not written"


@pytest.mark.timeout(120)
def test_demo_runs_to_its_summary(demo, tmp_path):
    out = tmp_path / "out"
    # An earlier run's folder, in which the user left a note: the run removes what the earlier run
    # listed of the demo's outputs, and nothing else (not a listed name the demo never makes, nor one that
    # points outside the folder).
    (out / "historian").mkdir(parents=True)
    (out / "historian" / "stale.parquet").write_text("old")
    (out / "notes.txt").write_text("mine")
    (out / "thesis.txt").write_text("mine")
    (tmp_path / "outside.txt").write_text("mine too")
    (out / ".orvia-demo").write_text("# earlier run\nhistorian\nthesis.txt\n../outside.txt\n")
    # Links where the demo makes its outputs, into files and a folder outside: each output replaces its
    # link and nothing is written through one.
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "kept.txt").write_text("kept")
    for name, target in (("pick.json", "outside.txt"), ("mean_reward_per_cycle.png", "outside.txt"),
                         ("bundle", "elsewhere")):
        (out / name).symlink_to(tmp_path / target)

    d = demo()
    assert d.finish(100) == 0, d.output()
    text = d.output()
    assert "steps answered by the agent node: 1000" in text
    assert "step table: 1000 rows" in text
    # The plot in the output folder, the tables one level below it.
    assert f"each point named by its model: {out / 'mean_reward_per_cycle.png'}\n" in text
    assert re.search(rf"step table: .* -> {re.escape(str(out / 'historian'))}/[^/]+\.parquet$", text, re.M), text
    assert re.search(rf"cycle summary: .* -> {re.escape(str(out / 'historian'))}/[^/]+\.parquet$", text, re.M), text
    assert (out / "mean_reward_per_cycle.png").stat().st_size > 0
    assert (out / "notes.txt").read_text() == (out / "thesis.txt").read_text() == "mine"
    assert (tmp_path / "outside.txt").read_text() == "mine too"
    assert not (out / "historian" / "stale.parquet").exists()
    assert [p.name for p in (tmp_path / "elsewhere").iterdir()] == ["kept.txt"]
    for name in ("pick.json", "mean_reward_per_cycle.png", "bundle"):
        assert not (out / name).is_symlink() and (out / name).exists(), name
    # Nothing is left among the temporary folders.
    assert not os.listdir(d.tmpdir)

    # The console counts cycles as the cycle summary (and so the plot) does.
    [cycle_table] = [f for f in (out / "historian").iterdir() if f.name.endswith("_cycle_summary.parquet")]
    cycles = [r for r in pq.read_table(cycle_table).to_pylist() if not r["is_metadata"]]
    console = printed_cycles(text)
    for skill in ("reach", "grasp"):
        assert [n for s, n, _ in console if s == skill] == [r["cycle_index"] for r in cycles
                                                            if r["skill_name"] == skill]
    # The model the console names for a cycle is the one its steps ran with (the policy's action is the
    # gain times the distance to the target, within the action space), and it is the one the trainer
    # published for that cycle.
    rows = step_table(out)
    gains = {(skill, n): gain for skill, n, gain in console}
    assert {skill: [gains[skill, n] for n in range(1, len(models) + 1)] for skill, models in MODELS.items()} == MODELS
    for r in rows:
        expected = max(-1.0, min(1.0, gains[r["skill_name"], cycle_of(r)] * (r["target"] - r["position"])))
        assert r["a_0"] == pytest.approx(expected, abs=1e-9), r
    # The summary names them too, read back from the step table.
    assert re.search(r"models the steps ran with.*reach gain-0\.3, gain-0\.6, gain-0\.9; grasp gain-0\.4, gain-1\.0",
                     text), text
    # Step rows carry the time of the step and the scenario of the skill being trained.
    started = os.stat(out / ".orvia-demo").st_mtime
    assert all(started - 5 <= r["timestamp"] <= time.time() for r in rows)
    # Each simulator runs the reach episodes 0-11, then the grasp episodes 0-7.
    assert {r["scenario"] for r in rows} == {"reach-target", "grasp-object"}
    assert sum(r["scenario"] == "grasp-object" for r in rows) == 400


# Moments of the run, each a line the demo prints (the signal follows at once): while the plugin is
# fetched, the orchestration module imported, the nodes started, a cycle's steps written and the historian
# drains them, the node switched to its second agent, the last cycle done (the historian's last reads and
# the shutdown in order follow).
MOMENTS = [r"^=== kitloader", r"^=== orchestration", r"^=== training", r"reach cycle 1 of", r"^  grasp: ",
           r"grasp cycle 2 of"]
STOPS = [(signal.SIGINT, moment) for moment in MOMENTS] + [
    (signal.SIGTERM, r"^=== orchestration"), (signal.SIGTERM, r"reach cycle 1 of"),
    (signal.SIGHUP, r"^=== kitloader"), (signal.SIGHUP, r"^  grasp: "),
    # Ctrl-\, the user signals, a timer and a real-time signal: each ends a program by default.
    (signal.SIGQUIT, r"reach cycle 1 of"), (signal.SIGUSR1, r"^=== orchestration"), (signal.SIGUSR2, r"^=== training"),
    (signal.SIGALRM, r"^  grasp: "), (signal.SIGRTMIN + 2, r"^=== kitloader")]


def assert_stopped(d, servers, signum=signal.SIGINT, timeout=60):
    """The demo ended as a stop by `signum` ends it: its exit code, no traceback nor an error left
    unread, no server running and nothing left among its temporary folders."""
    code = d.finish(timeout)
    text = d.output()
    assert code == 128 + signum, text
    assert "interrupted" in text and "Traceback" not in text and "never retrieved" not in text, text
    assert not wait_gone(servers, 10), f"servers left running:\n{text}"
    assert not os.listdir(d.tmpdir), text
    return text


def signal_id(value):
    if not isinstance(value, int):
        return None
    try:
        return signal.Signals(value).name
    except ValueError:
        return f"SIGRTMIN+{value - signal.SIGRTMIN}"


@pytest.mark.timeout(120)
@pytest.mark.parametrize("signum, moment", STOPS, ids=signal_id)
def test_a_signal_stops_the_demo_in_order(demo, signum, moment):
    """Ctrl-C, `kill` (SIGTERM), a closed terminal (SIGHUP) and the other signals that end a program stop
    the run in order: the historian writes every step of the cycles reported before the signal."""
    d = demo()
    servers = d.wait_for(r"^=== images")
    assert servers, "the demo started no server"
    d.wait_for(moment)
    printed = d.send(signum)
    assert_stopped(d, servers, signum)
    assert_cycles_in_step_table(d.out, [(skill, n) for skill, n, _ in printed_cycles(d.output(printed))])


# Holds the demo at one step (AT: the import of a module, or the first call of "module:function") until the
# test writes to a named pipe (GATE), as a long computation in C holds the interpreter: signals that come
# meanwhile reach Python code only after it.
HOLD = """
import importlib, importlib.util, os, signal, sys

def hold():
    fd = os.open(GATE, os.O_RDWR)
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.siginterrupt(signum, False)  # the read below goes on through a signal
    print("holding " + AT, flush=True)
    os.read(fd, 1)
    os.close(fd)

class Gate:
    def find_spec(self, name, path=None, target=None):
        if name != AT:
            return None
        sys.meta_path.remove(self)
        spec = importlib.util.find_spec(name)
        create = spec.loader.create_module

        def held(spec):
            hold()
            return create(spec)

        spec.loader.create_module = held
        return spec

if ":" in AT:
    module, path = AT.split(":")
    *owners, name = path.split(".")
    owner = importlib.import_module(module)
    for part in owners:
        owner = getattr(owner, part)
    function = getattr(owner, name)

    def held(*args, **kwargs):
        setattr(owner, name, function)
        hold()
        return function(*args, **kwargs)

    setattr(owner, name, held)
else:
    sys.meta_path.insert(0, Gate())
"""


def hold(tmp_path, at):
    """A prelude holding the demo at `at`, and what lets it go on."""
    fifo = tmp_path / "gate"
    os.mkfifo(fifo)

    def release():
        fd = os.open(fifo, os.O_RDWR)  # never blocks, also when the demo is gone
        os.write(fd, b"x")
        os.close(fd)

    return f"AT, GATE = {at!r}, {str(fifo)!r}\n" + HOLD, release


# Long steps of the demo: an import of its own at its start, the orchestration section's long import, and
# the summary's plot; what it would print next, had it gone on.
@pytest.mark.timeout(120)
@pytest.mark.parametrize("at, not_after", [("orvia_core._testing.job_service", r"^=== images"),
                                           ("orvia_core.orchestration.orchestration", r"^  members:"),
                                           ("matplotlib.figure:Figure.savefig", r"^  steps answered")])
def test_a_ctrl_c_during_a_long_step_stops_the_demo_there(demo, tmp_path, at, not_after):
    prelude, release = hold(tmp_path, at)
    d = demo(prelude=prelude)
    servers = d.wait_for(f"^holding {re.escape(at)}")
    d.send(signal.SIGINT)
    d.wait_for(r"^interrupted", timeout=30)
    release()
    text = assert_stopped(d, servers)
    assert not re.search(not_after, text, re.M), text


# `nohup demo.py &`, and `demo.py &` in a script: what ignores which signals for the demo it starts.
@pytest.mark.timeout(120)
@pytest.mark.parametrize("launcher, ignored", [
    (["nohup"], [signal.SIGHUP]),
    (["sh", "-c", '"$@" & wait $!', "sh"], [signal.SIGINT, signal.SIGQUIT])], ids=["nohup", "background job"])
def test_signals_ignored_at_its_start_stay_ignored(demo, tmp_path, launcher, ignored):
    """A logout (SIGHUP) does not end a demo started under `nohup`, nor a Ctrl-C or Ctrl-\\ at the terminal
    one started in the background by a script: it runs to its end."""
    if shutil.which(launcher[0]) is None:
        pytest.skip(f"{launcher[0]} is not installed")
    prelude, release = hold(tmp_path, "orvia_core._testing.pipeline:publish_model")
    d = demo(prelude=prelude, launcher=launcher)
    d.wait_for(r"^holding ")
    [pid] = children_of(d.proc.pid) if launcher[0] == "sh" else [d.proc.pid]
    try:
        for signum in ignored:
            os.kill(pid, signum)
        release()
        assert d.finish(100) == 0, d.output()
    finally:
        if alive(pid):  # the shell's child, which the fixture does not end
            os.kill(pid, signal.SIGKILL)
    text = d.output()
    assert "interrupted" not in text and "step table: 1000 rows" in text, text


# The demo's orderly stop never ends: it hangs when it stops the job service, and only the stop at once
# ends the program.
ORDERLY_STOP_HANGS = """
import threading
from orvia_core._testing.job_service import JobService

def hang(self, *exc):
    threading.Event().wait()

JobService.__exit__ = hang
"""


@pytest.mark.timeout(120)
@pytest.mark.parametrize("moment, second", [
    (r"^=== training", "taken"), (r"reach cycle 2 of", "announced"), (r"grasp cycle 1 of", "taken"),
    ("import", "taken"), ("import", "announced")])
def test_two_ctrl_c_in_quick_succession_end_it_at_once(demo, tmp_path, moment, second):
    """The second Ctrl-C follows the moment the demo took the first (`taken`), or once it said it stops
    (`announced`); during the long import of the orchestration module the interpreter runs no signal
    handler between the two."""
    prelude, release = ORDERLY_STOP_HANGS, None
    if moment == "import":
        module = "orvia_core.orchestration.orchestration"
        prelude, release = hold(tmp_path, module)
        prelude, moment = ORDERLY_STOP_HANGS + prelude, f"^holding {re.escape(module)}"
    d = demo(prelude=prelude)
    servers = d.wait_for(r"^=== images")
    d.wait_for(moment)
    d.send(signal.SIGINT)
    if second == "announced":
        d.wait_for(r"^interrupted", timeout=30)
    d.send(signal.SIGINT)
    if release is not None:
        release()
    text = assert_stopped(d, servers, timeout=30)
    assert "servers stopped" in text


STUCK_HISTORIAN = """
import asyncio
from orvia_core.networking.remote_historian.v2.rowkeeper import Rowkeeper

async def disconnect(self):
    while True:
        try:
            await asyncio.sleep(100)
        except asyncio.CancelledError:
            pass

Rowkeeper.disconnect = disconnect
"""


@pytest.mark.timeout(120)
def test_one_ctrl_c_ends_it_also_when_the_historian_never_shuts_down(demo):
    """Its orderly stop is bounded: past the bound the demo stops its servers and ends at once."""
    d = demo(prelude=STUCK_HISTORIAN)
    servers = d.wait_for(r"^=== images")
    d.wait_for(r"reach cycle 1 of")
    d.send(signal.SIGINT)
    assert_stopped(d, servers, timeout=90)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("moment", [r"^=== images", r"^  fetched", r"reach cycle 1 of", r"^=== summary"])
def test_a_killed_demo_leaves_no_server_running_and_no_temporary_folder(demo, moment):
    """SIGKILL ends the demo before it can do anything: what it started (the servers, and the helper that
    removes its temporary folder then) goes with it."""
    d = demo()
    servers = d.wait_for(r"^=== images")
    d.wait_for(moment)
    d.proc.send_signal(signal.SIGKILL)
    d.finish(30)
    assert servers and not wait_gone(servers, 10)
    assert not os.listdir(d.tmpdir)


# The helper that removes the demo's temporary folder, held between making the folder and sending its path
# to the demo until the demo is gone: the moment a kill at the demo's start finds it in.
CLEANER_HELD = f"""
import sys
sys.path.insert(0, {os.path.dirname(DEMO)!r})
import demo_supervisor
demo_supervisor._CLEANER = '''
import os, time
parent, write = os.getppid(), os.write
def held(fd, data):
    while os.getppid() == parent:
        time.sleep(0.01)
    return write(fd, data)
os.write = held
''' + demo_supervisor._CLEANER
"""


@pytest.mark.timeout(60)
def test_a_demo_killed_while_its_cleaner_starts_leaves_no_temporary_folder(demo):
    """SIGKILL while the helper has made the temporary folder and not yet handed it over: its hand-over
    fails (the demo's end of the pipe is closed), and it removes the folder all the same."""
    d = demo(prelude=CLEANER_HELD)
    deadline = time.monotonic() + 30
    while not os.listdir(d.tmpdir):
        assert time.monotonic() < deadline and d.proc.poll() is None, d.output()
        time.sleep(0.01)
    [cleaner] = [pid for pid in processes_with(d.tmpdir) if pid != d.proc.pid]
    d.proc.send_signal(signal.SIGKILL)
    d.finish(30)
    assert not wait_gone([cleaner], 10)
    assert not os.listdir(d.tmpdir)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("until", [3, r"reach cycle 1 of"])
def test_a_closed_output_ends_it_quietly_and_in_order(tmp_path, until):
    """`demo.py | head -3`: the reader goes after three lines (or after the first cycle); the demo stops as
    on a signal, and says nothing."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    proc = subprocess.Popen([sys.executable, DEMO, str(tmp_path / "out")], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=str(tmpdir)))
    try:
        read, lines, servers = b"", [], []
        deadline = time.monotonic() + 60
        while len(lines) < until if isinstance(until, int) else not re.search(until, "".join(lines)):
            assert select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))[0], lines
            chunk = os.read(proc.stdout.fileno(), 1 << 16)
            assert chunk, lines
            read += chunk
            lines = read.decode().splitlines(keepends=True)
            servers = servers or children_of(proc.pid)
        proc.stdout.close()
        code = proc.wait(60)
        errors = proc.stderr.read().decode()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert code == 128 + signal.SIGPIPE and errors == "", errors
    assert not wait_gone(servers, 10) and not os.listdir(tmpdir)
    assert_cycles_in_step_table(tmp_path / "out", [(s, n) for s, n, _ in printed_cycles("".join(lines))])


def processes_with(tmpdir):
    """The processes that run with `tmpdir` as their TMPDIR: a demo started with it and all it started,
    wherever they were moved in the process tree."""
    found, mark = [], b"TMPDIR=" + os.fsencode(tmpdir) + b"\0"
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if mark in f.read() + b"\0":
                        found.append(int(entry))
            except OSError:
                pass
    return found


@pytest.mark.timeout(120)
@pytest.mark.parametrize("output", ["closed", "full"])
def test_an_output_closed_or_full_from_the_start_ends_it_quietly_and_in_order(tmp_path, output):
    """`demo.py out >&-` and `demo.py out > /dev/full`: nothing it prints can be written; it stops as
    when its reader goes, and says nothing."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    with open("/dev/full", "wb") as full:
        proc = subprocess.Popen([sys.executable, DEMO, str(tmp_path / "out")], stderr=subprocess.PIPE,
                                stdout=full if output == "full" else None, env=dict(os.environ, TMPDIR=str(tmpdir)),
                                preexec_fn=(lambda: os.close(1)) if output == "closed" else None)
    try:
        errors = proc.communicate(timeout=60)[1].decode()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 128 + signal.SIGPIPE and errors == "", errors
    assert not wait_gone(processes_with(tmpdir), 10) and not os.listdir(tmpdir)


@pytest.mark.timeout(120)
def test_a_second_run_into_a_running_ones_folder_is_refused_and_touches_nothing(demo, tmp_path):
    """Two runs into one folder: the second, started while the first is about to draw its plot (its tables
    written), names the first and leaves everything as it was; the first then ends as it would alone."""
    prelude, release = hold(tmp_path, "matplotlib.figure:Figure.savefig")
    first = demo(prelude=prelude)
    first.wait_for(r"^holding ")

    before = contents(tmp_path)
    second = demo()
    assert second.finish(60) != 0
    lines = second.output().splitlines()
    assert lines == [f"demo.py: {first.out} is in use by the demo run with pid {first.proc.pid}; wait for it to "
                     "end, or give the demo another folder"], lines
    assert contents(tmp_path) == before

    release()
    assert first.finish(60) == 0, first.output()
    text = first.output()
    assert "steps answered by the agent node: 1000" in text and "step table: 1000 rows" in text, text


@pytest.mark.timeout(60)
@pytest.mark.parametrize("server, said", [
    (None, "redis-server is not installed (`make setup` installs it)"),
    ("#!/bin/sh\nexit 3\n", "{bin}/redis-server did not start: it ended before it answered (exit code 3)")],
    ids=["missing", "ends at once"])
def test_without_a_working_redis_server_it_says_so_and_touches_nothing(tmp_path, server, said):
    """No redis-server, or one that ends at once: one line, and an earlier run's results are all kept."""
    out = tmp_path / "out"
    (out / "historian").mkdir(parents=True)
    (out / "historian" / "steps.parquet").write_text("earlier")
    (out / "pick.json").write_text("{}")
    (out / ".orvia-demo").write_text("historian\npick.json\n")
    (out / "note.txt").write_text("mine")
    tmpdir, bin_dir = tmp_path / "tmp", tmp_path / "bin"
    tmpdir.mkdir()
    bin_dir.mkdir()
    path = str(bin_dir)
    if server is not None:
        (bin_dir / "redis-server").write_text(server)
        (bin_dir / "redis-server").chmod(0o755)
        path += os.pathsep + os.environ["PATH"]
    before = contents(out)
    proc = subprocess.run([sys.executable, DEMO, str(out)], capture_output=True, text=True, timeout=50,
                          env=dict(os.environ, PATH=path, TMPDIR=str(tmpdir)))
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert (proc.stdout + proc.stderr).splitlines() == [
        f"demo.py: {said.format(bin=bin_dir)}; nothing was changed"]
    assert contents(out) == before
    assert not os.listdir(tmpdir)


@pytest.fixture
def small_disk(tmp_path):
    """Mounts a file system of a given size (tmpfs) under `tmp_path`, for as long as the test runs; needs
    root, as the suite has in CI."""
    mounted = []

    def mount(size):
        where = tmp_path / "disk"
        where.mkdir()
        if shutil.which("mount") is None:
            pytest.skip("no mount command here to make a small file system with")
        proc = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(where)],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            pytest.skip(f"a small file system cannot be mounted here (it needs root): {proc.stderr.strip()}")
        mounted.append(where)
        return where

    yield mount
    for where in mounted:
        subprocess.run(["umount", "--lazy", str(where)], capture_output=True)


def fill(disk):
    """Takes every byte left on `disk`."""
    with open(disk / "filler", "wb", buffering=0) as f:
        for size in (1 << 16, 1 << 12, 1):
            try:
                while True:
                    f.write(b"\0" * size)
            except OSError as exc:
                assert exc.errno == errno.ENOSPC, exc


def make_read_only(disk):
    """Mounts `disk` read-only again; this waits while a file is open for writing there, which a held demo
    never keeps for long (a bound, not a pause)."""
    deadline = time.monotonic() + 30
    while True:
        proc = subprocess.run(["mount", "-o", "remount,ro", str(disk)], capture_output=True, text=True)
        if proc.returncode == 0:
            return
        assert time.monotonic() < deadline, proc.stderr
        time.sleep(0.05)


NO_SPACE, READ_ONLY = os.strerror(errno.ENOSPC), os.strerror(errno.EROFS)


# Where the disk fails: full from the start (4 KiB: the list of its results fits, its first document not),
# or filled up or made read-only while the run is held at a step (its first model published, before any
# step is written; its plot about to be drawn); what the demo then says and of which path.
@pytest.mark.timeout(120)
@pytest.mark.parametrize("at, change, cause, path", [
    (None, None, NO_SPACE, "pick.json"),
    ("orvia_core._testing.pipeline:publish_model", fill, NO_SPACE, "historian"),
    ("orvia_core._testing.pipeline:publish_model", make_read_only, READ_ONLY, "historian"),
    ("matplotlib.figure:Figure.savefig", fill, NO_SPACE, "mean_reward_per_cycle.png"),
    ("matplotlib.figure:Figure.savefig", make_read_only, READ_ONLY, "mean_reward_per_cycle.png")],
    ids=["full from the start", "full during the training", "read-only during the training",
         "full during the summary", "read-only during the summary"])
def test_a_write_failure_stops_the_demo_in_order_with_one_line(demo, small_disk, tmp_path, at, change, cause, path):
    disk = small_disk("4k" if at is None else "16m")
    out = disk / "out"
    prelude = release = None
    if at is not None:
        prelude, release = hold(tmp_path, at)
    d = demo(out=out, prelude=prelude)
    servers = d.wait_for(r"^=== images")
    if at is not None:
        d.wait_for(r"^holding ")
        change(disk)
        release()
    code = d.finish(60)
    text = d.output()
    assert code == 1, text
    said = [line for line in text.splitlines() if line.startswith("demo.py:")]
    assert said == [f"demo.py: {cause}: {out / path}"], text
    assert "Traceback" not in text and "[Rowkeep]" not in text and "demo finished" not in text, text
    assert not wait_gone(servers, 10), f"servers left running:\n{text}"
    assert not os.listdir(d.tmpdir), text


@pytest.mark.timeout(60)
@pytest.mark.parametrize("case, expected", [
    ("checkout", "is not empty and holds no results of an earlier demo run"),
    ("notes", "is not empty and holds no results of an earlier demo run"),
    ("file", "is a file, not a folder"),
    ("dangling link", "is a symbolic link to a missing"),
    ("marker link", ".orvia-demo is a symbolic link"),
    ("marker folder", ".orvia-demo is a folder"),
    ("marker hard link", ".orvia-demo is a file with 2 names (a hard link)"),
    ("unlisted bundle, a link to a file inside", "bundle is a folder that"),
    ("unlisted bundle, a link to a folder inside", "bundle is a folder that"),
    ("help", None)])
def test_folders_it_must_not_clean(tmp_path, case, expected):
    """A folder with content the demo did not make is refused and left as it was; a file or a link that
    leads nowhere is named as what it is, and so is a list of an earlier run's results that is not a
    file of its own (a link, or a hard link, to the user's file outside, say), and a folder where it
    makes an output that the list does not name (links inside it to the user's files must not be
    written through); --help prints the usage and runs nothing."""
    target = tmp_path / "target"
    if case == "checkout":
        (target / ".git").mkdir(parents=True)
        (target / ".git" / "HEAD").write_text("ref: refs/heads/main\n")
        (target / "README.md").write_text("readme")
    elif case == "notes":
        target.mkdir()
        (target / "notes.txt").write_text("mine")
    elif case == "file":
        target.write_text("mine")
    elif case == "dangling link":
        target.symlink_to(tmp_path / "missing")
    elif case == "marker link":
        target.mkdir()
        (tmp_path / "v.txt").write_text("mine")
        (target / ".orvia-demo").symlink_to("../v.txt")
    elif case == "marker folder":
        (target / ".orvia-demo").mkdir(parents=True)
    elif case == "marker hard link":
        # Another name of the user's file, which lists the name of one of the demo's outputs.
        (target / "historian").mkdir(parents=True)
        (target / "historian" / "steps.parquet").write_text("mine")
        (tmp_path / "v.txt").write_text("historian\n")
        os.link(tmp_path / "v.txt", target / ".orvia-demo")
    elif case.startswith("unlisted bundle"):
        # An earlier run's folder that lists its tables only: they stay too, as nothing is done.
        (target / "historian").mkdir(parents=True)
        (target / "historian" / "steps.parquet").write_text("earlier")
        (target / ".orvia-demo").write_text("historian\n")
        (tmp_path / "v.txt").write_text("mine")
        (tmp_path / "elsewhere").mkdir()
        (tmp_path / "elsewhere" / "kept.txt").write_text("kept")
        if case.endswith("a file inside"):
            (target / "bundle").mkdir()
            (target / "bundle" / "the_agent.json").symlink_to(tmp_path / "v.txt")
        else:
            (target / "bundle" / "agents" / "reach").mkdir(parents=True)
            (target / "bundle" / "agents" / "reach" / "checkpoint").symlink_to(tmp_path / "elsewhere")
    before = contents(tmp_path)
    args = ["--help"] if case == "help" else ["." if case == "checkout" else target]
    proc = subprocess.run([sys.executable, DEMO, *map(str, args)], cwd=target if case == "checkout" else tmp_path,
                          capture_output=True, text=True, timeout=50)
    after = contents(tmp_path)
    assert after == before, proc.stdout + proc.stderr
    if case == "help":
        assert proc.returncode == 0 and proc.stdout.startswith("usage: demo.py [-h] [output]"), proc.stdout
    else:
        assert proc.returncode == 2 and len(proc.stderr.splitlines()) == 1, proc.stderr
        assert expected in proc.stderr, proc.stderr


def fake_checkout(tmp_path):
    """A checkout with an editable install of it recorded in a site folder of its own: what the
    Makefile's freshness check reads (the record of the install, its modules, and the sources)."""
    tree, site = tmp_path / "tree", tmp_path / "site"
    for name in ("Makefile", "CMakeLists.txt", "pyproject.toml"):
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(os.path.join(ROOT, name), tree / name)
    (tree / "cpp" / "images").mkdir(parents=True)
    (tree / "cpp" / "images" / "tags.cpp").write_text("// source")
    (tree / "src" / "orvia_core" / "examples" / "template").mkdir(parents=True)
    (tree / "src" / "orvia_core" / "examples" / "template" / "pyproject.toml").write_text("")
    (tree / "src" / "orvia_core" / "utils").mkdir(parents=True)
    module = site / "orvia_core" / "utils" / "images.so"
    module.parent.mkdir(parents=True)
    module.write_bytes(b"\0")
    info = site / "orvia_core-0.1.0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: orvia_core\nVersion: 0.1.0\n")
    (info / "direct_url.json").write_text('{"dir_info": {"editable": true}, "url": "file://%s"}' % tree)
    (info / "RECORD").write_text("orvia_core/utils/images.so,,\norvia_core-0.1.0.dist-info/RECORD,,\n"
                                 "orvia_core-0.1.0.dist-info/direct_url.json,,\n")
    # Sources last changed 100 s ago, installed 50 s ago.
    for path in [tree, *tree.rglob("*")]:
        os.utime(path, (time.time() - 100,) * 2)
    os.utime(info / "RECORD", (time.time() - 50,) * 2)
    return tree, site


def make(tree, *args, site=None):
    """Runs make in `tree` without its set-up step; the install command is echoed, not run."""
    env = dict(os.environ, PYTHONPATH=str(site)) if site else None
    proc = subprocess.run(["make", "-C", str(tree), "--no-print-directory", "-o", "setup", *args,
                           f"PY={sys.executable}", "PIP=echo pip"], capture_output=True, text=True, env=env,
                          timeout=50)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


@pytest.mark.timeout(60)
@pytest.mark.parametrize("change", [None, "source", "new source", "build file", "template", "python source",
                                    "module gone", "other checkout", "not installed"])
def test_make_builds_only_when_the_install_is_not_current(tmp_path, change):
    if shutil.which("make") is None:
        pytest.skip("make is not installed")
    tree, site = fake_checkout(tmp_path)
    if change == "source":
        (tree / "cpp" / "images" / "tags.cpp").write_text("// changed")
    elif change == "new source":
        (tree / "cpp" / "images" / "digest.cpp").write_text("// new")
        os.utime(tree / "cpp" / "images" / "digest.cpp", (time.time() - 100,) * 2)
    elif change == "build file":
        (tree / "CMakeLists.txt").touch()
    elif change == "template":
        (tree / "src" / "orvia_core" / "examples" / "template" / "pyproject.toml").touch()
    elif change == "python source":
        (tree / "src" / "orvia_core" / "utils" / "helpers.py").write_text("")
    elif change == "module gone":
        (site / "orvia_core" / "utils" / "images.so").unlink()
    elif change == "other checkout":
        (site / "orvia_core-0.1.0.dist-info" / "direct_url.json").write_text(
            '{"dir_info": {"editable": true}, "url": "file:///elsewhere"}')
    elif change == "not installed":
        shutil.rmtree(site / "orvia_core-0.1.0.dist-info")
    assert ("install" in make(tree, "built", site=site)) == (change not in (None, "python source"))


@pytest.mark.timeout(60)
def test_make_test_demo_and_bench_build_only_when_needed_and_make_build_always(tmp_path):
    if shutil.which("make") is None:
        pytest.skip("make is not installed")
    tree, _ = fake_checkout(tmp_path)
    for target in ("test", "demo", "bench"):
        assert '"$BUILT_IS_CURRENT" || echo pip install' in make(tree, "-n", target), target
    assert make(tree, "-n", "build").startswith("echo pip install")


@pytest.mark.timeout(30)
async def test_stopping_the_reply_router_ends_the_requests_still_waiting(redis_url):
    """The demo's simulators and trainer wait on the router; its stop must not leave them waiting for
    replies no node will send."""
    client = aioredis.Redis.from_url(redis_url)
    router = pl.ReplyRouter(client).start()
    try:
        waiting = asyncio.create_task(router.request({"type": "reset"}, "c-1", "sim-1", timeout=20))
        async with asyncio.timeout(10):
            while "c-1" not in router.waiting:
                await asyncio.sleep(0.01)
        await router.stop()
        with pytest.raises(pl.RouterStopped):
            await asyncio.wait_for(waiting, 10)
    finally:
        await router.stop()
        await client.aclose()


class HeldClient:
    """A client whose stream writes wait until let go."""

    def __init__(self):
        self.written = asyncio.Event()
        self.go_on = asyncio.Event()

    async def xadd(self, *args, **kwargs):
        self.written.set()
        await self.go_on.wait()


@pytest.mark.timeout(30)
async def test_a_request_cut_short_after_the_router_stopped_leaves_no_error_unread():
    """The router's stop fails the reply a request waits for while the request is still sending; the request
    is then cancelled (the run stops).  Nobody reads that failure, and nothing may report it as lost."""
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda loop, context: reported.append(context))

    async def cut_short():
        client = HeldClient()
        router = pl.ReplyRouter(client)
        request = asyncio.create_task(router.request({"type": "step"}, "c-1", "sim-1"))
        await asyncio.wait_for(client.written.wait(), 10)
        reply = weakref.ref(router.waiting["c-1"])
        await router.stop()
        request.cancel()
        await asyncio.gather(request, return_exceptions=True)
        return reply

    try:
        reply = await cut_short()
        for _ in range(100):  # until the loop has let go of the ended request
            gc.collect()
            if reply() is None:
                break
            await asyncio.sleep(0)
        assert reply() is None and not reported, reported
    finally:
        loop.set_exception_handler(None)
