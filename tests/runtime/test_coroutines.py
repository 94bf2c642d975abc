"""The C++ coroutine bridge as the event loop and the await machinery see it."""
import asyncio
import collections.abc
import gc
import resource
import subprocess
import sys
import textwrap
import traceback
import warnings

import pytest
from deep_chains import CHAINS

from orvia_core._testing import _rtprobe as rt


def test_is_a_coroutine_everywhere():
    coro = rt.return_value(1)
    try:
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        assert coro.__qualname__ == "return_value" and coro.__name__ == "return_value"
        assert coro.cr_await is None and coro.cr_running is False
    finally:
        coro.close()


@pytest.mark.parametrize("value", [None, 7, (1, 2), ValueError("as value"), StopIteration(3), [1]])
def test_asyncio_run_returns_values_unchanged(value):
    assert asyncio.run(rt.return_value(value)) is value


async def test_await_task_gather_wait_for():
    assert await rt.return_value("x") == "x"
    task = asyncio.create_task(rt.await_one(asyncio.sleep(0.01, result="slept")))
    assert await task == "slept"
    got = await asyncio.gather(rt.return_value(1), rt.await_one(asyncio.sleep(0, result=2)), rt.nested(5))
    assert got == [1, 2, 5]
    assert await asyncio.wait_for(rt.await_one(asyncio.sleep(0.01, result=3)), 1) == 3
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(rt.await_one(asyncio.sleep(10)), 0.02)


async def test_awaits_every_kind_of_awaitable():
    loop = asyncio.get_running_loop()
    lock, event, fut = asyncio.Lock(), asyncio.Event(), loop.create_future()

    async def py_coro():
        await asyncio.sleep(0)
        return "async def"

    loop.call_later(0.01, fut.set_result, "future")
    loop.call_later(0.01, event.set)
    results = await rt.await_all([
        asyncio.sleep(0.001, result="sleep"),
        lock.acquire(),
        event.wait(),
        fut,
        loop.run_in_executor(None, lambda: "executor"),
        py_coro(),
        rt.nested(3),
    ])
    assert results == ["sleep", True, True, "future", "executor", "async def", 3]
    assert lock.locked()


async def test_condition_wait_for_wakes_on_notify():
    cond = asyncio.Condition()
    state = {"ready": False}
    task = asyncio.create_task(rt.condition_wait(cond, lambda: state["ready"]))
    await asyncio.sleep(0.01)
    async with cond:
        state["ready"] = True
        cond.notify_all()
    assert await task is True
    assert not cond.locked()


async def test_non_awaitable_is_a_type_error():
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        await rt.await_one(42)


@pytest.mark.parametrize("fn, exc_type, text", [
    (rt.raise_runtime, RuntimeError, "boom"),
    (rt.raise_value, ValueError, "bad value"),
    (rt.raise_generic, Exception, "generic text"),
])
async def test_cpp_exceptions_reach_python(fn, exc_type, text):
    with pytest.raises(exc_type) as info:
        await fn(text)
    assert type(info.value) is exc_type and str(info.value) == text


async def test_python_exception_crosses_cpp_with_type_and_traceback():
    async def failing():
        await asyncio.sleep(0)
        raise KeyError("missing")

    with pytest.raises(KeyError) as info:
        await rt.await_one(failing())
    frames = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "failing" in frames

    async def fails_now():
        raise LookupError("caught in C++")

    assert await rt.catch_ordinary(fails_now()) == ("caught", "LookupError", "caught in C++")


async def test_cancellation_reaches_cpp_and_raii_releases_lock():
    lock, log = asyncio.Lock(), []
    task = asyncio.create_task(rt.hold_lock(lock, asyncio.sleep(10), log))
    await asyncio.sleep(0.01)
    assert lock.locked() and log == ["acquired"]
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert not lock.locked()
    assert log == ["acquired"]  # the body after the await never ran


async def test_cancellation_is_not_swallowed_by_ordinary_error_handling():
    event, log = asyncio.Event(), []
    task = asyncio.create_task(rt.wait_event(event, log))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == []


async def test_cleanup_awaited_outside_handler_then_rethrown():
    async def boom():
        raise OSError("disk")

    done = []

    async def cleanup():
        done.append(True)

    with pytest.raises(OSError, match="disk"):
        await rt.cleanup_then_rethrow(boom(), cleanup())
    assert done == [True]


