"""Deep member trees end in RecursionError (or succeed), never in a crash, whatever the limit or the stack.

Each case runs in a child interpreter, so a crash shows as the child's death and not the session's.
"""
import os
import subprocess
import sys
import textwrap

import pytest

from orvia_core._testing import _rtprobe as rt

HERE = os.path.dirname(os.path.abspath(__file__))

# The child's tail: runs `run` at the given recursion limit, in a thread of the
# given stack size (0: on the main thread).
RUN_AT = """
sys.setrecursionlimit({limit})
if {stack_size}:
    threading.stack_size({stack_size})
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
"""


def run_child(body, limit, stack_size):
    """Runs `body` (which defines run()) and RUN_AT in a fresh interpreter; returns its printed words."""
    code = "import sys\nimport threading\n" + textwrap.dedent(body) + RUN_AT.format(limit=limit, stack_size=stack_size)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, f"child died ({proc.returncode}): {proc.stderr[-2000:]}"
    return proc.stdout.split()


@pytest.mark.parametrize("operation", ["create_from_tree", "add_agent", "add_orchestrator_agent"])
@pytest.mark.parametrize("depth,limit,stack_size", [
    pytest.param(10_000, 20_000, 0, id="raised limit"),
    pytest.param(990, 1000, 512 * 1024, id="small-stack thread"),
    pytest.param(20_000, 100_000, 256 * 1024, id="raised limit in a small-stack thread"),
])
def test_deep_chain_of_orchestrators_never_crashes(operation, depth, limit, stack_size):
    out = run_child(f"""
        from orch_members import agent, chain
        from orvia_core.orchestration.orchestration import Orchestration

        def run():
            orch = Orchestration()
            try:
                orch.{operation}(chain({depth}))
                print("ok")
            except RecursionError:
                print("RecursionError")
            # The orchestration stays usable.
            orch.add_agent(agent("after"))
            print("after" in orch.agents)
    """, limit, stack_size)
    assert out[0] in ("ok", "RecursionError")
    assert out[1:] == ["True"]


@pytest.mark.parametrize("stack_size", [0, 256 * 1024])
def test_deeply_nested_document_in_the_placeholder_pass_never_crashes(stack_size):
    out = run_child("""
        from orvia_core.orchestration.orchestration import Orchestration

        def run():
            doc = ["/data/x"]
            for _ in range(200_000):
                doc = {"k": [doc]}
            try:
                Orchestration()._replace_paths_in_json(doc, "/data")
                print("ok")
            except RecursionError:
                print("RecursionError")
    """, 1_000_000, stack_size)
    assert out in (["ok"], ["RecursionError"])


@pytest.mark.parametrize("limit", [1000, 1_000_000])
@pytest.mark.parametrize("depth", [10, 200])
def test_deep_scenario_in_a_small_stack_thread_is_written_and_read_as_on_the_main_thread(depth, limit):
    """The record library recurses over a document without a guard of its
    own: in a thread with a 256 KiB stack a scenario nested 200 deep is
    written and read back as on the main thread, whatever the recursion
    limit."""
    out = run_child(f"""
        from orch_members import agent
        from orvia_core.orchestration.orchestration import Orchestration
        from orvia_core.orchestration.scenario.scenario import Scenario

        params = {{"leaf": 1}}
        for _ in range({depth}):
            params = {{"k": params}}
        orch = Orchestration()
        member = agent("a")
        member.config.scenarios = [Scenario({{"id": "s", "params": params}})]
        orch.add_agent(member)
        document = orch.to_json()  # the main thread has room for it

        def run():
            print(orch.to_json() == document)
            print(Orchestration.from_json(document).to_json() == document)
    """, limit, 256 * 1024)
    assert out == ["True", "True"]


