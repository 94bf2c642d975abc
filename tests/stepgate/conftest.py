"""Fixtures of the agent node processor tests."""
import logging

import pytest

import stepgate_standins as si
from orvia_core.networking.remote_agent.v2 import stepgate

from stepgate_standins import LOGGER


@pytest.fixture
def debug_log(caplog):
    """caplog at debug level for the node's logger."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


@pytest.fixture
def make_node():
    """Builds a Stepgate with a stand-in context; `ready=True` also runs init
    and locks the schema."""

    async def make(component_cls=None, *, ready=True, context=None, **kwargs):
        node = stepgate.Stepgate(context or si.make_context(), component_cls or si.component_class(), **kwargs)
        if ready:
            await node.init()
            node._lock_schema(si.locked_bundle())
        return node

    return make