def test_never_awaited_warning():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coro = rt.return_value(1)
        del coro
        gc.collect()
    assert any("coroutine 'return_value' was never awaited" in str(w.message) for w in caught)


def test_close_and_throw_on_fresh_coroutines():
    fresh = rt.return_value(1)
    fresh.close()
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        fresh.send(None)
    fresh2 = rt.return_value(1)
    with pytest.raises(ValueError, match="thrown"):
        fresh2.throw(ValueError("thrown"))
    with pytest.raises(RuntimeError):
        fresh2.send(None)
    fresh3 = rt.return_value(1)
    with pytest.raises(TypeError, match="non-None"):
        fresh3.send(5)
    fresh3.close()


class _Suspend:
    """An awaitable that yields once, then returns what it was sent."""

    def __await__(self):
        got = yield "suspended"
        return got


def test_send_throw_close_on_suspended_coroutine():
    coro = rt.await_one(_Suspend())
    assert coro.send(None) == "suspended"
    assert coro.cr_await is not None
    with pytest.raises(StopIteration) as stop:
        coro.send("resumed")
    assert stop.value.value == "resumed"

    for args in [(ZeroDivisionError("in"),), (ZeroDivisionError,), (ZeroDivisionError, "in", None)]:
        coro = rt.await_one(_Suspend())
        coro.send(None)
        with pytest.raises(ZeroDivisionError):
            coro.throw(*args)

    coro = rt.await_one(_Suspend())
    coro.send(None)
    coro.close()
    assert coro.close() is None
    with pytest.raises(RuntimeError):
        coro.send(None)

    lock, log = asyncio.Lock(), []
    coro = rt.hold_lock(lock, _Suspend(), log)
    coro.send(None)
    assert lock.locked()
    coro.close()  # GeneratorExit unwinds the frame: the guard releases the lock
    assert not lock.locked()


def test_throw_into_suspended_is_caught_as_ordinary_error():
    coro = rt.catch_ordinary(_Suspend())
    coro.send(None)
    with pytest.raises(StopIteration) as stop:
        coro.throw(KeyError("inner"))
    assert stop.value.value == ("caught", "KeyError", "'inner'")


@pytest.mark.memory_flatness
async def test_memory_flat_over_many_awaits():
    async def tick():
        return None

    await rt.await_many(lambda: asyncio.sleep(0), 20_000)  # warm up allocators
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert await rt.await_many(tick, 200_000) == 200_000
    assert await rt.await_many(lambda: rt.return_value(None), 200_000) == 200_000
    gc.collect()
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert after - before < 20_000  # KiB: no per-await growth


def _run_child(code):
    """Runs `code` in a fresh interpreter (a crash there must not take the test session down)."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, f"child died ({proc.returncode}): {proc.stderr[-2000:]}"
    return proc.stdout.split()


@pytest.mark.parametrize("call", ["send(None)", "throw(KeyError('again'))", "close()"])
def test_reentrant_call_from_the_awaited_object_is_refused(call):
    # The awaitable the coroutine waits on calls back into that same coroutine.
    out = _run_child(f"""
        from orvia_core._testing import _rtprobe as rt

        class CallsBack:
            outer = None

            def __await__(self):
                got = yield "suspended"
                try:
                    self.outer.{call}
                except ValueError as exc:
                    print(str(exc).replace(" ", "_"), self.outer.cr_running)
                return got

        awaitable = CallsBack()
        coro = awaitable.outer = rt.await_one(awaitable)
        assert coro.send(None) == "suspended"
        try:
            coro.send("resumed")
        except StopIteration as stop:
            print(stop.value)
        print(coro.cr_running)
    """)
    assert out == ["coroutine_already_executing", "True", "resumed", "False"]


@pytest.mark.parametrize("chain", [
    "rt.nested(100_000)",  # C++ coroutines awaiting each other
    "py_link(100_000)",  # C++ and async def alternating
    "unstarted(300_000)",  # built before running: the chain is also freed link by link
])
def test_deep_await_chain_raises_recursion_error(chain):
    out = _run_child(CHAINS + textwrap.dedent(f"""
        try:
            asyncio.run({chain})
        except RecursionError:
            print("RecursionError")
        print(asyncio.run(rt.nested(200)))
    """))
    assert out == ["RecursionError", "200"]
