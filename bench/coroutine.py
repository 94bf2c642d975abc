"""Cost of `await obj.method()` on a C++ coroutine method against an `async def` method."""
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of  # noqa: E402

from orvia_core._testing import _rtprobe as rt  # noqa: E402

N = 200_000


class PyBase:
    pass


Probe = rt.build_class(PyBase)


class PyProbe:
    async def trivial(self):
        return None


async def loop_over(obj, n):
    for _ in range(n):
        await obj.trivial()


def run(obj):
    asyncio.run(loop_over(obj, N))


def main():
    cpp, py = Probe("bench"), PyProbe()
    run(cpp), run(py)  # warm up
    # Rounds alternate between the two so that load from elsewhere hits both alike.
    t_cpp = t_py = float("inf")
    for _ in range(7):
        t_cpp = min(t_cpp, best_of(lambda: run(cpp), repeat=1))
        t_py = min(t_py, best_of(lambda: run(py), repeat=1))
    print(f"C++ coroutine method: {t_cpp / N * 1e9:.0f} ns per await")
    print(f"async def method:     {t_py / N * 1e9:.0f} ns per await")
    print(f"coroutine_ratio: {t_cpp / t_py:.2f}")


if __name__ == "__main__":
    main()
