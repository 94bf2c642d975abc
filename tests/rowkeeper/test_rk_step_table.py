"""The step table's part files, read back with pyarrow."""
import collections.abc
import json
import os

import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.parquet as pq
import pytest

from orvia_core.networking.remote_historian.v2 import rowkeeper as rk
from rk_messages import message, step

FIXED = [("run_id", pa.string()), ("sim_id", pa.string()), ("episode_id", pa.string()),
         ("step_number", pa.int64()), ("timestamp", pa.float64()), ("skill_name", pa.string()),
         ("scenario", pa.string()), ("reward", pa.float64()), ("episode_end", pa.string()),
         ("termination_reason", pa.string())]


def row(obs=(1.0, 2.0, 3.0), act=(0.5, 0.25), sim=None, skill=None, **values):
    r = {"run_id": "r", "sim_id": "s", "episode_id": "e", "step_number": 1, "timestamp": 2.0,
         "skill_name": "k", "scenario": None, "reward": 0.5, "episode_end": None, "termination_reason": None}
    r.update(values)
    r.update({"_obs_vec": list(obs), "_action_vec": list(act), "_sim_data": {} if sim is None else sim,
              "_skill_data": {} if skill is None else skill})
    return r


def parts(keeper):
    return sorted(os.listdir(keeper._parts_dir))


def read_part(keeper, name):
    return pq.read_table(os.path.join(keeper._parts_dir, name))


async def test_schema_and_values(keeper):
    keeper._obs_dim, keeper._act_dim = 3, 2
    rows = [row(), row(obs=[9.0], act=[1, 2], run_id=None, step_number=None, timestamp=None,
                    episode_end="terminated", termination_reason="succeeded")]
    keeper._flush_rows(rows)
    assert parts(keeper) == ["part-00000.parquet"] and keeper._writer is None
    table = read_part(keeper, "part-00000.parquet")
    expected = pa.schema([pa.field(n, t) for n, t in FIXED] +
                         [pa.field(n, pa.float64()) for n in ("s_0", "s_1", "s_2", "a_0", "a_1")])
    assert table.schema.equals(expected, check_metadata=True)
    assert all(f.nullable for f in table.schema)
    got = table.to_pylist()
    assert got[0] == {"run_id": "r", "sim_id": "s", "episode_id": "e", "step_number": 1, "timestamp": 2.0,
                      "skill_name": "k", "scenario": None, "reward": 0.5, "episode_end": None,
                      "termination_reason": None, "s_0": 1.0, "s_1": 2.0, "s_2": 3.0, "a_0": 0.5, "a_1": 0.25}
    assert (got[1]["run_id"], got[1]["step_number"], got[1]["timestamp"]) == (None, None, None)
    assert (got[1]["s_0"], got[1]["s_1"], got[1]["s_2"]) == (9.0, None, None)
    assert (got[1]["a_0"], got[1]["a_1"], got[1]["episode_end"]) == (1.0, 2.0, "terminated")
    assert rows[0]["_obs_vec"] == [1.0, 2.0, 3.0]  # rows are left as they were


async def test_cells_that_do_not_convert(keeper, caplog):
    keeper._obs_dim, keeper._act_dim = 3, 1
    keeper._flush_rows([row(obs=["abc", None, [["4"]], 7, 8], act=["2.5"]),
                        row(obs=[10 ** 400, float("inf"), True], act=[{}], step_number=2 ** 70)])
    got = read_part(keeper, "part-00000.parquet").to_pylist()
    assert [got[0][c] for c in ("s_0", "s_1", "s_2", "a_0")] == [None, None, 4.0, 2.5]
    assert [got[1][c] for c in ("s_0", "s_1", "s_2", "a_0", "step_number")] == [None, float("inf"), 1.0,
                                                                              None, None]
    assert caplog.messages.count("[Rowkeep] obs vector length 5 exceeds schema 3; truncating") == 1
    misfit = [m for m in caplog.messages if "do not fit their column" in m]
    assert misfit == ["[Rowkeep] 2 value(s) in a batch of 2 rows do not fit their column; stored as null"]


