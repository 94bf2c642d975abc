"""Message classification and the flattening of episode steps into buffered rows."""
import collections.abc
import copy
import gc
import logging
import pickle
import weakref

import pytest

from orvia_core.networking.remote_historian.v2 import rowkeeper as rk
from rk_messages import message, step

ROW_KEYS = ["run_id", "sim_id", "episode_id", "step_number", "timestamp", "skill_name", "scenario", "reward",
            "episode_end", "termination_reason", "_obs_vec", "_action_vec", "_sim_data", "_skill_data"]


async def flatten(keeper, data, timestamp=12.5):
    before = len(keeper._pending_rows)
    assert await keeper.process_message(message(data, timestamp)) is None
    assert len(keeper._pending_rows) == before + 1
    return keeper._pending_rows[-1]


async def test_message_before_init_is_skipped(make_keeper, caplog):
    k = make_keeper()
    await k.process_message(message(step()))
    assert k._pending_rows == []
    assert "[Rowkeep] Not initialized; skipping message" in caplog.messages


@pytest.mark.parametrize("payload", [None, [], 0, "", False])
async def test_empty_payload_gives_a_bare_row(keeper, payload):
    keeper.run_id = "run-x"
    keeper._current_skill_name = "nav"
    row = await flatten(keeper, payload)
    assert list(row) == ROW_KEYS
    assert row == {"run_id": "run-x", "sim_id": None, "episode_id": None, "step_number": None,
                   "timestamp": 12.5, "skill_name": "nav", "scenario": None, "reward": 0.0,
                   "episode_end": None, "termination_reason": None, "_obs_vec": [], "_action_vec": [],
                   "_sim_data": {}, "_skill_data": {}}


async def test_non_mapping_payload_is_dropped(keeper, caplog):
    await keeper.process_message(message([1, 2]))
    assert keeper._pending_rows == []
    assert "[Rowkeep] Invalid step payload: <class 'list'>" in caplog.messages


@pytest.mark.parametrize("raw_json", [False, True])
async def test_reply_form_step(make_keeper, raw_json):
    keeper = make_keeper(include_raw_json=raw_json)
    await keeper.init()
    data = {"sim_data": {"result": {"sim_sensors": [1, 2], "sim_id": "s9"}},
            "skill_data": {"type": "step", "episode_id": "e1", "sim_id": "s1", "episode_step": 4, "done": False,
                           "result": {"action": [0.5], "teacher_reward": 2, "orvia_obs": {"p": 9}}}}
    row = await flatten(keeper, data)
    assert (row["sim_id"], row["episode_id"], row["step_number"], row["reward"]) == ("s1", "e1", 4, 2.0)
    assert row["_obs_vec"] == [1, 2] and row["_action_vec"] == [0.5]
    if raw_json:
        assert row["_sim_data"] is data["sim_data"] and row["_skill_data"] is data["skill_data"]
    else:  # nothing reads the payload sides: the row keeps empty mappings in their place
        assert row["_sim_data"] == {} and row["_skill_data"] == {}
    assert keeper._obs_dim == 2 and keeper._act_dim == 1


async def test_row_keeps_nothing_of_the_message(keeper):
    data = step(obs=[0.5, -1.25, 3.0], action=[1.0, 2.0])
    row = await flatten(keeper, data)
    sensors = data["sim_data"]["result"]["sim_sensors"]
    # Float vectors are kept compact: no float object of the message stays referenced.
    for key, items in (("_obs_vec", sensors), ("_action_vec", data["skill_data"]["result"]["action"])):
        vec = row[key]
        assert vec is not items and vec == items and items == vec and list(vec) == items
        assert not any(v is x for v in gc.get_referents(vec) for x in items)
    # The payload sides give way to an empty read-only mapping; a row of such values is never
    # visited by the garbage collector.
    empty = row["_sim_data"]
    assert empty == {} and {} == empty and empty is row["_skill_data"] and isinstance(empty, collections.abc.Mapping)
    assert (len(empty), list(empty), empty.get("x", 1), "x" in empty, dict(empty), repr(empty)) == (0, [], 1, False, {}, "{}")
    with pytest.raises(KeyError):
        empty["x"]
    with pytest.raises(TypeError):
        empty["x"] = 1
    assert empty != {"x": 1} and not gc.is_tracked(row)
    # A vector with anything else than floats stays as it came.
    row = await flatten(keeper, step(obs=[1, None, 0.5]))
    assert type(row["_obs_vec"]) is list and row["_obs_vec"] == [1, None, 0.5]


