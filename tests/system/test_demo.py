"""The demo (`make demo`) run as a user would: to the end, and interrupted with Ctrl-C."""
import os
import signal
import subprocess
import sys

import pytest

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "demo.py")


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


def start_demo(out):
    # Ctrl-C reaches a program started from a terminal with its default action, also when this suite
    # itself runs with SIGINT ignored (as a background job).
    return subprocess.Popen([sys.executable, DEMO, str(out)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


@pytest.mark.timeout(120)
def test_demo_runs_to_its_summary(tmp_path):
    proc = start_demo(tmp_path / "out")
    out, _ = proc.communicate(timeout=100)
    assert proc.returncode == 0, out
    assert "steps answered by the agent node: 1000" in out
    assert "step table: 1000 rows" in out
    assert (tmp_path / "out" / "mean_reward_per_cycle.png").stat().st_size > 0


@pytest.mark.timeout(120)
def test_ctrl_c_stops_the_demo_and_its_servers(tmp_path):
    proc = start_demo(tmp_path / "out")
    children = []
    for line in proc.stdout:
        children = children_of(proc.pid) or children
        if line.startswith("=== training"):
            break
    assert children, "the demo started no server"
    proc.send_signal(signal.SIGINT)
    rest, _ = proc.communicate(timeout=60)
    assert proc.returncode == 130, rest
    assert "interrupted" in rest
    assert not [pid for pid in children if alive(pid)]
