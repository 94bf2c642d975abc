"""The recursion guard also watches the thread's native stack: deep input raises RecursionError, never a signal;
and work that needs more stack than a thread has left runs where it has enough.

Every deep-work case runs in a child interpreter, so a crash shows as the child's death and not the session's.
"""
import resource
import subprocess
import sys
import textwrap
import threading
import traceback

import pytest
from deep_chains import CHAINS

from orvia_core._testing import _rtprobe as rt

PRELUDE = CHAINS + """
import sys
import threading

def outcome(work):
    try:
        return str(work())
    except RecursionError:
        return "RecursionError"

def in_thread(stack_size, work):
    threading.stack_size(stack_size)
    got = []
    thread = threading.Thread(target=lambda: got.append(outcome(work)))
    thread.start()
    thread.join()
    threading.stack_size(0)
    return got[0]
"""

# Deep work of the runtime's own kinds: a plain guarded C++ recursion, and
# await chains of C++ coroutines, of C++ and async def alternating, and of
# coroutines built before they run.
WORK = {
    "recursion": "lambda: rt.recurse(200_000)",
    "coroutines": "lambda: asyncio.run(rt.nested(200_000))",
    "mixed chain": "lambda: asyncio.run(py_link(200_000))",
    "unstarted chain": "lambda: asyncio.run(unstarted(300_000))",
}


def run_child(body, limits=None):
    """Runs PRELUDE + body in a fresh interpreter; returns its printed words."""
    def set_limits():
        for which, value in (limits or {}).items():
            resource.setrlimit(which, value)

    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=300, preexec_fn=set_limits)
    assert proc.returncode == 0, f"child died ({proc.returncode}): {proc.stderr[-2000:]}"
    return proc.stdout.split()


@pytest.mark.parametrize("work", list(WORK.values()), ids=list(WORK))
@pytest.mark.parametrize("stack_size", [128 * 1024, 512 * 1024, 4 << 20])
def test_deep_work_in_a_thread_raises_recursion_error_at_any_limit(work, stack_size):
    out = run_child(f"""
        sys.setrecursionlimit(10_000_000)
        print(in_thread({stack_size}, {work}))
        # The thread that hit the end of its stack ran shallow work afterwards,
        # and so does the next thread.
        print(in_thread({stack_size}, lambda: rt.recurse(20)))
    """)
    assert out == ["RecursionError", "20"]


def _stack_limits():
    soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
    cases = [pytest.param((1 << 20, hard), id="1MiB"), pytest.param((8 << 20, hard), id="8MiB")]
    if hard == resource.RLIM_INFINITY:
        cases.append(pytest.param((resource.RLIM_INFINITY, hard), id="unlimited"))
    return cases


@pytest.mark.parametrize("work", [WORK["recursion"], WORK["mixed chain"]], ids=["recursion", "mixed chain"])
@pytest.mark.parametrize("stack_limit", _stack_limits())
def test_deep_work_on_the_main_thread_follows_its_stack_limit(work, stack_limit):
    # The main thread's stack is the process's stack limit: RecursionError
    # where it runs out, the whole depth where it does not (unlimited).
    out = run_child(f"""
        sys.setrecursionlimit(10_000_000)
        print(outcome({work}))
        print(rt.recurse(20))
    """, {resource.RLIMIT_STACK: stack_limit})
    assert out[0] in ("RecursionError", "200000")
    if stack_limit[0] != resource.RLIM_INFINITY:
        assert out[0] == "RecursionError"
    assert out[1] == "20"


def test_a_stack_limit_raised_at_run_time_is_used():
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    if hard != resource.RLIM_INFINITY and hard < 256 << 20:
        pytest.skip("the hard stack limit leaves no room to raise the soft one")
    out = run_child("""
        import resource
        sys.setrecursionlimit(10_000_000)
        print(outcome(lambda: rt.recurse(200_000)))
        resource.setrlimit(resource.RLIMIT_STACK, (256 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))
        print(outcome(lambda: rt.recurse(200_000)))
    """, {resource.RLIMIT_STACK: (4 << 20, hard)})
    assert out == ["RecursionError", "200000"]


def in_small_thread(work, stack_size=256 * 1024):
    """work() in a thread with a small stack: ("ok", its result) or ("raised", the error)."""
    got = []

    def run():
        try:
            got.append(("ok", work()))
        except BaseException as error:  # noqa: B036 - carried to the test's thread
            got.append(("raised", error))

    threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        threading.stack_size(0)
    thread.join()
    return got[0]


def test_with_stack_runs_here_where_the_stack_is_enough_and_on_a_large_stack_elsewhere():
    def where(need):
        return lambda: (threading.get_ident(), rt.with_stack(need, threading.get_ident))

    here, there = in_small_thread(where(64 * 1024))[1]
    assert there == here
    here, there = in_small_thread(where(8 << 20))[1]
    assert there != here
    # On a thread of its own the stack asked for is there: work deeper than
    # the small thread could hold runs to its end, and a call in it that
    # asks for no more stays on it.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(100_000)
    try:
        assert in_small_thread(lambda: rt.with_stack(8 << 20, lambda: rt.recurse(20_000))) == ("ok", 20_000)
        assert in_small_thread(lambda: rt.recurse(20_000))[1].__class__ is RecursionError
        outer, inner = in_small_thread(lambda: rt.with_stack(8 << 20, where(1 << 20)))[1]
        assert outer == inner
    finally:
        sys.setrecursionlimit(limit)
    # The main thread's stack is large: it stays here.
    assert rt.with_stack(1 << 20, threading.get_ident) == threading.get_ident()


def test_with_stack_gives_back_what_the_call_returns_or_raises():
    import contextvars

    value = object()
    assert in_small_thread(lambda: rt.with_stack(8 << 20, lambda: value)) == ("ok", value)

    def fails():
        raise ValueError("from the call")

    outcome, error = in_small_thread(lambda: rt.with_stack(8 << 20, fails))
    assert outcome == "raised" and isinstance(error, ValueError) and str(error) == "from the call"
    assert "fails" in [frame.name for frame in traceback.extract_tb(error.__traceback__)]

    def interrupted():
        raise KeyboardInterrupt

    outcome, error = in_small_thread(lambda: rt.with_stack(8 << 20, interrupted))
    assert outcome == "raised" and isinstance(error, KeyboardInterrupt)

    # The call sees the context variables of the thread that asked.
    var = contextvars.ContextVar("var", default="unset")

    def with_var():
        var.set("set by the caller")
        return rt.with_stack(8 << 20, var.get)

    assert in_small_thread(lambda: contextvars.copy_context().run(with_var)) == ("ok", "set by the caller")