ROW_CHANGES = {
    "none": lambda r: None,
    "set a fixed value": lambda r: r.__setitem__("step_number", 7),
    "set a vector": lambda r: r.__setitem__("_obs_vec", [9, None]),
    "add a key": lambda r: r.update(extra=[1]),
    "delete a key": lambda r: r.__delitem__("scenario"),
    "pop a key": lambda r: r.pop("reward"),
    "setdefault": lambda r: r.setdefault("timestamp", 1.0),
}


@pytest.mark.parametrize("change", list(ROW_CHANGES))
async def test_buffered_row_reads_and_writes_as_a_dict(keeper, change):
    row = await flatten(keeper, step(step_number=3, obs=[0.5, 1.5], action=[2.0], scenario="s"))
    expected = dict(row)
    ROW_CHANGES[change](expected)
    ROW_CHANGES[change](row)
    assert row == expected and expected == row and not row != expected and row != {**expected, "x": 1}
    assert (list(row), len(row), list(row.keys()), list(row.values()), list(row.items()), repr(row)) == (
        list(expected), len(expected), list(expected.keys()), list(expected.values()), list(expected.items()),
        repr(expected))
    assert all(row[k] == v and row.get(k) == v and k in row for k, v in expected.items())
    assert row.get("nope", 5) == 5 and "nope" not in row and row.copy() == expected
    assert pickle.loads(pickle.dumps(row)) == expected and copy.deepcopy(row) == expected
    assert isinstance(row, collections.abc.MutableMapping) and {**row} == expected
    with pytest.raises(KeyError):
        row["nope"]
    with pytest.raises(TypeError):
        row[["unhashable"]]
    assert keeper._pending_rows == [expected]


class Probe:
    pass


@pytest.mark.parametrize("through", ["written key", "payload side"])
async def test_buffered_row_in_a_reference_cycle_is_collected(make_keeper, through):
    keeper = make_keeper(include_raw_json=through == "payload side")
    await keeper.init()
    data = step()
    row = await flatten(keeper, data)
    probe = Probe()
    probe.row = row
    if through == "written key":
        assert not gc.is_tracked(row)
        row["probe"] = probe
    else:
        data["sim_data"]["probe"] = probe
    assert gc.is_tracked(row)
    gone = weakref.ref(probe)
    keeper._pending_rows.clear()
    del row, probe, data
    gc.collect()
    assert gone() is None


def test_compact_vector_reads_as_a_list_of_floats():
    vec = rk._FloatVector([0.5, 1.0, -2.0])
    assert len(vec) == 3 and vec[1] == 1.0 and vec[-1] == -2.0 and vec[1:] == [1.0, -2.0]
    assert vec == (0.5, 1.0, -2.0) and vec != [0.5, 1.0] and vec != [0.5, 1.0, 2.0] and vec != "abc"
    assert repr(vec) == "[0.5, 1.0, -2.0]" and vec.tolist() == [0.5, 1.0, -2.0]
    assert memoryview(vec).tolist() == [0.5, 1.0, -2.0] and isinstance(vec, collections.abc.Sequence)
    assert copy.deepcopy(vec) == vec and pickle.loads(pickle.dumps(vec)) == vec
    with pytest.raises(IndexError):
        vec[3]
    with pytest.raises(TypeError):
        hash(vec)


