"""Observation schema state: flat shape, completeness, lock and failure."""
import logging

import pytest

import stepgate_standins as si
from orvia_core import spaces


class Shaped:
    def __init__(self, shape=None, flatten=None):
        if shape is not None:
            self.shape = shape
        if flatten is not None:
            self.flatten = flatten


def failing():
    raise RuntimeError("cannot flatten")


class BadAttribute:
    @property
    def flatten(self):
        raise ValueError("broken attribute")

    shape = [4]


@pytest.mark.parametrize("space,shape", [
    (None, None),
    (spaces.Dict(a=spaces.Box(0, 1, (2, 3)), b=spaces.Discrete(4)), (10,)),
    (Shaped(shape=(2, 2), flatten=failing), (2, 2)),
    (Shaped(), None),
    (Shaped(shape=[5, 6]), (5, 6)),
    (Shaped(shape=(1,), flatten=lambda: Shaped(shape=[7])), (7,)),
    (Shaped(shape=(3,), flatten="not callable"), (3,)),
    (BadAttribute(), (4,)),
    (Shaped(shape=5), None),  # neither a tuple nor iterable
])
async def test_flat_shape(make_node, space, shape):
    node = await make_node(ready=False)
    assert node._flat_shape(space) == shape


@pytest.mark.parametrize("external,final,space,perceptors,received,complete", [
    (False, False, None, ["p"], set(), True),
    (None, False, None, ["p"], set(), True),
    (True, True, None, ["p"], set(), True),
    (True, False, None, [], set(), False),
    (True, False, "space", None, set(), True),
    (True, False, "space", [], set(), True),
    (True, False, "space", ["p", "q"], {"p"}, False),
    (True, False, "space", ["p", "q"], {"q", "p", "r"}, True),
    (True, False, "space", ["p", None], {"p"}, True),  # a perceptor without a name is not waited for
])
async def test_schema_is_complete(make_node, external, final, space, perceptors, received, complete):
    orch = si.Orchestration()
    if perceptors is None:
        del orch.perceptors
    else:
        orch.perceptors = [si.Perceptor(p) if p else object() for p in perceptors]
    ctx = si.make_context(orchestration=orch)
    if external is None:
        del ctx.perceptors_handled_externally
    else:
        ctx.perceptors_handled_externally = external
    node = await make_node(ready=False, context=ctx)
    node._discovered_space_is_final = final
    node._discovered_brisklet_sensor_space = space
    node._received_perceptor_names = set(received)
    assert node._schema_is_complete() is complete


async def test_lock_schema_freezes_the_bundle(make_node, caplog):
    caplog.set_level(logging.INFO, logger=si.LOGGER)
    node = await make_node(ready=False)
    bundle = si.locked_bundle()
    node._lock_schema(bundle)
    assert node._locked_training_observation_space is bundle["filtered_brisklet_sensor_space"]
    assert node._locked_action_space is bundle["action_space"]
    assert node._locked_curriculum is bundle["curriculum"]
    assert node._locked_observation_flat_shape == (3,)
    assert node._schema_ready.is_set() and node._schema_settled.is_set()
    assert si.logged(caplog, logging.INFO) == ["[Stepgate] Training observation space locked: shape=(3,)"]


@pytest.mark.parametrize("curriculum", [None, {}])
async def test_lock_schema_of_a_sparse_bundle(make_node, caplog, curriculum):
    caplog.set_level(logging.INFO, logger=si.LOGGER)
    node = await make_node(ready=False)
    node._lock_schema({"curriculum": curriculum})
    assert node._locked_curriculum == {} and node._locked_curriculum is not curriculum
    assert node._locked_training_observation_space is None and node._locked_observation_flat_shape is None
    assert "[Stepgate] Training observation space locked: shape=None" in si.logged(caplog)


async def test_fail_schema_keeps_the_first_failure(make_node, caplog):
    node = await make_node(ready=False)
    node._fail_schema(ValueError("first"))
    node._fail_schema("second")
    assert node._schema_error == "first"
    assert node._schema_settled.is_set() and not node._schema_ready.is_set()
    assert si.logged(caplog, logging.ERROR) == ["[Stepgate] Training observation schema failed: first"]
    node._lock_schema(si.locked_bundle())  # a later lock still locks; the text stays
    assert node._schema_ready.is_set() and node._schema_error == "first"
