"""Fixtures of the historian tests: processors writing under a temporary output folder."""
import asyncio
import os

import pytest

from orvia_core.networking.remote_historian.v2 import rowkeeper as rk
from rk_streams import cancel, wait_until


@pytest.fixture
def make_keeper(tmp_path):
    """Builds a processor writing under tmp_path/out (not yet initialised)."""
    def make(**kwargs):
        kwargs.setdefault("output_path", str(tmp_path / "out"))
        return rk.Rowkeeper(**kwargs)
    return make


@pytest.fixture
async def keeper(make_keeper):
    """An initialised processor, not connected."""
    k = make_keeper()
    await k.init()
    return k


@pytest.fixture
async def running(redis_url, make_keeper):
    """Starts processors' loops (`attrs` set on the processor first); cancels every one still running at the end."""
    tasks = []

    async def run(attrs=None, **kwargs):
        kwargs.setdefault("redis_url", redis_url)
        k = make_keeper(**kwargs)
        for name, value in (attrs or {}).items():
            setattr(k, name, value)
        await k.init()
        task = asyncio.create_task(k.start())
        await wait_until(lambda: k._is_running or task.done())
        tasks.append(task)
        return k, task

    yield run
    for task in tasks:
        await cancel(task)


@pytest.fixture(scope="session")
def disk_shim(build_preload):
    """disk_shim.c built: the LD_PRELOAD value that loads it (after what the run preloads)."""
    return build_preload(os.path.join(os.path.dirname(__file__), "disk_shim.c"))