@pytest.mark.parametrize("data, key, expected", [
    # step number: first present non-none value, 0 counts; step_number before episode_step
    ({"step_number": 0, "sim_data": {"step_number": 7}}, "step_number", 0),
    ({"skill_data": {"episode_step": 5}}, "step_number", 5),
    ({"step_number": None, "skill_data": {"step_number": 3, "episode_step": 9}}, "step_number", 3),
    ({"step_number": "12"}, "step_number", 12),
    ({"step_number": 3.9}, "step_number", 3),
    # episode id: first true, else the last source's value
    ({"episode_id": 0}, "episode_id", None),
    ({"episode_id": "e1", "sim_data": {"episode_id": "e2"}}, "episode_id", "e1"),
    ({"episode_id": 0, "skill_data": {"episode_id": 0}}, "episode_id", "0"),
    ({"sim_data": {"episode_id": 17}}, "episode_id", "17"),
    # sim id: third choice is the simulator's result
    ({"sim_data": {"result": {"sim_id": "deep"}}}, "sim_id", "deep"),
    ({"sim_data": {"sim_id": "top", "result": {"sim_id": "deep"}}}, "sim_id", "top"),
    # run id
    ({"run_id": "", "skill_data": {"run_id": 5}}, "run_id", "5"),
    ({}, "run_id", "proc-run"),
    # timestamp: a step timestamp of 0 gives way to the message's
    ({"timestamp": 0}, "timestamp", 12.5),
    ({"timestamp": "3.5"}, "timestamp", 3.5),
    # reward: the key at the top of skill_data wins whatever its value
    ({"skill_data": {"teacher_reward": None, "result": {"teacher_reward": 1.5}}}, "reward", 0.0),
    ({"skill_data": {"result": {"teacher_reward": 1.5}}}, "reward", 1.5),
    ({"agent_data": {"teacher_reward": "2"}}, "reward", 2.0),
    # scenario
    ({"_scenario_idx": 3}, "scenario", "scenario-3"),
    ({"_scenario_idx": "3"}, "scenario", None),
    ({"_scenario_idx": True}, "scenario", "scenario-True"),
    ({"sim_data": {"info": {"scenario": "s"}}}, "scenario", "s"),
    ({"scenario": "", "_scenario_idx": 2}, "scenario", "scenario-2"),
    ({"sim_data": {"info": {"scenario": ""}}, "_scenario_idx": 2}, "scenario", ""),
    ({"scenario": "top", "sim_data": {"scenario": "sim"}}, "scenario", "top"),
    ({"skill_data": {"result": {"scenario": 4}}}, "scenario", "4"),
])
async def test_row_value_fallbacks(keeper, data, key, expected):
    keeper.run_id = "proc-run"
    row = await flatten(keeper, data)
    assert row[key] == expected


@pytest.mark.parametrize("sim_result, skill_data, episode_end, reason", [
    ({"sim_terminated": True}, {}, "terminated", "sim_terminated"),
    ({"terminated": 1}, {}, "terminated", "sim_terminated"),
    ({}, {"result": {"teacher_terminated": True}}, "terminated", "agent_terminated"),
    ({}, {"result": {"teacher_success": True}}, None, "succeeded"),
    ({}, {"teacher_success": True, "result": {"teacher_success": False}}, None, "succeeded"),
    ({}, {"teacher_success": False, "result": {"teacher_success": True}}, None, None),
    ({}, {"result": {"truncated": True}}, "truncated", "sim_truncated"),
    ({"sim_truncated": True}, {}, "truncated", "sim_truncated"),
    ({}, {"done": True}, "truncated", "agent_done"),
    ({"sim_terminated": True}, {"result": {"teacher_success": True}}, "terminated", "succeeded"),
    ({"truncated": "false"}, {}, "truncated", "sim_truncated"),
    ({}, {}, None, None),
])
async def test_episode_end_flags(keeper, sim_result, skill_data, episode_end, reason):
    row = await flatten(keeper, {"sim_data": {"result": sim_result} if sim_result else {},
                                 "skill_data": skill_data})
    assert (row["episode_end"], row["termination_reason"]) == (episode_end, reason)


