"""The read loop decodes and flattens step entries itself, taking a step's sensor values out
of the text without building their mapping when their names are those of the steps before.
Whatever the entries look like, the rows and the processor's state must be exactly those
process_message gives for the same messages decoded by json.loads."""
import json
import logging
import math
import random
import struct

import pytest

from rk_numbers import random_number_text
from rk_streams import EPISODES, LOGGER
from orvia_core.networking.event_base import EventMessage
from orvia_core.networking.remote_historian.v2 import rowkeeper as rk


class ScriptedClient:
    """Stands in for the Redis client: hands out the given entries ten at a time."""

    def __init__(self, entries):
        self.entries = list(entries)
        self.acked = []

    async def xreadgroup(self, group, consumer, streams, count=None, block=None):
        batch, self.entries = self.entries[:count], self.entries[count:]
        return [[EPISODES.encode(), batch]] if batch else None

    async def xack(self, stream, group, *ids):
        self.acked.extend(ids)
        return len(ids)

    async def set(self, key, value):
        """The group's current skill, kept at skill boundaries and training results."""
        return True


def text_of(sensors, *, names=None, observation=None, extra_result=""):
    """A step entry's JSON text whose simulator result holds `sensors` (a dict, or JSON text as is)."""
    sensors_text = sensors if isinstance(sensors, str) else json.dumps(sensors)
    sim = f'{{"sim_id": "sim-1", "result": {{"sim_sensors": {sensors_text}{extra_result}, "sim_reward": 0.5}}'
    if observation is not None:
        sim += f', "observation": {json.dumps(observation)}'
    skill = {"episode_id": "ep-1", "result": {"action": [0.25, -1.5], "teacher_reward": 1.0}}
    if names is not None:
        skill["result"]["sensor_names"] = names
    return f'{{"step_number": 3, "sim_data": {sim}}}, "skill_data": {json.dumps(skill)}}}'


def step(sim_result, action=(0.25, -1.5), **skill_result):
    """A step entry's JSON text as json.dumps writes it, with the simulator's result as given."""
    return json.dumps({"step_number": 1, "sim_data": {"sim_id": "sim-1", "result": sim_result},
                       "skill_data": {"result": {"action": list(action), **skill_result}}})


A = {"Joint 0 Sensor (0)": 0.125, "joint.b": -2.5e-3, "c": 1e300}
A3 = {k: v * 3 for k, v in A.items()}
SWAPPED = {"joint.b": 1.5, "Joint 0 Sensor (0)": 2.5, "c": 3.5}
B = {"b0": 1.0, "b1": 2.0}
NAMES_A = list(A)

