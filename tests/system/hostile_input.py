"""Malformed stream entries, as a broken or hostile peer might send them."""
import json
import random

TYPES = ["step", "reset", "update_model", "set_action_space", "set_sensor_space", "set_sensors",
         "skill_training_started", "ppo_training_result", "training_observation_space_info",
         "unknown", "", None, 7, ["step"], {"t": 1}]


def _deep(depth):
    value = 0
    for _ in range(depth):
        value = {"a": [value]}
    return value


def _junk(rng):
    return rng.choice([
        None, True, -1, 0, 10**400, 1e308, float("nan"), "x" * rng.randint(0, 3000), "\ud800bad",
        [], {}, [1, "a", None], {"sim_sensors": "not a mapping"}, _deep(rng.randint(10, 100)),
        {"result": {"sim_sensors": {"x": [10**30]}}}, {"sim_data": [], "skill_data": 5},
    ])


def malformed_fields(rng, index):
    """The fields of one malformed entry (bytes or text values, as redis-py sends them)."""
    kind = rng.randrange(9)
    unique_id = f"hostile-{rng.randrange(16)}"
    corr = f"bad-{index}"
    if kind == 0:  # not JSON at all
        data = rng.choice(["{", "nul", "]]", "", "{'single': 'quotes'}", "\x00\x01"])
    elif kind == 1:  # invalid UTF-8
        return {b"data": b'{"type": "step", "x": "\xff\xfe"}', b"correlation_id": corr, b"unique_id": unique_id}
    elif kind == 2:  # JSON that is not a mapping
        data = json.dumps(rng.choice([[1, 2], "step", 42, None, True]))
    elif kind == 3:  # deep nesting
        data = "[" * rng.choice([200, 5000, 100000]) + "]" * rng.choice([0, 200])
    elif kind == 4:  # lone surrogate escapes and huge numbers
        data = '{"type": "step", "episode_id": "bad\\ud800", "episode_step": ' + "9" * 500 + "}"
    elif kind == 5:  # missing fields of the entry itself
        return rng.choice([{b"correlation_id": corr}, {b"other": b"x"}, {b"unique_id": unique_id}])
    else:  # a mapping of a random type with missing or wrongly typed fields
        body = {"type": rng.choice(TYPES)}
        for key in rng.sample(["result", "sim_id", "episode_id", "episode_step", "model_uri", "action_space",
                               "sensor_space", "sensors", "skill_name", "sim_data", "skill_data",
                               "training_result", "checkpoint_uris", "connection_urls", "step_number"],
                              rng.randint(0, 6)):
            body[key] = _junk(rng)
        data = json.dumps(body, allow_nan=True)
    return {b"data": data, b"correlation_id": corr, b"unique_id": unique_id}


def entries(count, seed=1234):
    rng = random.Random(seed)
    return [malformed_fields(rng, i) for i in range(count)]
