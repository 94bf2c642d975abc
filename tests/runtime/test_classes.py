"""Plain Python classes built in C++: bases, methods, overrides, GC."""
import asyncio
import gc
import weakref

import pytest

from orvia_core._testing import _rtprobe as rt


class PyBase:
    base_attr = "from base"

    def describe(self):
        return f"{type(self).__name__}:{self.name}"


@pytest.fixture(scope="module")
def Probe():
    return rt.build_class(PyBase)


def test_class_shape(Probe):
    assert Probe.__mro__[1] is PyBase
    assert Probe.__module__ == "orvia_core._testing._rtprobe"
    assert Probe.__qualname__ == "Probe" and Probe.__doc__ == "A class built in C++ on a Python base."
    assert Probe.LIMIT == 3 and Probe.twice(4) == 8 and Probe.kind() == "Probe"
    p = Probe("p")
    assert p.__dict__ == {"name": "p", "calls": []}
    assert p.describe() == "Probe:p" and p.base_attr == "from base"
    assert Probe(None).name is None  # none accepted where allowed
    assert Probe(name="kw").name == "kw"  # keywords by name


async def test_cpp_coroutine_method_calls_python_override(Probe):
    class Sub(Probe):
        async def hook(self, x):
            await asyncio.sleep(0)
            return x * 2

    assert await Probe("base").run(5) == ("base", 5)
    assert await Sub("sub").run(5) == ("sub", 10)
    coro = Sub("s").run(1)
    assert coro.__qualname__ == "Probe.run"
    coro.close()


async def test_instance_holding_its_own_pending_coroutine_is_collected(Probe):
    obj = Probe("cyclic")
    obj.event = asyncio.Event()
    obj.task = asyncio.ensure_future(obj.wait_forever())
    await asyncio.sleep(0.01)
    ref = weakref.ref(obj)
    del obj
    gc.collect()
    assert ref() is None


def test_runtime_helpers(caplog):
    assert rt.truthy([]) is False and rt.truthy([0]) is True and rt.truthy(None) is False
    assert rt.to_str(3.5) == "3.5"
    with caplog.at_level("INFO", logger="orvia_core._testing._rtprobe"):
        rt.log(20, "[Tag] value %s", {"a": 1})
        rt.log(10, "[Tag] hidden %s", 1)
    assert caplog.messages == ["[Tag] value {'a': 1}"]


def test_methods_carry_class_qualname(Probe):
    assert Probe.run.__qualname__ == "Probe.run"
    assert Probe.__dict__["twice"].__func__.__qualname__ == "Probe.twice"
    assert Probe.run.__module__ == "orvia_core._testing._rtprobe"