async def test_sensor_names_and_raw_json(make_keeper):
    k = make_keeper(include_raw_json=True)
    await k.init()
    await k.process_message(message({"sim_data": {"result": {"sim_sensors": {"Speed": 1, "Gap (m)": 2}}},
                                      "skill_data": {"result": {"action": [3], "note": "é"}}}))
    k._pending_rows.append(row(obs=[5, 6], act=[1], sim=None, skill=None))
    k._pending_rows[-1]["_sim_data"] = None
    k._flush_rows(k._pending_rows)
    table = read_part(k, "part-00000.parquet")
    assert table.column_names[10:] == ["speed", "gap_m", "a_0", "sim_data_json", "skill_data_json"]
    assert table.schema.field("sim_data_json").type == pa.string()
    got = table.to_pylist()
    assert json.loads(got[0]["sim_data_json"]) == {"result": {"sim_sensors": {"Speed": 1, "Gap (m)": 2}}}
    assert got[0]["skill_data_json"] == '{"result": {"action": [3], "note": "\\u00e9"}}'
    assert (got[1]["sim_data_json"], got[1]["skill_data_json"]) == ("null", "{}")
    assert (got[0]["speed"], got[0]["gap_m"], got[1]["speed"]) == (1.0, 2.0, 5.0)


@pytest.mark.parametrize("names, raw_json, expected", [
    (["reward", "a_0", "x"], False, ["reward_0", "a_0_1", "x"]),
    (["timestamp", "timestamp_0", "t"], False, ["timestamp_0", "timestamp_0_1", "t"]),
    (["sim_data_json", "y", "z"], True, ["sim_data_json_0", "y", "z"]),
    (["sim_data_json", "y", "z"], False, ["sim_data_json", "y", "z"]),
    (["a_2", "a", "a_2"], False, ["a_2", "a", "a_2_2"]),
])
async def test_observation_columns_are_unique(make_keeper, names, raw_json, expected):
    k = make_keeper(include_raw_json=raw_json)
    await k.init()
    k._obs_dim, k._act_dim, k._obs_names = 3, 2, names
    k._flush_rows([row(obs=[1, 2, 3], act=[4, 5])])
    table = read_part(k, "part-00000.parquet")
    assert k._obs_fields == expected
    assert len(set(table.column_names)) == len(table.column_names)
    assert table.to_pylist()[0]["reward"] == 0.5
    assert [table.to_pylist()[0][n] for n in expected] == [1.0, 2.0, 3.0]


async def test_names_that_do_not_fit_the_width_give_s_columns(keeper):
    keeper._obs_dim, keeper._act_dim, keeper._obs_names = 3, 1, ["a", "b"]
    keeper._flush_rows([row(act=[1])])
    assert keeper._obs_fields == ["s_0", "s_1", "s_2"]
    keeper._obs_names = ["p", "q", "r"]
    keeper._flush_rows([row(act=[1])])
    assert read_part(keeper, "part-00001.parquet").column_names[10:13] == ["s_0", "s_1", "s_2"]


async def test_part_numbering(keeper):
    keeper._obs_dim, keeper._act_dim = 3, 2
    keeper._flush_rows([])
    assert not os.path.exists(keeper._parts_dir) and keeper._part_index == 0
    keeper._flush_rows([row()])
    os.makedirs(keeper._parts_dir, exist_ok=True)
    with open(os.path.join(keeper._parts_dir, "part-00001.parquet"), "wb") as f:
        f.write(b"left by another process")
    keeper._flush_rows([row()])
    assert parts(keeper) == ["part-00000.parquet", "part-00001.parquet", "part-00002.parquet"]
    assert open(os.path.join(keeper._parts_dir, "part-00001.parquet"), "rb").read() == b"left by another process"
    keeper._part_index = 100000
    keeper._flush_rows([row()])
    assert "part-100000.parquet" in parts(keeper) and keeper._part_index == 100001


