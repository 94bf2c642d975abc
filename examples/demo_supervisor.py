"""How the demo runs and how it ends: the signals that stop it, a write failure that ends it with one line,
a standard output that can no longer be written, the event loop the run's work is supervised on, and the
helper process that removes the run's temporary folder however the demo ends.

The demo imports this first, before anything slow: it needs only the smallest standard modules, so that
the stop signals are handled from the start."""
import contextlib
import errno
import os
import signal
import sys
import threading
import time

T0 = time.monotonic()


def _signals(*names):
    return tuple(getattr(signal, name) for name in names if hasattr(signal, name))


# Every signal that ends a program by default and that someone sends it (Ctrl-C, Ctrl-\, a hang-up, `kill`,
# a timer, a resource limit, a real-time signal) stops the demo in order.  Left out: SIGKILL (the helper
# process removes the temporary folder then), the faults a program raises on itself (SIGSEGV, SIGBUS,
# SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS), and SIGPIPE and SIGXFSZ, which the interpreter ignores so that
# the write fails instead.
STOP_SIGNALS = _signals("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGVTALRM",
                        "SIGPROF", "SIGXCPU", "SIGIO", "SIGPWR", "SIGSTKFLT")
if hasattr(signal, "SIGRTMIN"):
    STOP_SIGNALS += tuple(range(signal.SIGRTMIN, signal.SIGRTMAX + 1))

# The causes of a failed write that the user can mend (space, permissions, a read-only or failing disk):
# the demo names them in one line rather than as a traceback.
WRITE_ERRNOS = {errno.ENOSPC, errno.EDQUOT, errno.EROFS, errno.EACCES, errno.EPERM, errno.EFBIG, errno.EIO}

# The exit code of a run whose standard output could no longer be written, as a pipe's gone reader ends a
# program.
OUTPUT_GONE_EXIT = 128 + signal.SIGPIPE


def say(text, fd=2):
    """Writes to stderr (or `fd`) without Python's buffers, from any thread; a closed one is ignored."""
    try:
        os.write(fd, text.encode(errors="backslashreplace"))
    except OSError:
        pass


def signal_name(signum):
    try:
        return signal.Signals(signum).name
    except ValueError:
        return f"signal {signum}"


class WriteFailed:
    """A write of the run that failed for a cause the user can mend: its cause and path, in one line."""

    def __init__(self, code, path):
        self.code, self.path = code, path

    @classmethod
    def of(cls, error, path):
        """The failure that `error` reports (None for any other error); `path` names where the run wrote
        when the error names no file."""
        if not isinstance(error, OSError) or error.errno not in WRITE_ERRNOS:
            return None
        return cls(error.errno, os.fsdecode(error.filename) if isinstance(error.filename, (str, bytes)) else path)

    def __str__(self):
        return f"{os.strerror(self.code)}: {self.path}"


# What the run writes at the moment, innermost last: the path a write failure that names no file is
# named by.
WRITING = []


@contextlib.contextmanager
def writing(path):
    """Marks what the work inside writes: a failure there that names no file names `path`."""
    WRITING.append(path)
    try:
        yield
    except OSError as exc:
        if exc.filename is None:
            exc.filename = path
        raise
    finally:
        WRITING.pop()


class OutputGone(Exception):
    """Standard output can no longer be written: its reader went, it was closed, or it is full."""


class Console:
    """Standard output for the run's report, written as it comes, without a buffer of Python's.  A write
    that fails raises `OutputGone`: the run then stops in order and says nothing.  Nothing is kept to be
    written later, so the interpreter's exit has nothing left that could fail."""

    def __init__(self, fd, is_open):
        self.fd, self.gone = fd, not is_open
        stream = sys.__stdout__
        self.encoding = getattr(stream, "encoding", None) or "utf-8"

    def write(self, text):
        if self.gone:
            raise OutputGone
        data = text.encode(self.encoding, errors="backslashreplace")
        try:
            while data:
                data = data[os.write(self.fd, data):]
        except OSError:
            self.gone = True
            raise OutputGone from None
        return len(text)

    def flush(self):
        pass  # nothing is kept

    def isatty(self):
        return not self.gone and os.isatty(self.fd)

    def fileno(self):
        return self.fd


def _plug_standard_fds():
    """Opens the null device on each of the standard descriptors 0, 1 and 2 that the demo was started
    without (`>&-`), so that no file it opens later takes that number and receives what is written there;
    which of them were open."""
    opened = {}
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
            opened[fd] = True
        except OSError:
            nowhere = os.open(os.devnull, os.O_RDWR)
            if nowhere != fd:
                os.dup2(nowhere, fd)
                os.close(nowhere)
            opened[fd] = False
    return opened


