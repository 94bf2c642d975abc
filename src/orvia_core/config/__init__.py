"""Platform configuration enums: the directing roles of orchestration members."""
from enum import Enum


class AgentDirector(str, Enum):
    """Who directs a member's actions: a trained skill, a trained selector, or a program."""

    TEACHER = "teacher"
    TEACHER_GOAL = "teacher_goal"
    ORCHESTRATOR = "orchestrator"
    ORCHESTRATOR_GOAL = "orchestrator_goal"
    CONTROLLER = "controller"
