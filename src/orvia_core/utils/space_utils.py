"""Sensor space helpers: the sensor space enriched by perceptor outputs (`get_orvia_space_info`) and `filter_space`."""
import inspect

from orvia_core import spaces


def _as_space(value):
    """A space object from a space or its JSON form (None stays None)."""
    if value is None or isinstance(value, spaces.Space):
        return value
    return spaces.from_json(value)


async def _perceptor_outputs(perceptor):
    """The named output spaces a perceptor declares (`get_output_spaces()`, sync or async), as a mapping."""
    declare = getattr(perceptor, "get_output_spaces", None)
    if declare is None:
        return {}
    outputs = declare()
    if inspect.isawaitable(outputs):
        outputs = await outputs
    return dict(outputs or {})


async def get_orvia_space_info(sim_sensor_space, sensors, perceptors, extra_spaces):
    """The simulator's sensor space enriched into one Dict space.

    Keys come, in this order, from the simulator's sensor space, from sensors
    that describe their own space and are not there yet, from every
    perceptor's declared outputs, and from the mappings in `extra_spaces`;
    a later source replaces an earlier key of the same name.
    """
    merged = {}
    sim = _as_space(sim_sensor_space)
    if isinstance(sim, spaces.Dict):
        merged.update(sim.spaces)
    elif sim is not None:
        merged["observation"] = sim
    for sensor in sensors or []:
        name = getattr(sensor, "name", None)
        space = getattr(sensor, "space", None)
        if name is not None and space is not None and name not in merged:
            merged[name] = _as_space(space)
    for perceptor in perceptors or []:
        for name, space in (await _perceptor_outputs(perceptor)).items():
            merged[name] = _as_space(space)
    for extra in extra_spaces or []:
        for name, space in dict(extra).items():
            merged[name] = _as_space(space)
    return spaces.Dict(merged)


def filter_space(space, keys):
    """A Dict space of those of `keys` that `space` has, in the order of `keys`."""
    available = space.spaces
    return spaces.Dict({key: available[key] for key in keys if key in available})