class Stops:
    """What ends the run before its end: a stop signal, a write failure, the stop at once.

    The interpreter runs a Python signal handler only between two steps of Python code, once however
    many signals came meanwhile (a long import in C, say).  So its C-level handler is made to write each
    signal's number to a pipe (the wakeup fd), and a thread of its own reads them, one by one, as they
    come.  Before the event loop is there, the first signal stops the servers and ends the program (no
    work has run); while the loop runs it sets the stop event the supervisor watches and `check` ends the
    work at its next step; while the servers stop it is only counted.  A second signal, or an orderly
    stop that does not end in time, stops the servers and ends the program at once.  A write failure
    (`fail`) stops the run in order as a first signal does, and is named once it is over."""

    def __init__(self):
        self.lock = threading.Lock()  # guards the fields below
        self.count = 0  # stop signals taken
        self.signum = None  # the first stop signal
        self.failure = None  # the first write failure (a WriteFailed), when it stopped the run
        self.phase = "starting"  # then "running" (the event loop is there), "closing", "done"
        self.loop = self.event = None  # the event loop while it is there, and its stop event
        # What a program ending at once still does (stop the servers, remove the temporary folder), last
        # first; `exiting` is held while it runs, and while an action is registered with what it undoes.
        self.at_exit = []
        self.exiting = threading.Lock()

    def install(self):
        opened = _plug_standard_fds()
        sys.stdout = Console(1, opened[1])
        read, write = os.pipe()
        os.set_blocking(write, False)
        signal.set_wakeup_fd(write, warn_on_full_buffer=False)
        for signum in STOP_SIGNALS:
            # A signal ignored when the demo starts (a hang-up under `nohup`, Ctrl-C and Ctrl-\ for a
            # background job of a script) stays ignored, as the caller asked.
            if signal.getsignal(signum) is not signal.SIG_IGN:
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
            first = self.count == 1 and self.failure is None
            phase = self.phase
        if not first or phase == "starting":
            self.exit_now()
        if phase == "closing":
            return  # its servers are being stopped: a second signal stops them at once
        say(f"\ninterrupted ({signal_name(signum)}): stopping in order (press Ctrl-C again to stop at once)\n")
        self._set_event()

    def fail(self, failure):
        """Stops the run in order for the write failure `failure`; it is named once the run is over.  Only
        the first reason to stop counts."""
        with self.lock:
            if self.stopping or self.phase in ("closing", "done"):
                return
            self.failure = failure
        self._set_event()

    def _set_event(self):
        with self.lock:
            loop, event = self.loop, self.event
        if loop is None:
            return  # not running yet (its start looks at `stopping`), or closing
        try:
            loop.call_soon_threadsafe(event.set)
        except RuntimeError:
            pass  # the loop has just closed: the run is over and closes what it opened

    @property
    def stopping(self):
        return self.count > 0 or self.failure is not None

    def check(self):
        """Ends the work here (as a cancellation) once a stop was asked for: the work calls it between its
        steps, so that a stop waits at most for the step under way (an import, say)."""
        if self.stopping:
            import asyncio

            raise asyncio.CancelledError

    def set_loop(self, loop):
        """Marks the event loop `loop` as there (None: gone); a stop asked meanwhile sets its event."""
        import asyncio

        with self.lock:
            if loop is None:
                self.phase, self.loop, self.event = "closing", None, None
                return
            self.phase, self.loop, self.event = "running", loop, asyncio.Event()
            if self.stopping:
                self.event.set()

    def closing(self):
        with self.lock:
            self.phase = "closing"

    def done(self):
        with self.lock:
            self.phase = "done"

    def exit_code(self):
        return 128 + self.signum

    def ending(self):
        """The line that says how a stopped run ended, and its exit code."""
        if self.failure is not None and self.signum is None:
            return f"demo.py: {self.failure}\n", 1
        return "\ninterrupted: servers stopped, nothing left running\n", self.exit_code()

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
            if self.stopping:
                line, code = self.ending()
                say(line, stderr)
                os._exit(code)
            say("\ndemo.py: a task of the run would not end; servers stopped\n", stderr)
            os._exit(1)


# How long a stopped run waits for its work to end once cancelled, and for the training run's nodes to
# shut down in order, before it stops at once.
CANCEL_GRACE = 5.0
CLOSE_GRACE = 10.0


