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
@pytest.mark.parametrize("depth,outcome", [(200, "RecursionError"), (10, "ok")])
def test_deep_scenario_in_a_small_stack_thread_never_crashes_the_record_library(depth, outcome, limit):
    """The record library recurses over a document without a guard of its
    own: in a thread with a 256 KiB stack a scenario nested 200 deep is
    refused with RecursionError before it reaches the dump or the
    validation, whatever the recursion limit; a shallow one goes through."""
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
            for step in (orch.to_json, lambda: Orchestration.from_json(document)):
                try:
                    step()
                    print("ok")
                except RecursionError as error:
                    print("RecursionError" if "stack has room for" in str(error) else error)
    """, limit, 256 * 1024)
    assert out == [outcome, outcome]


# The child's head for the cases below: nested data of each kind a record
# library's dump walks, and an orchestration holding it in a member's
# settings or in a scenario.
NESTED = """
import collections
import dataclasses
from typing import Any

import pydantic
from orch_members import agent
from orvia_core.orchestration.orchestration import Orchestration
from orvia_core.orchestration.perceptor.perceptor import Perceptor, PerceptorConfig
from orvia_core.orchestration.scenario.scenario import Scenario


@dataclasses.dataclass
class Box:
    value: Any


@pydantic.dataclasses.dataclass
class CheckedBox:
    value: Any


WRAP = {
    "dict": lambda v: {"k": v},
    "list": lambda v: [v],
    "deque": lambda v: collections.deque([v]),
    "frozenset": lambda v: frozenset([v]),
    "model": lambda v: PerceptorConfig(settings={"k": v}),
    "dataclass": Box,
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


def outcome(step):
    try:
        step()
        return "ok"
    except RecursionError as error:
        return "RecursionError" if "stack has room for" in str(error) else repr(error)
    except Exception as error:  # the record library's own refusal of a kind it cannot write
        return type(error).__name__
"""


@pytest.mark.parametrize("place,kind", [
    ("in_perceptor", "dict"),
    ("in_perceptor", "model"),
    ("in_scenario", "deque"),
    ("in_scenario", "frozenset"),
    ("in_scenario", "model"),
    ("in_scenario", "dataclass"),
])
def test_deep_member_state_of_every_kind_is_refused_before_any_dump(place, kind, tmp_path):
    """A member's own `to_json` dumps its settings before the record is built,
    and the record's dump walks every container kind, models and dataclasses
    too: nested 200 deep, in a thread with a 256 KiB stack, `to_json` and
    `export` refuse it with RecursionError, never crash."""
    out = run_child(NESTED + textwrap.dedent(f"""
        import os

        orch = {place}({kind!r}, 200)
        target = os.path.join({str(tmp_path)!r}, "out.json")

        def run():
            print(outcome(orch.to_json))
            print(outcome(lambda: orch.export(target)))
            print(os.path.exists(target))
    """), 1_000_000, 256 * 1024)
    assert out == ["RecursionError", "RecursionError", "False"]


# The least depth let through, for each 256 KiB of stack (our own frames are
# larger under a sanitizer, and the stack counted for a level with them).
@pytest.mark.parametrize("place,kind,least", [
    ("in_scenario", "dict", 90),
    ("in_scenario", "list", 90),
    ("in_scenario", "model", 30),
    ("in_scenario", "dataclass", 90),
    ("in_scenario", "checked dataclass", 90),
    ("in_perceptor", "dict", 60),
    ("in_perceptor", "model", 20),
])
@pytest.mark.parametrize("stack_size", [256 * 1024, 1024 * 1024])
def test_the_deepest_data_let_through_is_written(place, kind, least, stack_size, tmp_path):
    """The refusal comes close to what the stack holds, and never too late:
    at the deepest nesting the check lets through, `to_json` and `export`
    write the document, and reading it back never crashes (a depth the check
    misjudged would crash the child here)."""
    out = run_child(NESTED + textwrap.dedent(f"""
        import json
        import os

        target = os.path.join({str(tmp_path)!r}, "out.json")

        def passes(depth):
            # past the check: written, or refused by the record library itself
            return outcome({place}({kind!r}, depth).to_json) != "RecursionError"

        def run():
            low, high = 0, 2000  # passes at low, not at high
            while high - low > 1:
                middle = (low + high) // 2
                if passes(middle):
                    low = middle
                else:
                    high = middle
            print(low)
            # The same data exported (past the check: written, or refused by
            # the record library itself), and what was written read back.
            print(outcome(lambda: {place}({kind!r}, low).export(target)))
            if os.path.exists(target):
                with open(target) as file:
                    document = json.load(file)
                print(outcome(lambda: Orchestration.from_json(document)))
    """), 1_000_000, stack_size)
    assert least * stack_size // (256 * 1024 * rt.stack_scale) <= int(out[0]) < 2000
    assert out[1] != "RecursionError"
    if stack_size == 256 * 1024:  # below the record library's own depth limit: written and read back
        assert out[1:] == ["ok", "ok"]