# Each case: the entries' texts, in the order the loop meets them.
CASES = {
    "same names": [text_of(A), text_of(A), text_of(A3)],
    "names reordered": [text_of(A), text_of(SWAPPED), text_of(A)],
    "a name more, a name less": [text_of(A), text_of({**A, "d": 4.5}), text_of({"c": 1.5, "joint.b": 0.5})],
    "an int value": [text_of(A), text_of({**A, "c": 7}), text_of(A)],
    "a value not a number": [text_of(A), text_of({**A, "c": None}), text_of({**A, "c": [1.0]}),
                             text_of({**A, "c": "1.5"})],
    "json's NaN and infinities": [text_of(A), text_of({**A, "c": math.nan}), text_of({**A, "c": -math.inf})],
    "number forms": [text_of(A), text_of('{"Joint 0 Sensor (0)": -0.0, "joint.b": 1E+2, "c": 2.2250738585072011e-308}'),
                     text_of('{"Joint 0 Sensor (0)": 0.1000000000000000055511151231257827, "joint.b": 1e-400, '
                             '"c": 1e400}')],
    "names written with escapes": [text_of(A), text_of('{"Joint 0 Sensor (0)": 1.0, "joint\\u002eb": 2.0, "c": 3.0}'),
                                   text_of({'say "hi"': 1.0, "back\\slash": 2.0}),
                                   text_of({'say "hi"': 3.0, "back\\slash": 4.0})],
    "names beyond ASCII": [text_of({"Gelenk Ä": 1.0, "ß": 2.0}), text_of({"Gelenk Ä": 3.0, "ß": 4.0})],
    "pretty-printed": [text_of(A), json.dumps(json.loads(text_of(A)), indent=2), text_of(A)],
    "spacing other than json.dumps'": [
        text_of(A), text_of(json.dumps(A3, separators=(",", ":"))), text_of(json.dumps(A, separators=(" , ", " : "))),
        text_of(json.dumps(A3).replace(", ", ",\n  ")), text_of(A, names=NAMES_A).replace('", "', '","'),
        step({"sim_sensors": A3, "sensor_names": NAMES_A}).replace('"c"]', '"c" ]'), text_of(A3),
    ],
    "layouts that begin one another": [
        text_of({"a": 1.0, "b": 2.0}), text_of({"a": 1.5}), text_of({"a": 1.0, "b": 2.0, "c": 3.0}), text_of({"a": 3.5}),
        text_of({"a": 4.0, "b": 5.0}), step({"observation": [1.0], "sensor_names": ["a"]}),
        step({"observation": [1.0, 2.0], "sensor_names": ["a", "b"]}), text_of({"a": 6.0, "b": 7.0, "c": 8.0}),
    ],
    "sensors given twice": [text_of(A), text_of(A, extra_result=f', "sim_sensors": {json.dumps(A3)}'),
                            text_of(A, extra_result=', "sim_sensors": {"x": 1.0}'),
                            text_of(A, extra_result=f', "sim_sensors": {json.dumps(SWAPPED)}')],
    "a name list orders the values": [text_of(A), text_of(A, names=["c", "joint.b", "Joint 0 Sensor (0)"]),
                                      text_of(A, names=["c", "nowhere"])],
    "the simulator's own observation wins": [text_of(A), text_of(A, observation=[9.0, 8.0, 7.0]),
                                             text_of(A, observation={"z": 1.0})],
    "empty, then sensors": [text_of({}), text_of(A), text_of({}), text_of(A)],
    "malformed after sensors": [text_of(A), text_of(A)[:-1], text_of(A) + " x", text_of(A)],
    "a name list that is the layout": [
        text_of(A), text_of(A, names=NAMES_A), step({"sim_sensors": A3, "sensor_names": NAMES_A}),
        step({"sim_sensors": A3, "sensor_names": NAMES_A[::-1]}), step({"sim_sensors": SWAPPED, "sensor_names": NAMES_A}),
        step({"sensor_names": NAMES_A, "sim_sensors": A}), step({"sim_sensors": A}, sensor_names=NAMES_A),
        step({"sim_sensors": A, "sensor_names": NAMES_A}, sensor_names=NAMES_A[::-1]),
    ],
    "name lists that differ from the layout": [
        step({"sim_sensors": A, "sensor_names": NAMES_A}), step({"sim_sensors": A, "sensor_names": NAMES_A + ["x"]}),
        step({"sim_sensors": A, "sensor_names": NAMES_A[:2]}), step({"sim_sensors": A, "sensor_names": [None] + NAMES_A}),
        step({"sim_sensors": A, "sensor_names": [NAMES_A[0], 7, NAMES_A[2]]}),
        step({"sim_sensors": A}) .replace('"sim_sensors"', '"sensor_names": [ "Joint 0 Sensor (0)" ,"joint.b","c" ], "sim_sensors"'),
    ],
    "layouts in turn": [
        step({"sim_sensors": A}), step({"sim_sensors": SWAPPED}), step({"observation": [1.0, 2.0, 3.0], "sensor_names": NAMES_A}),
        step({"sim_sensors": B}), step({"sim_sensors": A3, "sensor_names": NAMES_A}), step({"sim_sensors": SWAPPED}),
        step({"sim_sensors": B, "sensor_names": list(B)}), step({"sim_sensors": A}), step({"sim_sensors": B}),
    ],
    "more layouts than are kept": [step({"sim_sensors": {f"n{k} {j}": float(j) for j in range(3)}})
                                   for k in list(range(12)) * 2],
    "a name twice": [step({"observation": [1.0, 2.0], "sensor_names": ["a", "a"]}), step({"sim_sensors": {"a": 1.0, "b": 2.0}}),
                     text_of('{"a": 1.0, "a": 2.0}'), step({"observation": [3.0, 4.0], "sensor_names": ["a", "a"]}),
                     text_of('{"a": 5.0, "a": 6.0}')],
    "names with a backslash or a quote": [text_of({"a\\": 1.0, "b": 2.0}), text_of('{"a\\": 1.0, "b": 2.0}'),
                                          text_of({"a\\": 3.0, "b": 4.0}), text_of({'q"': 1.0, "b": 2.0}),
                                          step({"observation": [1.0, 2.0], "sensor_names": ["a\\", "b"]})],
    "observation and action lists": [
        step({"observation": [1.5, -2.5e-3]}), step({"observation": [1, 2.5]}, action=[1, 2.0]),
        step({"observation": [1.5, "x"]}, action=[0.5, None]), step({"observation": [1.5, 2.5]}, action=[]),
        step({"observation": [1.5, math.nan]}, action=[math.inf, 0.5]), step({"observation": [[1.5], 2.5]}),
        step({"observation": [1.5, 2.5]}).replace("[1.5, 2.5]", "[ 1.5 ,2.5 ]"),
        step({"observation": [1.5, 2.5]}).replace("[1.5, 2.5]", "[1.5, 2.5,]"),
        json.dumps({"sim_data": {"observation": [0.5, 1.5], "result": {"observation": [9.5]}},
                    "skill_data": {"action": [2.5], "result": {"action": [7.5]}}}),
        json.dumps({"sim_data": {"observation": [], "result": {"observation": [9.5, 1e-400, 1e400]}},
                    "skill_data": {"action": None, "result": {"action": [7.5]}}}),
        text_of(A, observation=[1.0, 2.0, 3.0]), text_of(A),
    ],
    "decimals at the edges of the short form": [
        text_of(A),
        text_of('{"Joint 0 Sensor (0)": 123456789.0123456789, "joint.b": -1234567890.123456789, '
                '"c": 9999999999999999999.0}'),
        text_of('{"Joint 0 Sensor (0)": 1.2345678901234567890, "joint.b": 18446744073709551616.5, '
                '"c": 0.00000000000000000001}'),
        step({"observation": [0.0]}).replace("[0.0]", "[0.0, -0.0, 0.5, 9007199254740993.0, 9007199254740992.5, 0.1e1]"),
        step({"observation": [0.0]}).replace("[0.0]", "[0.0, 00.5]"),
        step({"observation": [0.0]}).replace("[0.0]", "[0.0, 5.]"),
        step({"observation": [0.0]}).replace("[0.0]", "[0.0, -.5]"),
    ],
    "sensors inside lists": [
        text_of(A),
        f'{{"sim_data": {{"result": {{"x": 1}}}}, "sim_data": [{{"sim_sensors": {json.dumps(A3)}}}]}}',
        f'{{"sim_data": {{"result": [{{"sim_sensors": {json.dumps(A3)}}}]}}}}',
        f'{{"sim_data": {{"result": {{"sim_sensors": {json.dumps(A)}}}, "more": [{{"sim_sensors": {json.dumps(A3)}}}]}}}}',
    ],
}


