"""Member factories for the orchestration model's tests."""
from orvia_core.config import AgentDirector
from orvia_core.orchestration.agent.agent import Agent
from orvia_core.orchestration.agent.agent_coordinated import AgentCoordinatedPopulation, AgentCoordinatedSet  # noqa: F401
from orvia_core.orchestration.agent.agent_group import AgentGroup
from orvia_core.orchestration.agent.agent_orchestrator import AgentOrchestrator
from orvia_core.orchestration.scenario.scenario import Scenario

LOGGER = "orvia_core.orchestration.orchestration"


def agent(name, teacher=True, scenarios=("s",), **kw):
    role = AgentDirector.TEACHER if teacher else AgentDirector.CONTROLLER
    return Agent(name, type=role, scenarios=[Scenario({"id": s}) for s in scenarios], **kw)


def orchestrator(name, children=(), teacher=False, scenarios=("s",), **kw):
    role = AgentDirector.ORCHESTRATOR if teacher else AgentDirector.CONTROLLER
    return AgentOrchestrator(name, children=list(children), type=role,
                             scenarios=[Scenario({"id": s}) for s in scenarios], **kw)


def coordinated(name, members, kind=AgentCoordinatedSet, scenarios=("s",)):
    return kind(name, agents=members, scenarios=[Scenario({"id": s}) for s in scenarios])


def group(name, first, second):
    return AgentGroup(name, first, second)


def chain(depth):
    """Orchestrators nested `depth` deep, each the only child of the one above."""
    top = current = orchestrator("c0")
    for i in range(1, depth):
        nxt = orchestrator(f"c{i}")
        current.children.append(nxt)
        current = nxt
    return top
