"""Historians of a consumer group in child processes (rk_group_child.py): started, stopped where a
test has them stop themselves, killed."""
import json
import os
import select
import signal
import subprocess
import sys
import time

CHILD = os.path.join(os.path.dirname(__file__), "rk_group_child.py")


def spawn(redis_url, out, consumer=None, env=None, attrs=None, log_path=None):
    """A historian child process writing into `out`, once its loop runs; its log goes to `log_path`
    (by default `out` + ".log")."""
    proc_env = dict(os.environ, **(env or {}), RK_ATTRS=json.dumps(attrs or {}))
    log_path = log_path or log_of(out)
    with open(log_path, "w") as log:
        proc = subprocess.Popen([sys.executable, CHILD, redis_url, out] + ([consumer] if consumer else []),
                                stdout=subprocess.PIPE, stderr=log, text=True, env=proc_env)
    ready, _, _ = select.select([proc.stdout], [], [], 60)
    line = proc.stdout.readline().strip() if ready else ""
    if line != "ready":
        kill(proc)
        raise AssertionError(f"the historian did not start ({line!r}): {open(log_path).read()}")
    return proc


def log_of(out):
    return out + ".log"


def wait_stopped(proc, timeout=60.0):
    """Waits until `proc` has stopped itself (SIGSTOP)."""
    deadline = time.monotonic() + timeout
    while True:
        assert proc.poll() is None, "the historian process ended early"
        with open(f"/proc/{proc.pid}/status") as status:
            if any(line.startswith("State:") and "T" in line.split()[1] for line in status):
                return
        assert time.monotonic() < deadline, "the historian process did not stop in time"
        time.sleep(0.02)


def stop_and_cut_off(proc, client, consumer):
    """Stops `proc` (SIGSTOP) and kills its connections to the server (those named after `consumer`), so that
    no read it left waiting there takes what comes meanwhile."""
    proc.send_signal(signal.SIGSTOP)
    wait_stopped(proc)
    for c in client.client_list():
        if c.get("name") == consumer:
            client.client_kill_filter(_id=c["id"])


def kill(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(10)
    proc.stdout.close()
