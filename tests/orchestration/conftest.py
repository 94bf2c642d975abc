"""Fixtures for the orchestration model: a fresh orchestration and its warnings."""
import logging

import pytest

from orvia_core.orchestration import orchestration as orch_mod

LOGGER = "orvia_core.orchestration.orchestration"


@pytest.fixture
def orch():
    return orch_mod.Orchestration()


@pytest.fixture
def warnings_log(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    return caplog

