"""Child-interpreter code shared by the deep-input tests: await chains of the probe's coroutines."""

# Defines py_link(n), a chain alternating C++ coroutines and async def, and
# unstarted(n), a chain of C++ coroutines built before any of them runs.
CHAINS = """
import asyncio
import warnings
from orvia_core._testing import _rtprobe as rt

warnings.simplefilter("ignore")

async def py_link(n):
    return 0 if n == 0 else await rt.await_one(py_link(n - 1)) + 1

def unstarted(n):
    coro = rt.return_value(1)
    for _ in range(n):
        coro = rt.await_one(coro)
    return coro
"""
