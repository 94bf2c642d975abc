"""Deep member trees end in RecursionError (or succeed), never in a crash, whatever the limit or the stack.

Each case runs in a child interpreter, so a crash shows as the child's death and not the session's.
"""
import os
import subprocess
import sys
import textwrap

import pytest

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
