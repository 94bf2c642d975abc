"""The recursion guard also watches the thread's native stack: deep input raises RecursionError, never a signal.

Every case runs in a child interpreter, so a crash shows as the child's death and not the session's.
"""
import resource
import subprocess
import sys
import textwrap

import pytest
from deep_chains import CHAINS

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