# The child's head for the cases below: nested data of each kind a record
# library's dump walks, and an orchestration holding it in a member's
# settings or in a scenario.
NESTED = """
import collections
import dataclasses
import enum
import os
from typing import Any

import pydantic
from orch_members import agent
from orvia_core.orchestration.orchestration import Orchestration
from orvia_core.orchestration.perceptor.perceptor import Perceptor, PerceptorConfig
from orvia_core.orchestration.scenario.scenario import Scenario


@dataclasses.dataclass
class Box:
    value: Any


@dataclasses.dataclass(slots=True)
class SlotBox:
    value: Any


@pydantic.dataclasses.dataclass
class CheckedBox:
    value: Any


class Computed(pydantic.BaseModel):
    inner: Any = pydantic.Field(default=None, exclude=True)

    @pydantic.computed_field
    @property
    def value(self) -> Any:
        return self.inner


class OwnSerializer(pydantic.BaseModel):
    inner: Any = None

    @pydantic.model_serializer(mode="wrap")
    def serialize(self, handler):
        return handler(self)


def member_of_enum(value):
    return enum.Enum("Kind", {"A": value}).A


WRAP = {
    "dict": lambda v: {"k": v},
    "list": lambda v: [v],
    "deque": lambda v: collections.deque([v]),
    "frozenset": lambda v: frozenset([v]),
    "enum": member_of_enum,
    "generator": lambda v: (x for x in [v]),
    "iterator": lambda v: iter([v]),
    "model": lambda v: PerceptorConfig(settings={"k": v}),
    "computed field": lambda v: Computed(inner=v),
    "own serializer": lambda v: OwnSerializer(inner=v),
    "dataclass": Box,
    "slots dataclass": SlotBox,
    "checked dataclass": CheckedBox,
}


def nested(kind, depth):
    value = 1
    for _ in range(depth):
        value = WRAP[kind](value)
    return value


def in_perceptor(kind, depth):
    orch = Orchestration()
    orch.add_perceptor(Perceptor("p", impl="x.y:Z", config=PerceptorConfig(settings={"k": nested(kind, depth)})))
    return orch


def in_scenario(kind, depth):
    orch = Orchestration()
    member = agent("a")
    member.config.scenarios = [Scenario({"id": "s", "params": nested(kind, depth)})]
    orch.add_agent(member)
    return orch


# "ok", or the name of the error (the record library's own refusal of data
# too deep or of a kind it cannot write).
def outcome(step):
    try:
        step()
        return "ok"
    except Exception as error:
        return type(error).__name__
"""


@pytest.mark.parametrize("place,kind", [
    ("in_perceptor", "dict"),
    ("in_perceptor", "model"),
    ("in_scenario", "list"),
    ("in_scenario", "deque"),
    ("in_scenario", "frozenset"),
    ("in_scenario", "enum"),
    ("in_scenario", "generator"),
    ("in_scenario", "iterator"),
    ("in_scenario", "model"),
    ("in_scenario", "computed field"),
    ("in_scenario", "own serializer"),
    ("in_scenario", "dataclass"),
    ("in_scenario", "slots dataclass"),
])
def test_deep_data_of_every_kind_is_dumped_in_a_small_stack_thread_as_on_the_main_thread(place, kind, tmp_path):
    """A member's own `to_json` dumps its settings before the record is built,
    and the record's dump walks every kind the record library knows: nested
    240 deep (within the library's own limit) and 300 deep (past it), in a
    thread with a 256 KiB stack, `to_json` and `export` give what they give on
    the main thread (the document, or the library's own refusal), never a
    crash."""
    out = run_child(NESTED + textwrap.dedent(f"""
        def attempts(where):
            for depth in (240, 300):
                target = os.path.join({str(tmp_path)!r}, f"{{where}}-{{depth}}.json")
                print(depth, outcome(lambda: {place}({kind!r}, depth).to_json()),
                      outcome(lambda: {place}({kind!r}, depth).export(target)), os.path.exists(target))

        attempts("main")

        def run():
            attempts("thread")
    """), 1_000_000, 256 * 1024)
    on_main, in_thread = out[:8], out[8:]
    assert in_thread == on_main
    if kind != "deque":  # a kind the record library cannot write
        assert on_main[:4] == ["240", "ok", "ok", "True"]
    assert on_main[4:] != ["300", "ok", "ok", "True"]