async def supervise(work, stops):
    """Runs `work(closers)` until it ends or a stop comes.  On a stop the work is cancelled (again and
    again: a cancellation can get lost inside a library's wait) and what it opened is closed in order; so
    it is too when the work fails, before its error is raised here.  Returns the work's result, or None
    when stopped; a stop that does not end in time ends the program at once (`Stops.exit_now`)."""
    import asyncio

    closers = []
    task = asyncio.create_task(work(closers))
    stop = asyncio.create_task(stops.event.wait())
    await asyncio.wait({task, stop}, return_when=asyncio.FIRST_COMPLETED)
    stop.cancel()
    error = None
    if task.done() and not task.cancelled():
        error = task.exception()
        if error is None and not stops.stopping:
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
            stops.exit_now()
    if not task.done():
        stops.exit_now()
    if error is not None and not stops.stopping:
        raise error
    if not task.cancelled():
        task.exception()  # an error on the way out of a stopped run is not reported
    return None


async def _settle(loop):
    """Ends what is left on the loop, as `asyncio.run` does, but within bounds; False when something
    would not end."""
    import asyncio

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


def run_loop(work, stops):
    """Runs `supervise(work)` on a new event loop; a stop meanwhile sets the stop event."""
    import asyncio

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    stops.set_loop(loop)
    try:
        try:
            return loop.run_until_complete(supervise(work, stops))
        finally:
            if not loop.run_until_complete(_settle(loop)):
                stops.exit_now()
    finally:
        stops.set_loop(None)
        asyncio.set_event_loop(None)
        loop.close()


def watch_failures(stops, outdir):
    """Stops the run at the first write failure (a full disk, a read-only folder) that its modules report
    without raising it: a warning of theirs, or an error the interpreter would print as ignored (a file
    that cannot be closed after its failed write).  Either is named once, when the run is over: what such
    a failure brings after it (retries, a merge that cannot be written either) is not shown.  The modules'
    other warnings are shown as the interpreter would (their text alone, on stderr).  The historian's
    errors name no file, or a temporary one: its failures are named as failures under its folder."""
    import logging

    historian = os.path.join(outdir, "historian")

    class Watch(logging.Handler):
        def emit(self, record):
            if not stops.stopping:
                causes = list(record.args) if isinstance(record.args, tuple) else []
                if record.exc_info:
                    causes.append(record.exc_info[1])
                for cause in causes:
                    if WriteFailed.of(cause, historian) is not None:
                        stops.fail(WriteFailed(cause.errno, historian))
                        break
            if stops.failure is None:
                say(self.format(record) + "\n")

    logging.getLogger("orvia_core").addHandler(Watch(logging.WARNING))
    shown = sys.unraisablehook

    def unraisable(report):
        failure = WriteFailed.of(report.exc_value, WRITING[-1] if WRITING else outdir)
        if failure is None:
            shown(report)
        else:
            stops.fail(failure)

    sys.unraisablehook = unraisable


# The helper that removes the run's temporary folder: it makes the folder, sends its path, and waits for
# the demo's end, seen as the end of the pipe from the demo (whatever ended the demo, SIGKILL included).
# The demo sends a byte first when it has removed the folder itself.  A demo that ended before it took the
# path (its pipe closed, so the path cannot be sent) has ended too: the folder goes then as well.
_CLEANER = r"""
import os, shutil, sys, tempfile
try:
    folder = tempfile.mkdtemp(prefix="orvia-demo-")
except OSError as exc:
    try:
        os.write(1, ("!%d %s\0" % (exc.errno, exc.filename or "")).encode())
    except OSError:
        pass
    sys.exit(1)
kept = b""
try:
    os.write(1, os.fsencode(folder) + b"\0")
    os.close(1)
    kept = os.read(0, 1)
except OSError:
    pass
finally:
    if not kept:
        shutil.rmtree(folder, ignore_errors=True)
"""


class TemporaryFolder:
    """The run's temporary folder (`path`), made and watched by a helper process of its own that removes it
    when the demo ends without doing so.  The helper runs in a session of its own, so that a terminal's
    signals, which stop the demo in order, leave it waiting."""

    def __init__(self):
        import subprocess

        self.proc = subprocess.Popen([sys.executable, "-I", "-S", "-c", _CLEANER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        answer = self.proc.stdout.read().rstrip(b"\0")
        self.proc.stdout.close()
        if answer.startswith(b"!") or not answer:
            self.proc.stdin.close()
            self.proc.wait()
            code, _, name = answer[1:].decode().partition(" ")
            if not code:
                raise RuntimeError("could not make the demo's temporary folder")
            raise OSError(int(code), os.strerror(int(code)), name or None)
        self.path = os.fsdecode(answer)

    def removed(self):
        """Tells the helper that the folder is removed (or must stay), and lets it end."""
        try:
            self.proc.stdin.write(b"x")
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(5)
        except Exception:
            pass
