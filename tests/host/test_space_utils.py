"""The host's sensor space helpers and the action spaces' mask helpers."""
import pytest

from orvia_core import spaces
from orvia_core.orchestration.sensors.sensor import SensorSchema
from orvia_core.utils import space_utils


class AsyncPerceptor:
    async def get_output_spaces(self):
        return {"depth": {"type": "Box", "shape": [4]}}


async def test_enriched_space_merges_sim_sensors_perceptors_and_extras():
    sim = spaces.Dict(x=spaces.Box(0, 1, (1,)))
    sensors = [SensorSchema("x", {"type": "Box", "shape": [9]}), SensorSchema("gps", {"type": "Box", "shape": [2]}),
               SensorSchema("bare")]
    extra = [{"x": spaces.Discrete(3)}]
    space = await space_utils.get_orvia_space_info(sim, sensors, [AsyncPerceptor(), object()], extra)
    assert list(space.spaces) == ["x", "gps", "depth"]
    assert space["x"] == spaces.Discrete(3)  # a later source replaces an earlier key
    assert space["gps"].shape == (2,) and space["depth"].shape == (4,)


def test_filter_space_keeps_known_keys_in_the_asked_order():
    space = spaces.Dict(a=spaces.Box(0, 1, (1,)), b=spaces.Box(0, 1, (2,)))
    filtered = space_utils.filter_space(space, ["b", "missing", "a"])
    assert list(filtered.spaces) == ["b", "a"] and filtered["b"] is space["b"]
    assert space_utils.filter_space(space, ["missing"]).spaces == {}


@pytest.mark.parametrize("space,mask_space,no_mask", [
    (spaces.Discrete(3), spaces.Box(0, 1, (3,)), [1, 1, 1]),
    (spaces.Box(-1, 1, (2,)), None, None),
])
def test_action_mask_helpers(space, mask_space, no_mask):
    assert space.get_action_mask_space() == mask_space
    assert space.get_no_action_mask() == no_mask