@pytest.mark.parametrize("place,kind", [
    ("in_scenario", "dict"),
    ("in_scenario", "list"),
    ("in_scenario", "model"),
    ("in_scenario", "own serializer"),
    ("in_scenario", "dataclass"),
    ("in_scenario", "checked dataclass"),
    ("in_perceptor", "dict"),
    ("in_perceptor", "model"),
])
@pytest.mark.parametrize("stack_size", [256 * 1024, 1024 * 1024])
def test_the_deepest_data_written_is_the_same_in_every_thread(place, kind, stack_size, tmp_path):
    """The deepest nesting that `to_json` writes in a thread with a small
    stack is the deepest it writes on the main thread (the record library's
    own limit, a little under 255 levels); `export` writes it, and reading
    it back gives what it gives on the main thread."""
    out = run_child(NESTED + textwrap.dedent(f"""
        import json

        def deepest():
            low, high = 0, 2000  # written at low, not at high
            while high - low > 1:
                middle = (low + high) // 2
                if outcome({place}({kind!r}, middle).to_json) == "ok":
                    low = middle
                else:
                    high = middle
            return low

        def read_back(depth, where):
            target = os.path.join({str(tmp_path)!r}, where + ".json")
            written = outcome(lambda: {place}({kind!r}, depth).export(target))
            with open(target) as file:
                document = json.load(file)
            return [written, outcome(lambda: Orchestration.from_json(document))]

        on_main = deepest()
        print(on_main, *read_back(on_main, "main"))

        def run():
            depth = deepest()
            print(depth, *read_back(depth, "thread"))
    """), 1_000_000, stack_size)
    assert out[3:] == out[:3]
    assert 200 < int(out[0]) < 255
    assert out[1:3] == ["ok", "ok"]  # what is written reads back


@pytest.mark.parametrize("params", [
    pytest.param("[collections.deque([[1]]), Box([1]), {'k': [1]}]", id="a deque, a dataclass and a dict"),
    pytest.param("[{'k': [1]}, [[1]], {'j': {'x': 1}}]", id="plain JSON, copied into the document"),
])
def test_a_finaliser_that_drops_the_data_being_dumped_never_crashes(params):
    """A finaliser run by the garbage collector (at an allocation, here at
    about every other one) can drop the only owner of data that `to_json` is
    reading: whichever allocation it runs at, the document is written or
    refused, never read from freed memory."""
    out = run_child(NESTED + textwrap.dedent(f"""
        import gc

        # Garbage whose finaliser, at the n-th collection after it was made,
        # empties `owner`; each collection before that finds the next one.
        class Dropper:
            left = 0
            owner = []

            def __init__(self):
                self.me = self

            def __del__(self):
                Dropper.left -= 1
                if Dropper.left == 0:
                    Dropper.owner.clear()
                elif Dropper.left > 0:
                    Dropper()

        class Pad:
            pass

        def orchestration():
            orch = Orchestration()
            member = agent("a")
            params = {params}  # the only owner of what it holds
            member.config.scenarios = [Scenario({{"id": "s", "params": params}})]
            orch.add_agent(member)
            return orch, params

        def run():
            collections_seen = []
            gc.callbacks.append(lambda phase, info: collections_seen.append(phase))
            gc.set_threshold(1)
            outcome(orchestration()[0].to_json)  # first calls prepare what later ones reuse
            collections_seen.clear()
            outcome(orchestration()[0].to_json)
            runs = collections_seen.count("start")
            gc.callbacks.clear()
            for n in range(1, runs + 1):
                for pads in (0, 1):  # a collection comes at every other allocation: both turns
                    orch, Dropper.owner = orchestration()
                    Dropper.left = n
                    Dropper()
                    padding = [Pad() for _ in range(pads)]
                    outcome(orch.to_json)
                    Dropper.left = -1
                    gc.collect()
            gc.set_threshold(700)
            print(runs > 10, "done")
    """), 1_000_000, 0)
    assert out == ["True", "done"]
