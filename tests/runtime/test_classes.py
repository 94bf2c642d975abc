"""Plain Python classes built in C++: bases, methods, overrides, GC."""
import asyncio
import gc
import inspect
import typing
import weakref

import pytest

from orvia_core._testing import _rtprobe as rt
from orvia_core.decorators.ensure_is_initialized import ensure_is_initialized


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


@pytest.mark.parametrize("get, expected", [
    (lambda P: P, "(name=None)"),
    (lambda P: P.run, "(self, x)"),
    (lambda P: P("bound").run, "(x)"),
    (lambda P: P.twice, "(v)"),
    (lambda P: P.kind, "()"),
    (lambda P: P.spread, "(self, arg0, /, *args, **kwargs)"),
    (lambda P: P.configure,
     "(self, context: Mapping[str, int], redis_url: str = 'redis://localhost:6379', limit=3, *, "
     "factory: Optional[Callable[[str], Awaitable[int]]] = None) -> None"),
    (lambda P: rt.await_many, "(factory, n)"),
    (lambda P: rt.scale, "(value, by=2.0)"),
])
def test_signatures_name_parameters_defaults_and_annotations(Probe, get, expected):
    sig = inspect.signature(get(Probe))
    assert str(sig).replace("typing.", "") == expected


def test_signature_binds_as_calls_do(Probe):
    sig = inspect.signature(Probe.configure)
    bound = sig.bind("self", {"a": 1}, factory=len)
    bound.apply_defaults()
    assert bound.arguments["limit"] == 3 and bound.arguments["redis_url"] == "redis://localhost:6379"
    assert sig.parameters["context"].annotation == typing.Mapping[str, int]
    assert sig.return_annotation is None
    assert asyncio.run(Probe("p").configure({"a": 1}, factory=len)) == ({"a": 1}, "redis://localhost:6379", 3, len)


@pytest.mark.parametrize("params, result, error", [
    ("missing: int", None, TypeError),  # no such parameter
    ("x: NoSuchName", None, NameError),
    ("x: int", "NoSuchName", NameError),
])
def test_annotating_wrongly_fails_at_build(params, result, error):
    Fresh = rt.build_class(PyBase)
    with pytest.raises(error):
        rt.annotate(Fresh.run, vars(rt), params, result)


def test_coroutine_methods_are_coroutine_functions(Probe):
    assert asyncio.iscoroutinefunction(Probe.run) and asyncio.iscoroutinefunction(Probe("p").run)
    assert asyncio.iscoroutinefunction(rt.await_one)
    assert not asyncio.iscoroutinefunction(Probe.twice) and not asyncio.iscoroutinefunction(Probe.spread)


async def test_initialisation_guard_keeps_cpp_coroutine_methods_awaitable(Probe):
    guarded = ensure_is_initialized(Probe.run)
    assert asyncio.iscoroutinefunction(guarded)
    assert str(inspect.signature(guarded)) == "(self, x)"
    obj = Probe("g")
    with pytest.raises(RuntimeError, match=r"Probe.run\(\) called before init\(\) completed"):
        await guarded(obj, 1)
    obj._is_initialized = True
    assert await guarded(obj, 2) == ("g", 2)


@pytest.mark.parametrize("call, expected", [
    (lambda P: P("a").run(None), ("a", None)),  # None where the parameter takes it
    (lambda P: P("a").run(x=5), ("a", 5)),  # by keyword
    (lambda P: P.run(P("b"), 6), ("b", 6)),  # unbound, self passed
    (lambda P: P("a").configure(None, "redis://h", limit=1), (None, "redis://h", 1, None)),
])
async def test_coroutine_method_calls_bind_arguments(Probe, call, expected):
    assert await call(Probe) == expected


@pytest.mark.parametrize("call", [
    lambda P: P("a").run(),  # missing
    lambda P: P("a").run(1, 2),  # too many
    lambda P: P("a").run(y=1),  # unknown keyword
    lambda P: P("a").configure({}, "u", 1, len),  # keyword-only given by position
    lambda P: rt.await_many(None, 1),  # None where the parameter refuses it
])
def test_coroutine_method_calls_refuse_what_nanobind_refuses(Probe, call):
    with pytest.raises(TypeError):
        call(Probe)