def comparable(value):
    """A value with its type, floats by repr (so -0.0 and NaN compare as themselves); a buffered row as the
    dict it reads as."""
    if isinstance(value, dict) or type(value).__name__ == "_StepRow":
        return ("dict", sorted((k, comparable(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)) or type(value).__name__ == "_FloatVector":
        return (type(value).__name__, [comparable(v) for v in value])
    return (type(value).__name__, repr(value))


def state_of(keeper, records):
    return {
        "rows": [comparable(r) for r in keeper._pending_rows],
        "obs_names": keeper._obs_names, "obs_dim": keeper._obs_dim, "act_dim": keeper._act_dim,
        "warned": keeper._warned_obs_name_mismatch,
        "log": [(r.levelname, r.getMessage().replace("b'", "'")) for r in records],
    }


async def loop_and_reference_states(make_keeper, caplog, tmp_path, texts, raw_json):
    """The processor's state after the loop read `texts` as stream entries, and after process_message
    handled the same texts decoded by json.loads (the reference)."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    reference = make_keeper(output_path=str(tmp_path / "ref"), include_raw_json=raw_json)
    await reference.init()
    caplog.clear()
    for i, text in enumerate(texts):
        try:
            await reference.process_message(
                EventMessage(message_id=f"{i}-0", timestamp=100.0 + i, data=json.loads(text)))
        except Exception as exc:  # the loop logs it and leaves the entry pending
            logging.getLogger(LOGGER).error(f"[Rowkeep] Error processing message '{i}-0': {exc}")
    expected = state_of(reference, caplog.records)

    keeper = make_keeper(output_path=str(tmp_path / "loop"), include_raw_json=raw_json)
    await keeper.init()
    caplog.clear()
    keeper.redis_client = ScriptedClient(
        [(f"{i}-0".encode(), {b"data": t.encode(), b"timestamp": repr(100.0 + i).encode()})
         for i, t in enumerate(texts)])
    while keeper.redis_client.entries:
        await keeper._read_batch(block=1)
    keeper.redis_client = None
    return state_of(keeper, caplog.records), expected


@pytest.mark.parametrize("raw_json", [False, True], ids=["raw-json-off", "raw-json-on"])
@pytest.mark.parametrize("case", list(CASES))
async def test_loop_rows_equal_process_message_rows(make_keeper, caplog, tmp_path, case, raw_json):
    loop, reference = await loop_and_reference_states(make_keeper, caplog, tmp_path, CASES[case], raw_json)
    assert loop == reference


# Values of every kind the row rules may meet at the keys they read.
ODD_VALUES = [None, True, False, 0, 7, -3, 10 ** 20, 0.0, 1.5, "", "text", "sim-2", "caf\u00e9", "a\"b",
              {}, {"x": [1, {"y": None}]}, [], [1.0, "z"]]


def random_step(rnd):
    """A step message whose rule-read keys hold, each with some chance, a usual value, another kind of
    value, or nothing; the usual ones mostly, so that rows are made."""
    def pick(usual, p_odd=0.08, p_absent=0.25):
        r = rnd.random()
        if r < p_absent:
            return ...
        if r < p_absent + p_odd:
            return rnd.choice(ODD_VALUES)
        return usual() if callable(usual) else usual

    def put(obj, key, usual, **odds):
        value = pick(usual, **odds)
        if value is not ...:
            obj[key] = json.loads(f'"{value}"') if isinstance(value, str) and "\\" in value else value

    floats = lambda n: [round(rnd.uniform(-5, 5), rnd.randint(0, 17)) or 0.5 for _ in range(n)]  # noqa: E731
    sensors = lambda: dict(zip(rnd.choice([NAMES_A, NAMES_A[::-1], ["b0", "b1"]]), floats(3)))  # noqa: E731
    names = lambda: rnd.choice([NAMES_A, NAMES_A[::-1], ["b0", "b1"], NAMES_A[:2], []])  # noqa: E731
    result = {}
    put(result, "sim_sensors", sensors, p_absent=0.3)
    put(result, "observation", lambda: floats(rnd.choice([2, 3])), p_absent=0.7)
    put(result, "sensor_names", names, p_absent=0.7)
    for key in ("sim_terminated", "terminated", "sim_truncated", "truncated"):
        put(result, key, lambda: rnd.random() < 0.2, p_absent=0.6)
    put(result, "scenario", "hills", p_absent=0.8)
    put(result, "info", lambda: {"scenario": rnd.choice(["flat", None, "", 3])}, p_absent=0.6)
    put(result, "sim_id", "sim-r", p_absent=0.8)
    sim = {"type": "step"}
    put(sim, "sim_id", "sim-1", p_absent=0.3)
    put(sim, "episode_id", lambda: f"ep-{rnd.randint(0, 3)}", p_absent=0.4)
    put(sim, "run_id", "run-s", p_absent=0.8)
    put(sim, "observation", lambda: floats(3), p_absent=0.85)
    put(sim, "result", result, p_absent=0.1, p_odd=0.03)
    skill_result = {}
    put(skill_result, "action", lambda: floats(rnd.choice([0, 1, 2])), p_absent=0.2)
    put(skill_result, "teacher_reward", lambda: rnd.choice([1.25, 2, -0.5]), p_absent=0.3)
    for key in ("teacher_success", "teacher_terminated", "truncated"):
        put(skill_result, key, lambda: rnd.random() < 0.2, p_absent=0.5)
    put(skill_result, "sensor_names", names, p_absent=0.8)
    put(skill_result, "scenario", "skill-side", p_absent=0.9)
    skill = {}
    put(skill, "episode_step", lambda: rnd.randint(0, 500), p_absent=0.5)
    put(skill, "done", lambda: rnd.random() < 0.1, p_absent=0.5)
    put(skill, "action", lambda: floats(2), p_absent=0.9)
    put(skill, "teacher_reward", 0.75, p_absent=0.9)
    put(skill, "teacher_success", True, p_absent=0.9)
    put(skill, "result", skill_result, p_absent=0.1, p_odd=0.03)
    step = {}
    put(step, "episode_id", lambda: f"top-{rnd.randint(0, 3)}", p_absent=0.5)
    put(step, "step_number", lambda: rnd.randint(0, 500), p_absent=0.4)
    put(step, "run_id", "run-t", p_absent=0.5)
    put(step, "timestamp", lambda: rnd.choice([1_700_000_000.25, 1_700_000_000, 0.0]), p_absent=0.4)
    put(step, "scenario", "top", p_absent=0.85)
    put(step, "_scenario_idx", lambda: rnd.randint(0, 3), p_absent=0.8)
    put(step, "type", lambda: rnd.choice(["step", "episode_step"]), p_absent=0.7)
    put(step, "sim_data", sim, p_absent=0.05, p_odd=0.03)
    put(step, rnd.choice(["skill_data", "agent_data"]), skill, p_absent=0.05, p_odd=0.03)
    if rnd.random() < 0.1:
        step["extra"] = {"nested": [[{"deep": [1, 2.5, "x"]}]], "sim_data": {"observation": [1.0]}}
    keys = list(step)
    rnd.shuffle(keys)
    text = json.dumps({k: step[k] for k in keys}, indent=rnd.choice([None, None, None, 1]))
    return text


ROW_RULE_CASES = {
    "a read key given twice": [
        step({"sim_sensors": A}), step({"sim_sensors": A}).replace('"step_number": 1', '"step_number": 1, "step_number": 2'),
        step({"sim_sensors": A}).replace('"sim_data": {', '"sim_data": {"sim_id": "x", '),
        step({"sim_sensors": A}).replace('{"step_number"', '{"skill_data": {"result": {"action": [9.5]}}, "step_number"'),
    ],
    "read keys written with escapes": [
        step({"sim_sensors": A}), step({"sim_sensors": A}).replace('"step_number"', '"step\\u005fnumber"'),
        step({"sim_sensors": A}).replace('"sim_data"', '"sim\\u005fdata"'),
        json.dumps({"type": "skill_training_started", "skill_name": "walk"}).replace("skill_", "skill\\u005f"),
        step({"sim_sensors": A}).replace('"sim-1"', '"sim\\u002d1"'),
    ],
    "entries that are not steps": [
        step({"sim_sensors": A}), json.dumps({"type": "skill_training_started", "skill_name": "walk", "total_cycles": 3}),
        step({"sim_sensors": A}), json.dumps({"type": "step", "training_result": None, "sim_data": {"result": {"sim_sensors": A}}}),
        json.dumps({"training_result": [1]}), "{}", "[]", "null", step({"sim_sensors": A}),
    ],
    # A JSON string literal written in place of a simulator's id: plain, with an escape, a raw
    # control character (not JSON) or a character beyond ASCII at every place, every length.
    "texts of every length with a mark at every place": [
        step({"sim_sensors": A}).replace('"sim-1"', '"' + "x" * at + mark + "x" * (n - at) + '"')
        for n in range(0, 18, 3) for at in range(0, n + 1, 2)
        for mark in ("", '\\"', "\\\\", "\\u00e9", "\\n", "\x01", "\x7f", "é")
    ],
    "text beyond ASCII and deep nesting": [
        step({"sim_sensors": A}), json.dumps(json.loads(step({"sim_sensors": A})) | {"note": "Fühler"}, ensure_ascii=False),
        step({"sim_sensors": A})[:-1] + ', "deep": ' + "[" * 200 + "]" * 200 + "}",
        step({"sim_sensors": A})[:-1] + ', "deep": ' + "[" * 5000 + "]" * 5000 + "}",
    ],
}


@pytest.mark.parametrize("case", list(ROW_RULE_CASES))
async def test_loop_rows_of_unusual_entries_equal_process_message_rows(make_keeper, caplog, tmp_path, case):
    loop, reference = await loop_and_reference_states(make_keeper, caplog, tmp_path, ROW_RULE_CASES[case], False)
    assert loop == reference


@pytest.mark.parametrize("seed", range(4))
async def test_loop_rows_of_random_steps_equal_process_message_rows(make_keeper, caplog, tmp_path, seed):
    # Every key the row rules read, present or not, of the usual kind or another: the rows, the
    # processor's state and what it logs are those of the messages decoded by json.loads.
    rnd = random.Random(seed)
    texts = [random_step(rnd) for _ in range(400)]
    loop, reference = await loop_and_reference_states(make_keeper, caplog, tmp_path, texts, False)
    assert loop == reference
    assert len(reference["rows"]) > 100  # most steps make rows: the comparison covers them


async def test_names_that_are_not_text_leave_the_loop_s_decoding_alone(make_keeper, tmp_path):
    # Steps handed to process_message directly may name their sensors with any keys.
    keeper = make_keeper(output_path=str(tmp_path / "out"))
    await keeper.init()
    odd_keys = {10 ** 6: 1.0, 10 ** 7 + 1: 2.0}
    await keeper.process_message(EventMessage(message_id="0-0", timestamp=1.0, data=json.loads(text_of({})) | {
        "sim_data": {"result": {"sim_sensors": odd_keys}}}))
    keeper.redis_client = ScriptedClient([(b"1-0", {b"data": text_of({"1000000": 3.0, "10000001": 4.0}).encode()})])
    await keeper._read_batch(block=1)
    assert [list(r["_obs_vec"]) for r in keeper._pending_rows] == [[1.0, 2.0], [3.0, 4.0]]
    keeper.redis_client = None


def mutated(rnd, text):
    """The text with a few bytes replaced, removed or repeated, mostly by bytes that matter to JSON."""
    for _ in range(rnd.randint(1, 3)):
        at = rnd.randrange(len(text))
        change = rnd.random()
        if change < 0.5:
            text = text[:at] + rnd.choice('{}[]":,\\ -.0123456789eEntfaIN\u00e9\x01') + text[at + 1:]
        elif change < 0.75:
            text = text[:at] + text[at + rnd.randint(1, 8):]
        else:
            end = at + rnd.randint(1, 40)
            text = text[:end] + text[at:end] + text[end:]
    return text


@pytest.mark.parametrize("seed", range(3))
async def test_loop_rows_of_damaged_steps_equal_process_message_rows(make_keeper, caplog, tmp_path, seed):
    # Steps as simulators send them, each damaged a little: whatever the loop makes of a text, valid
    # JSON or not, is what json.loads and process_message make of it.
    rnd = random.Random(1000 + seed)
    sources = [step({"sim_sensors": A}), step({"sim_sensors": SWAPPED, "sensor_names": list(SWAPPED)}),
               step({"observation": [1.5, -2.5e-3, 3.0], "sensor_names": NAMES_A}),
               json.dumps(json.loads(random_step(rnd)))]
    texts = [t if rnd.random() < 0.3 else mutated(rnd, t) for t in (rnd.choice(sources) for _ in range(600))]
    loop, reference = await loop_and_reference_states(make_keeper, caplog, tmp_path, texts, False)
    assert loop == reference


@pytest.mark.parametrize("seed", range(2))
async def test_random_floats_of_steps_read_as_float(make_keeper, tmp_path, seed):
    # The loop's own reads of a step's floats: an observation list; named sensors read as any
    # mapping while their names are new, then taken out of the text against their kept layout.
    rnd = random.Random(100 + seed)
    texts = [t for t in (random_number_text(rnd) for _ in range(6000)) if "." in t or "e" in t.lower()][:4000]
    listed = '{"sim_data": {"observation": [' + ", ".join(texts) + "]}}"
    named = '{"sim_data": {"result": {"sim_sensors": {' + ", ".join(f'"s{i}": {t}' for i, t in enumerate(texts)) + "}}}}"
    keeper = make_keeper(output_path=str(tmp_path / "out"))
    await keeper.init()
    keeper.redis_client = ScriptedClient([(f"{i}-0".encode(), {b"data": data.encode()})
                                          for i, data in enumerate([listed, named, named])])
    await keeper._read_batch(block=1)
    expected = [struct.pack("<d", float(t)) for t in texts]
    assert [[struct.pack("<d", v) for v in row["_obs_vec"]] for row in keeper._pending_rows] == [expected] * 3
    keeper.redis_client = None
