"""The demo (`make demo`) run as a user would: to the end, interrupted with Ctrl-C (once, or twice in
quick succession) at moments taken from its own output, killed, and given folders it must not clean."""
import asyncio
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pyarrow.parquet as pq
import pytest
import redis.asyncio as aioredis

from orvia_core._testing import pipeline as pl

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEMO = os.path.join(ROOT, "examples", "demo.py")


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


RUN_DEMO = """
import runpy, sys
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


class Demo:
    """The demo in a child process; its output is read line by line on a thread, so that a test can wait
    (bounded) for a line and act the moment it appears."""

    def __init__(self, *args, cwd=None, prelude=None):
        # `prelude`: Python run before the demo, in its process.
        command = [sys.executable, DEMO] if prelude is None else [sys.executable, "-c", prelude + RUN_DEMO, DEMO]
        # Ctrl-C reaches a program started from a terminal with its default action, also when this suite
        # itself runs with SIGINT ignored (as a background job).
        self.proc = subprocess.Popen([*command, *map(str, args)], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, cwd=cwd,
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

    def finish(self, timeout=60):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail(f"the demo did not end within {timeout}s:\n{self.output()}")
        self.reader.join(10)
        return code

    def output(self):
        return "".join(line for line in self.lines if line is not None)


@pytest.fixture
def demo():
    """Starts demos; any still running at the end is killed."""
    started = []

    def start(*args, **kwargs):
        started.append(Demo(*args, **kwargs))
        return started[-1]

    yield start
    for d in started:
        if d.proc.poll() is None:
            d.proc.kill()
            d.proc.wait()


@pytest.mark.timeout(120)
def test_demo_runs_to_its_summary(demo, tmp_path):
    out = tmp_path / "out"
    # An earlier run's folder, in which the user left a note: the run removes what the earlier run
    # listed as its own, and nothing else (not even a listed name that points outside the folder).
    (out / "historian").mkdir(parents=True)
    (out / "historian" / "stale.parquet").write_text("old")
    (out / "stale-result.txt").write_text("old")
    (out / "notes.txt").write_text("mine")
    (tmp_path / "outside.txt").write_text("mine too")
    (out / ".orvia-demo").write_text("# earlier run\nhistorian\nstale-result.txt\n../outside.txt\n")

    d = demo(out)
    assert d.finish(100) == 0, d.output()
    text = d.output()
    assert "steps answered by the agent node: 1000" in text
    assert "step table: 1000 rows" in text
    assert (out / "mean_reward_per_cycle.png").stat().st_size > 0
    assert (out / "notes.txt").read_text() == "mine" and (tmp_path / "outside.txt").read_text() == "mine too"
    assert not (out / "stale-result.txt").exists() and not (out / "historian" / "stale.parquet").exists()

    # The console counts cycles as the cycle summary (and so the plot) does.
    [cycle_table] = [f for f in (out / "historian").iterdir() if f.name.endswith("_cycle_summary.parquet")]
    cycles = [r for r in pq.read_table(cycle_table).to_pylist() if not r["is_metadata"]]
    for skill in ("reach", "grasp"):
        printed = [int(n) for n in re.findall(rf"  {skill} cycle (\d+) of \d+:", text)]
        assert printed == [r["cycle_index"] for r in cycles if r["skill_name"] == skill], text
    # Step rows carry the time of the step and the scenario of the skill being trained.
    [step_table] = [f for f in (out / "historian").iterdir()
                    if f.name.endswith(".parquet") and "cycle" not in f.name]
    rows = pq.read_table(step_table, columns=["episode_id", "timestamp", "scenario"]).to_pylist()
    started = os.stat(out / ".orvia-demo").st_mtime
    assert all(started - 5 <= r["timestamp"] <= time.time() for r in rows)
    # Each simulator runs the reach episodes 0-11, then the grasp episodes 0-7.
    assert {r["scenario"] for r in rows} == {"reach-target", "grasp-object"}
    assert sum(r["scenario"] == "grasp-object" for r in rows) == 400


# Moments of the run, each a line the demo prints (the signal follows at once): while the plugin is
# fetched, the orchestration initialised, the nodes started, a cycle's steps written and the historian
# drains them, the node switched to its second agent, and the last cycle done (the historian's last
# reads, the shutdown in order and the summary follow).
MOMENTS = [r"^=== kitloader", r"^=== orchestration", r"^=== training", r"reach cycle 1 of", r"^  grasp: ",
           r"grasp cycle 2 of"]


def assert_stopped(d, servers, timeout=60):
    code = d.finish(timeout)
    text = d.output()
    assert code == 130, text
    assert "interrupted" in text and "Traceback" not in text, text
    assert not wait_gone(servers, 10), f"servers left running:\n{text}"


@pytest.mark.timeout(120)
@pytest.mark.parametrize("moment", MOMENTS)
def test_ctrl_c_stops_the_demo_and_its_servers(demo, tmp_path, moment):
    d = demo(tmp_path / "out")
    servers = d.wait_for(r"^=== images")
    assert servers, "the demo started no server"
    d.wait_for(moment)
    d.proc.send_signal(signal.SIGINT)
    assert_stopped(d, servers)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("gap", [0.002, 0.02])
@pytest.mark.parametrize("moment", [r"^=== training", r"reach cycle 2 of", r"grasp cycle 1 of"])
def test_two_ctrl_c_in_quick_succession_end_it_at_once(demo, tmp_path, moment, gap):
    d = demo(tmp_path / "out")
    servers = d.wait_for(r"^=== images")
    d.wait_for(moment)
    d.proc.send_signal(signal.SIGINT)
    time.sleep(gap)
    d.proc.send_signal(signal.SIGINT)
    assert_stopped(d, servers, timeout=30)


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
def test_one_ctrl_c_ends_it_also_when_the_historian_never_shuts_down(demo, tmp_path):
    """Its orderly stop is bounded: past the bound the demo stops its servers and ends at once."""
    d = demo(tmp_path / "out", prelude=STUCK_HISTORIAN)
    servers = d.wait_for(r"^=== images")
    d.wait_for(r"reach cycle 1 of")
    d.proc.send_signal(signal.SIGINT)
    assert_stopped(d, servers, timeout=90)


@pytest.mark.timeout(120)
def test_a_killed_demo_leaves_no_server_running(demo, tmp_path):
    d = demo(tmp_path / "out")
    servers = d.wait_for(r"^=== images")
    d.wait_for(r"reach cycle 1 of")
    d.proc.send_signal(signal.SIGKILL)
    d.finish(30)
    assert servers and not wait_gone(servers, 10)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("case", ["checkout", "notes", "file", "help"])
def test_folders_it_must_not_clean(tmp_path, case):
    """A folder with content the demo did not make is refused and left as it was; a file is named as
    one; --help prints the usage and runs nothing."""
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
    before = sorted((p.relative_to(tmp_path), p.read_text() if p.is_file() else None) for p in tmp_path.rglob("*"))
    args = ["--help"] if case == "help" else ["." if case == "checkout" else target]
    proc = subprocess.run([sys.executable, DEMO, *map(str, args)], cwd=target if case == "checkout" else tmp_path,
                          capture_output=True, text=True, timeout=50)
    after = sorted((p.relative_to(tmp_path), p.read_text() if p.is_file() else None) for p in tmp_path.rglob("*"))
    assert after == before, proc.stdout + proc.stderr
    if case == "help":
        assert proc.returncode == 0 and proc.stdout.startswith("usage: demo.py [-h] [output]"), proc.stdout
    else:
        assert proc.returncode == 2 and "Traceback" not in proc.stderr, proc.stderr
        expected = "is a file, not a folder" if case == "file" else "is not empty and holds no results of an earlier demo run"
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
