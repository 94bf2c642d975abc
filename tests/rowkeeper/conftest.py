"""Fixtures of the historian tests: processors writing under a temporary output folder."""
import pytest

from orvia_core.networking.remote_historian.v2 import rowkeeper as rk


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