class Name(str):
    """A sensor name that is text of its own kind, with a text form of its own."""

    def __str__(self):
        return "renamed"


@pytest.mark.parametrize("data, obs_vec, obs_names", [
    ({"sim_data": {"result": {"sim_sensors": {"b": 1, "a": 2}}}}, [1, 2], ["b", "a"]),
    ({"sim_data": {"result": {"sim_sensors": {"b": 1, "a": 2}, "sensor_names": ["a", "c"]}}}, [2, None], ["a", "c"]),
    ({"sim_data": {"observation": [4, 5], "result": {"sim_sensors": [1]}}}, [4, 5], None),
    ({"sim_data": {"result": {"observation": [6]}}}, [6], None),
    ({"sim_data": {"result": {"sim_sensors": 0.5}}}, [0.5], None),
    ({"sim_data": {"result": {"sim_sensors": "abc"}}}, ["abc"], None),
    ({"sim_data": {"result": {"sim_sensors": [1, 2]}},
      "skill_data": {"result": {"sensor_names": ["x", None, "y"]}}}, [1, 2], ["x", "y"]),
    ({"sim_data": {"result": {"sim_sensors": [1, 2, 3], "sensor_names": ["X", None, "Y"]}}}, [1, 2, 3], None),
    ({"skill_data": {"result": {"orvia_obs": {"p": 1.0, "q": 2.0}, "sensor_names": ["z"]}}},
     [1.0, 2.0], ["p", "q"]),
    # Name lists against the observation's keys: in their order, in another, or other names.
    ({"sim_data": {"result": {"sim_sensors": {"b": 1.5, "a": 2.5}, "sensor_names": ["b", "a"]}}}, [1.5, 2.5], ["b", "a"]),
    ({"sim_data": {"result": {"sim_sensors": {"b": 1.5, "a": 2.5}, "sensor_names": ["a", "b"]}}}, [2.5, 1.5], ["a", "b"]),
    ({"sim_data": {"result": {"sim_sensors": {"b": 1.5, "a": 2.5}, "sensor_names": ["b", "c"]}}}, [1.5, None], ["b", "c"]),
    ({"sim_data": {"result": {"sim_sensors": {"b": 1, "a": "x"}, "sensor_names": ["b", "a"]}}}, [1, "x"], ["b", "a"]),
    ({"sim_data": {"result": {"sim_sensors": {"1": 1.5, "2": 2.5}, "sensor_names": [1, 2]}}}, [1.5, 2.5], ["1", "2"]),
    ({"sim_data": {"result": {"sim_sensors": {1: 1.5, 2: 2.5}, "sensor_names": ["1", "2"]}}}, [None, None], ["1", "2"]),
    ({"sim_data": {"result": {"sim_sensors": {"b": 1.5, "a": 2.5}, "sensor_names": [Name("b"), "a"]}}},
     [None, 2.5], ["renamed", "a"]),
    ({"sim_data": {"result": {"sim_sensors": {"b": 1.5, "é": 2.5}, "sensor_names": ["b", "é"]}}}, [1.5, 2.5], ["b", "s_1"]),
])
async def test_observation_vectors_and_names(keeper, data, obs_vec, obs_names):
    row = await flatten(keeper, data)
    assert row["_obs_vec"] == obs_vec
    assert keeper._obs_names == obs_names


async def test_action_from_skill_data_key_even_when_none(keeper):
    row = await flatten(keeper, {"skill_data": {"action": None, "result": {"action": [1]}}})
    assert row["_action_vec"] == []
    row = await flatten(keeper, {"skill_data": {"result": {"action": {"b": 2, "a": 1}}}})
    assert row["_action_vec"] == [1, 2]