async def test_ensure_writer_preconditions(make_keeper, keeper):
    fresh = make_keeper()
    fresh._obs_dim, fresh._act_dim = 1, 1
    with pytest.raises(RuntimeError, match="^Historian schema not initialized$"):
        fresh._ensure_writer()  # no parts directory before init
    keeper._obs_dim = 1
    with pytest.raises(RuntimeError, match="^Historian schema not initialized$"):
        keeper._ensure_writer()
    assert keeper._part_index == 0
    sentinel = object()
    keeper._writer = sentinel
    keeper._act_dim = None
    keeper._ensure_writer()  # an open writer: nothing tested, nothing opened
    assert keeper._writer is sentinel and keeper._part_index == 0


@pytest.mark.parametrize("bad_row", ["text", {"_obs_vec": [1], "_action_vec": [1], "_sim_data": {}},
                                     {**row(), "run_id": 5}, {**row(), "_obs_vec": 3}])
async def test_failing_batch_leaves_the_part_open(keeper, bad_row):
    keeper._obs_dim, keeper._act_dim = 3, 2
    with pytest.raises((TypeError, KeyError, pa.ArrowException)):
        keeper._flush_rows([row(), bad_row])
    # The open part has a hidden name until it is complete: readers of the directory skip it.
    [hidden] = parts(keeper)
    assert keeper._writer is not None and hidden.startswith(".part-00000.parquet.") and hidden.endswith(".tmp")
    assert ds.dataset(keeper._parts_dir).to_table().num_rows == 0
    keeper._discard_writer()
    assert keeper._writer is None and parts(keeper) == []


async def test_discard_writer(keeper, caplog, monkeypatch):
    keeper._discard_writer()
    assert caplog.messages == []

    class Writer:
        def __init__(self, where):
            self.where = where

        def close(self):
            raise ValueError("already closed")

    path = os.path.join(keeper.output_path, "stuck.parquet")
    open(path, "wb").close()

    def refuse(p):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(os, "remove", refuse)
    keeper._writer = Writer(path)
    keeper._discard_writer()
    monkeypatch.undo()
    assert keeper._writer is None and os.path.exists(path)
    assert caplog.messages == [f"[Rowkeep] Could not remove failed part {path}: [Errno 13] Permission denied"]
    keeper._writer = object()  # no `where`: nothing to remove
    keeper._discard_writer()
    assert keeper._writer is None


async def test_materialize_row_and_coerce_vector(make_keeper, caplog):
    k = make_keeper(include_raw_json=True)
    k._obs_dim, k._act_dim, k._obs_fields = 2, 1, ["x", "y"]
    flat = k._materialize_row(row(obs=[1, "2", 3], act=[], sim={"a": 1}))
    assert flat == {"run_id": "r", "sim_id": "s", "episode_id": "e", "step_number": 1, "timestamp": 2.0,
                    "skill_name": "k", "scenario": None, "reward": 0.5, "episode_end": None,
                    "termination_reason": None, "x": 1.0, "y": 2.0, "a_0": None,
                    "sim_data_json": '{"a": 1}', "skill_data_json": "{}"}
    assert caplog.messages == ["[Rowkeep] obs vector length 3 exceeds schema 2; truncating"]
    assert k._coerce_vector((1, "x"), 4, "action") == [1.0, None, None, None]
    with pytest.raises(KeyError):
        k._materialize_row({"_obs_vec": []})


async def test_steps_to_part_file(keeper):
    for i in range(3):
        await keeper.process_message(message(step(step_number=i, obs=[i, i + 1], action=[i])))
    keeper._flush_rows(keeper._pending_rows)
    got = read_part(keeper, "part-00000.parquet").to_pylist()
    assert [(r["step_number"], r["s_0"], r["s_1"], r["a_0"], r["sim_id"], r["episode_id"]) for r in got] == [
        (0, 0.0, 1.0, 0.0, "sim-1", "ep-1"), (1, 1.0, 2.0, 1.0, "sim-1", "ep-1"),
        (2, 2.0, 3.0, 2.0, "sim-1", "ep-1")]


