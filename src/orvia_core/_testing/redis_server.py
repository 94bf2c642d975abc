"""A throw-away redis-server on a free loopback port (persistence off unless asked), for tests, the demo and
benchmarks."""
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import redis

_PR_SET_PDEATHSIG = 1
try:
    _prctl = ctypes.CDLL(None, use_errno=True).prctl
except (OSError, AttributeError):
    _prctl = None


def _dies_with(parent_pid):
    """The child's set-up before exec: the kernel kills it when its parent goes, however the parent ends."""
    def arm():
        if _prctl is not None:
            _prctl(_PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
        if os.getppid() != parent_pid:
            os._exit(1)  # the parent was gone before the signal was armed
    return arm


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerMissing(RuntimeError):
    """No redis-server program on this machine."""


def server_program():
    """The path of the redis-server program; ServerMissing when there is none."""
    exe = shutil.which("redis-server")
    if exe is None:
        raise ServerMissing("redis-server is not installed (`make setup` installs it)")
    return exe


class ServerFailed(RuntimeError):
    """The redis-server program did not start; the text says how it failed."""


class RedisServer:
    """Context manager: starts the server, yields itself (`url`), stops and cleans up on exit.

    The server also stops when the thread that started it ends (a crash or a kill of this process
    included), so start it from a thread that lives as long as the server should (the main thread)."""

    def __init__(self, start_timeout=10.0, persistent=False):
        self.start_timeout = start_timeout
        # An append-only file synced after every write: what the server answered survives a stop or a kill.
        self.persistent = persistent
        self.proc = None
        self.url = None
        self.port = None
        self._dir = None

    def start(self, port=None):
        """Starts the server (on `port`, or a free one) and waits until it answers; a persistent server halted
        before starts again with its data."""
        exe = server_program()
        self.port = port or free_port()
        self._dir = self._dir or tempfile.mkdtemp(prefix="orvia-redis-")
        persistence = ["--appendonly", "yes", "--appendfsync", "always"] if self.persistent else ["--appendonly", "no"]
        # Its own session: a terminal's Ctrl-C reaches Python only, which then stops it in order.  A
        # parent-death signal stops it when this process ends without stopping it.
        try:
            self.proc = subprocess.Popen(
                [exe, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", *persistence,
                 "--dir", self._dir],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                preexec_fn=_dies_with(os.getpid()))
        except OSError as exc:
            self.stop()
            raise ServerFailed(f"{exe} did not start: {exc.strerror}") from None
        self.url = f"redis://127.0.0.1:{self.port}/0"
        client = redis.Redis.from_url(self.url)
        deadline = time.monotonic() + self.start_timeout
        try:
            while True:
                try:
                    client.ping()
                    return self
                except redis.ConnectionError:
                    code = self.proc.poll()
                    if code is None and time.monotonic() <= deadline:
                        time.sleep(0.05)
                        continue
                    self.stop()
                    if code is None:
                        raise ServerFailed(f"{exe} did not start: no answer within {self.start_timeout:g} s")
                    ended = f"exit code {code}" if code >= 0 else f"killed by signal {-code}"
                    raise ServerFailed(f"{exe} did not start: it ended before it answered ({ended})")
        finally:
            client.close()

    def restart(self):
        """Stops the server and starts a new one on the same port, without the old data."""
        port = self.port
        self.stop()
        return self.start(port)

    def halt(self, signum=signal.SIGTERM):
        """Ends the server with `signum` and waits for it, keeping its folder: `start(port)` brings it back."""
        if self.proc is not None:
            self.proc.send_signal(signum)
            self.proc.wait(timeout=30)
            self.proc = None

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
            self.proc = None
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def kill(self):
        """Stops the server at once (SIGKILL), for a program that must end now."""
        if self.proc is not None:
            self.proc.kill()
        self.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