@pytest.mark.parametrize("data", [
    {"sim_data": [1]}, {"skill_data": "x"}, {"agent_data": [1]}, {"sim_data": {"result": [1]}},
    {"sim_data": {"info": "x"}}, {"step_number": "abc"}, {"timestamp": "later"},
    {"skill_data": {"teacher_reward": "abc"}}, {"skill_data": {"teacher_reward": 10 ** 400}},
])
async def test_malformed_steps_raise_without_a_row(keeper, data):
    with pytest.raises((TypeError, ValueError, OverflowError)):
        await keeper.process_message(message(data))
    assert keeper._pending_rows == []


async def test_widths_are_fixed_by_the_first_non_empty_vectors(keeper):
    await flatten(keeper, step(obs=[1, 2, 3, 4], action=[]))
    assert (keeper._obs_dim, keeper._act_dim) == (4, None)
    await flatten(keeper, step(obs=[], action=[1, 2]))
    await flatten(keeper, step(obs=[1], action=[1, 2, 3]))
    assert (keeper._obs_dim, keeper._act_dim) == (4, 2)


async def test_sensor_name_warnings_share_one_flag(keeper, caplog):
    caplog.set_level(logging.DEBUG)
    names = {"sim_data": {"result": {"sim_sensors": [1, 2], "sensor_names": ["Speed", "Gap"]}}}
    await flatten(keeper, names)
    assert keeper._obs_names == ["speed", "gap"]
    other = {"sim_data": {"result": {"sim_sensors": [1, 2], "sensor_names": ["a", "b"]}}}
    await flatten(keeper, other)
    await flatten(keeper, other)
    await flatten(keeper, names)
    texts = [r.getMessage() for r in caplog.records if r.name.endswith("rowkeeper")]
    assert texts == [
        "[Rowkeep] Sensor name schema mismatch detected; keeping initial schema to preserve historian columns.",
        "[Rowkeep] Sensor name schema mismatch detected; ignoring.",
    ]
    assert keeper._obs_names == ["speed", "gap"]


async def test_names_without_values_warn_once_with_zero(keeper, caplog):
    data = {"sim_data": {"result": {"sensor_names": ["a", "b"]}}}
    await flatten(keeper, data)
    await flatten(keeper, data)
    warnings = [m for m in caplog.messages if "Sensor name count" in m]
    assert warnings == ["[Rowkeep] Sensor name count (2) does not match observation length (0); "
                        "falling back to s_* columns."]
    assert keeper._obs_dim is None and keeper._obs_names is None


async def test_processors_in_one_process_keep_their_own_sensor_layouts(make_keeper, tmp_path):
    # Two processors, five layouts each, their steps in turn: more layouts than one processor keeps,
    # yet neither loses its own to the other, so each layout is named once (its keys, not being
    # text, count how often they are turned into column names).
    named = []

    class Sensor:
        def __init__(self, text):
            self.text = text

        def __str__(self):
            named.append(self.text)
            return self.text

    keepers = [make_keeper(output_path=str(tmp_path / f"out{k}")) for k in range(2)]
    for keeper in keepers:
        await keeper.init()
    layouts = [[[Sensor(f"k{k} l{l} s{j}") for j in range(3)] for l in range(5)] for k in range(2)]
    for turn in range(3):
        for l in range(5):
            for k, keeper in enumerate(keepers):
                values = [100.0 * k + 10 * l + j for j in range(3)]
                row = await flatten(keeper, {"sim_data": {"result": {"sim_sensors": dict(zip(layouts[k][l], values))}}})
                assert list(row["_obs_vec"]) == values
        if turn == 0:
            assert sorted(named) == sorted(s.text for sensors in layouts for layout in sensors for s in layout)
    assert len(named) == 2 * 5 * 3
    assert [keeper._obs_names for keeper in keepers] == [[f"k{k}_l0_s{j}" for j in range(3)] for k in range(2)]


def held_name_lists(keeper):
    """The lists of names the processor's sensor layouts hold (its own _obs_names aside), by text."""
    return {tuple(x): x for x in gc.get_referents(keeper._sensor_layouts)
            if isinstance(x, list) and x is not keeper._obs_names}