@pytest.mark.parametrize("column, data", [
    ("episode_id", {"episode_id": "bad\ud800"}),
    ("run_id", {"run_id": "r\udfff1"}),
    ("sim_id", {"sim_data": {"sim_id": "\ud800", "result": {"sim_sensors": [0.1, 0.2, 0.3]}}}),
    ("scenario", {"scenario": "hill\udc00s"}),
    ("skill_name", {"type": "skill_training_started", "skill_name": "nav\ud801"}),
])
async def test_unencodable_text_is_replaced_not_fatal(make_keeper, caplog, column, data):
    k = make_keeper()
    await k.init()
    if column == "skill_name":  # the skill of the steps that follow a boundary
        await k.process_message(message(data))
        await k.process_message(message(step(step_number=1)))
        k._current_skill_name = "nav"
    else:
        await k.process_message(message({**step(step_number=1), **data}))
    await k.process_message(message(step(step_number=2)))
    await k._drain_pending()
    got = read_part(k, "part-00000.parquet").to_pylist()
    assert [r["step_number"] for r in got] == [1, 2] and k._pending_rows == []
    assert "\ufffd" in got[0][column] and "\ufffd" not in (got[1][column] or "")
    assert caplog.messages == [f"[Rowkeep] 1 value(s) of column '{column}' cannot be encoded as UTF-8; "
                               "unencodable characters written as U+FFFD"]


async def test_unencodable_text_in_raw_json_and_names(make_keeper, caplog):
    k = make_keeper(include_raw_json=True)
    await k.init()
    await k.process_message(message(step(step_number=1, obs=[1.0, 2.0], sim_note="x\ud800")))
    k._pending_rows[0]["_sim_data"] = {"note": "x\ud800"}
    k._obs_names = ["ok", "n\udc80"]
    await k._drain_pending()
    got = read_part(k, "part-00000.parquet")
    assert got.column_names[10:12] == ["ok", "n\ufffd"]
    assert json.loads(got.column("sim_data_json")[0].as_py()) == {"note": "x\ud800"}
    assert caplog.messages == ["[Rowkeep] Sensor names cannot be encoded as UTF-8; unencodable characters "
                               "written as U+FFFD in the column names"]


async def test_rows_buffered_without_raw_json_write_empty_sides(keeper):
    await keeper.process_message(message(step(step_number=1)))
    keeper.include_raw_json = True
    await keeper._drain_pending()
    got = read_part(keeper, "part-00000.parquet").to_pylist()
    assert (got[0]["sim_data_json"], got[0]["skill_data_json"]) == ("{}", "{}")


@pytest.mark.parametrize("raw_json", [False, True])
async def test_buffered_rows_write_as_their_dicts(make_keeper, raw_json):
    """A part of the rows the steps buffered, some of them written to, equals a part of the same rows as
    plain dicts."""
    k = make_keeper(include_raw_json=raw_json)
    await k.init()
    for i in range(6):
        await k.process_message(message(step(step_number=i, obs=[i * 0.5, -i, 1e300], action=[i / 3], scenario=f"s{i}",
                                              skill_data={"result": {"action": [i / 3], "teacher_reward": i}},
                                              sim_data={"result": {"sim_sensors": [i * 0.5, -i, 1e300],
                                                                   "terminated": i == 2}})))
    await k.process_message(message(step(step_number=None, obs=[1, None, 0.5], action=[]), timestamp=None))
    await k.process_message(message(step(step_number=2**70, obs=[0.25], action=[1.0, 2.0])))
    rows = list(k._pending_rows)
    rows[1]["step_number"] = 99
    del rows[2]["scenario"]
    rows[3]["_obs_vec"] = [7.0]
    rows[4]["_sim_data"] = {"note": "written"}
    rows.append(row(obs=[4.0, 5.0, 6.0], act=[1.5]))
    dicts = [dict(r) for r in rows]
    k._flush_rows(rows)
    k._flush_rows(dicts)
    assert parts(k) == ["part-00000.parquet", "part-00001.parquet"]
    got, expected = read_part(k, "part-00000.parquet"), read_part(k, "part-00001.parquet")
    assert got.equals(expected) and got.num_rows == 9
    assert got.column("step_number").to_pylist()[:3] == [0, 99, 2] and got.column("scenario")[2].as_py() is None


