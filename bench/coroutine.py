"""Cost of awaiting C++ coroutine methods against the same `async def` methods.

Three paths: a method that returns at once, a method that awaits another
method of the object (a chain of two coroutines), and a method whose await
suspends once through the event loop."""
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from _common import interleaved, median_ratio  # noqa: E402

from orvia_core._testing import _rtprobe as rt  # noqa: E402

N = 200_000


class PyBase:
    pass


Probe = rt.build_class(PyBase)


class PyProbe:
    def __init__(self, name):
        self.name = name

    async def trivial(self):
        return None

    async def hook(self, x):
        return x

    async def run(self, x):
        value = await self.hook(x)
        return (self.name, value)


async def py_await_one(awaitable):
    return await awaitable


async def trivial(obj, n):
    for _ in range(n):
        await obj.trivial()


async def chained(obj, n):
    for i in range(n):
        await obj.run(i)


async def suspending(await_one, n):
    for _ in range(n // 10):
        await await_one(asyncio.sleep(0))


# The first path is the bridge's own cost per call (the headline figure);
# the others add a nested await and a trip through the event loop.
CASES = [
    ("chain", "awaits a method", chained, Probe("bench"), PyProbe("bench")),
    ("suspend", "suspends once", suspending, rt.await_one, py_await_one),
    ("", "returns at once", trivial, Probe("bench"), PyProbe("bench")),
]


def main():
    for key, label, body, cpp, py in CASES:
        def run(target):
            return lambda: asyncio.run(body(target, N))

        run(cpp)(), run(py)()  # warm up
        # The two run once in every round, in the order `round_order` gives,
        # so that load from elsewhere hits both alike.
        times = interleaved({"cpp": run(cpp), "py": run(py)}, rounds=7, timer=time.thread_time)
        t_cpp, t_py = min(times["cpp"]), min(times["py"])
        count = N // 10 if body is suspending else N
        print(f"{label:16s} C++ {t_cpp / count * 1e9:6.0f} ns, async def {t_py / count * 1e9:6.0f} ns "
              f"(best of 7 rounds each; ratio the median of the rounds' pairs)")
        print(f"coroutine{'_' + key if key else ''}_ratio: {median_ratio(times, 'cpp', 'py'):.2f}")


if __name__ == "__main__":
    main()