async def test_more_layouts_in_turn_than_are_kept_are_named_once_each(keeper, caplog):
    # Twelve simulators in turn, each naming its sensors in its own way: more layouts than a
    # processor keeps ready.  A layout that comes back is recalled, not named again: its column
    # names are the very list made the first time.
    layouts = [[f"Sim {l} Sensor ({j})" for j in range(4)] for l in range(12)]
    first = None
    for turn in range(3):
        for l, names in enumerate(layouts):
            values = [10.0 * l + j for j in range(4)]
            row = await flatten(keeper, {"sim_data": {"result": {"sim_sensors": dict(zip(names, values))}}})
            assert list(row["_obs_vec"]) == values
        held = held_name_lists(keeper)
        column_names = [held[tuple(rk._normalize_sensor_names(names))] for names in layouts]
        if first is None:
            first = column_names
        assert all(now is then for now, then in zip(column_names, first))
    assert keeper._obs_names == [f"sim_0_sensor_{j}" for j in range(4)]
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == [
        "[Rowkeep] Sensor name schema mismatch detected; keeping initial schema to preserve historian columns."]


async def test_layouts_a_processor_holds_are_bounded(keeper):
    for l in range(300):
        await flatten(keeper, {"sim_data": {"result": {"sim_sensors": {f"l{l} a": 1.0, f"l{l} b": 2.0}}}})
    assert len(held_name_lists(keeper)) < 150


async def test_a_dropped_processor_is_freed_with_the_sensor_names_it_keeps(make_keeper):
    # The names of its kept layouts may be any objects, even ones that refer back to it.
    class Sensor:
        def __init__(self, keeper):
            self.keeper = keeper

    keeper = make_keeper()
    await keeper.init()
    await flatten(keeper, {"sim_data": {"result": {"sim_sensors": {Sensor(keeper): 1.0, Sensor(keeper): 2.0}}}})
    dropped = weakref.ref(keeper)
    del keeper
    gc.collect()
    assert dropped() is None


async def test_skill_boundary(keeper):
    keeper._cycle_indices["nav"] = 4
    assert await keeper.process_message(message({"type": "skill_training_started", "skill_name": "nav",
                                                 "total_cycles": "10", "training_result": {}})) is None
    assert keeper._current_skill_name == "nav"
    assert keeper._cycle_indices == {"nav": 4}
    assert keeper._skill_total_cycles == {"nav": 10}
    await keeper.process_message(message({"type": "skill_training_started", "skill_name": "pick"}))
    assert keeper._cycle_indices == {"nav": 4, "pick": 0} and keeper._skill_total_cycles == {"nav": 10}
    row = await flatten(keeper, step())
    assert row["skill_name"] == "pick"
    assert keeper._pending_rows == [row] and keeper._callback_tasks == set()


async def test_boundary_without_any_skill_and_bad_total(keeper):
    await keeper.process_message(message({"type": "skill_training_started", "total_cycles": 2.7}))
    assert keeper._current_skill_name is None
    assert keeper._cycle_indices == {"": 0} and keeper._skill_total_cycles == {"": 2}
    with pytest.raises(ValueError):
        await keeper.process_message(message({"type": "skill_training_started", "skill_name": "x",
                                              "total_cycles": "ten"}))
    assert keeper._current_skill_name == "x" and keeper._cycle_indices["x"] == 0


@pytest.mark.parametrize("payload, is_result", [
    ({"type": "ppo_training_result"}, True),
    ({"training_result": {}}, True),
    ({"training_result": {"status": "failed"}}, True),
    ({"type": "ppo_training_result", "training_result": "done"}, True),
    ({"training_result": [1]}, False),
    ({"type": "step"}, False),
])
def test_training_result_marking(make_keeper, payload, is_result):
    assert make_keeper()._is_training_result_payload(payload) is is_result


async def test_training_results_are_not_flattened(keeper):
    await keeper.process_message(message({"training_result": {"status": "success"}}))
    assert keeper._pending_rows == []
    row = await flatten(keeper, {"type": "reset", "training_result": [1]})
    assert row["reward"] == 0.0