class Text(str):
    pass


TEXT_CELLS = ["plain", "", None, "caf\u00e9", "\u6b65\u9aa4", "\U0001f916 bot", Text("sub"), Text("s\u00fcb"),
              "x" * 300]


@pytest.mark.parametrize("in_order", [True, False], ids=["step rows", "other mappings"])
@pytest.mark.parametrize("raw_json", [False, True])
async def test_text_columns_match_rows_converted_one_by_one(make_keeper, in_order, raw_json):
    """The text cells of a part equal what pyarrow makes of the flat rows, value by value."""
    k = make_keeper(include_raw_json=raw_json)
    await k.init()
    k._obs_dim, k._act_dim = 3, 2
    rows = []
    for i, cell in enumerate(TEXT_CELLS):
        cycled = TEXT_CELLS[i:] + TEXT_CELLS[:i]
        values = dict(zip(("run_id", "sim_id", "episode_id", "skill_name", "scenario", "episode_end",
                           "termination_reason"), cycled))
        r = row(sim={"note": cell}, skill={"k": [cell]}, **values)
        rows.append(r if in_order else {"extra": 1, **r})
    k._flush_rows(rows)
    got = read_part(k, "part-00000.parquet")
    expected = pa.Table.from_pylist([k._materialize_row(r) for r in rows], schema=k._schema)
    assert got.equals(expected)
    assert got.schema.equals(expected.schema, check_metadata=True)


async def test_text_column_with_surrogates_and_nulls_only(keeper, caplog):
    keeper._obs_dim, keeper._act_dim = 3, 2
    keeper._flush_rows([row(run_id=None, sim_id="a\ud800", episode_id=Text("b\udfff")),
                        row(run_id=None, sim_id=None, episode_id="\u00e9")])
    got = read_part(keeper, "part-00000.parquet").to_pydict()
    assert got["run_id"] == [None, None]
    assert got["sim_id"] == ["a\ufffd", None] and got["episode_id"] == ["b\ufffd", "\u00e9"]
    assert caplog.messages == [
        f"[Rowkeep] 1 value(s) of column '{c}' cannot be encoded as UTF-8; unencodable characters written as U+FFFD"
        for c in ("sim_id", "episode_id")]


class FreshVectors(collections.abc.Mapping):
    """A buffered row whose vectors are made anew, compact, on every read: the row holds none."""

    def __init__(self, values):
        self._values = values

    def __getitem__(self, key):
        value = self._values[key]
        return rk._FloatVector(value) if key in ("_obs_vec", "_action_vec") else value

    def __iter__(self):
        return iter(self._values)

    def __len__(self):
        return len(self._values)


async def test_vectors_a_row_does_not_hold_are_kept_until_written(keeper):
    keeper._obs_dim, keeper._act_dim = 3, 2
    rows = [FreshVectors(row(obs=(float(i), i + 0.5, float(-i)), act=(2.0 * i, 0.25), step_number=i))
            for i in range(200)]
    keeper._flush_rows(rows)
    got = read_part(keeper, "part-00000.parquet").to_pydict()
    assert [(got["s_0"][i], got["s_1"][i], got["s_2"][i], got["a_0"][i], got["a_1"][i]) for i in range(200)] == [
        (float(i), i + 0.5, float(-i), 2.0 * i, 0.25) for i in range(200)]
