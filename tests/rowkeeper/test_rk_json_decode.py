"""The historian's JSON decoder gives exactly what json.loads gives, errors included."""
import json
import math
import random
import struct
import sys
from decimal import Decimal

import pytest

from orvia_core.networking.remote_historian.v2 import rowkeeper as rk
from rk_numbers import random_number_text


def same(a, b):
    """Equal values of equal types all the way down (NaN equals NaN, -0.0 differs from 0.0)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def check(text):
    expected = json.loads(text)
    got = rk._json_loads(text)
    assert same(got, expected), (text, got, expected)
    assert repr(got) == repr(expected)


DOCUMENTS = [
    # escapes, unicode and surrogates
    r'"plain"', r'""', r'"\"\\\/\b\f\n\r\t"', r'"\u0041\u00e9\u4e2d\uFFFF\u0000"',
    r'"\ud83d\ude00"', r'"\ud800"', r'"\udc00"', r'"\udc00\ud800"', r'"\ud800\ud800\udc00"',
    r'"\ud800x"', r'"\ud800\n"', r'"\ud800\u0041"', '"é中😀 mixed \\n after"', '"é中😀"',
    '"\x7f"', '{"\\u00e9": 1, "é": 2}',
    # numbers
    "0", "-0", "7", "-7", "123456789012345678", "-999999999999999999", "1234567890123456789",
    "9223372036854775808", "-9223372036854775809", "1" * 300, "-" + "9" * 400,
    "0.0", "-0.0", "1.5", "-1.5e3", "1E5", "1e+5", "1e-5", "2.5E-3", "1e400", "-1e400", "1e-400", "-1e-400",
    "5e-324", "2.4703282292062327e-324", "2.2250738585072011e-308", "2.2250738585072014e-308",
    "1.7976931348623157e308", "1.7976931348623159e308", "0.1", "0.30000000000000004",
    "9007199254740993", "9007199254740993.0", "3.141592653589793238462643383279502884197169399375105820974944",
    "0." + "0" * 350 + "1", "1" + "0" * 400 + ".0", "123456789e-1000000000", "1e99999999999999999999",
    "0e99999999999999999999", "-0e-5", "1.00000000000000011102230246251565404236316680908203125",
    "9007199254740.992", "-9007199254740.993", "900719925474099.3", "0.9007199254740993", "-0.000000000000000001",
    "4.35", "0.1000000000000000055511151231257827", "123456789.123456789", "-3.7451234567890123",
    # literals
    "true", "false", "null", "NaN", "Infinity", "-Infinity", "[NaN, Infinity, -Infinity, NaN]",
    # structures, duplicates, whitespace
    "{}", "[]", "[[]]", "[{}]", '{"a": {}}', '{"a": []}', "[[[[[[]]]]]]", " \t\n\r[ 1 ,\n2\t] \r\n",
    '{"a": 1, "b": 2, "a": 3}', '{"a": 1, "a": {"a": [1, {"a": null}]}}', '{ "k" : "v" }',
    '{"x": [1, 2.5, "s", true, false, null, {"y": []}]}', '[1,2,3]', '{"a":1}',
]


@pytest.mark.parametrize("text", DOCUMENTS)
def test_same_values_as_json_loads(text):
    check(text)


def test_repeated_key_keeps_first_position_and_last_value():
    got = rk._json_loads('{"a": 1, "b": 2, "a": 3}')
    assert list(got.items()) == [("a", 3), ("b", 2)]


def test_nan_and_infinities_are_json_s_own_objects():
    got = rk._json_loads("[NaN, Infinity, -Infinity]")
    assert [x is y for x, y in zip(got, json.loads("[NaN, Infinity, -Infinity]"))] == [True] * 3


INVALID = [
    "", " ", "{", "}", "[", "]", "[1,]", '{"a": 1,}', "[1 2]", '{"a" 1}', "{'a': 1}", '{1: 2}', '"abc',
    '"a\nb"', '"a\tb"', '"\\x"', '"\\u12"', '"\\u12G4"', '"\\ud800\\uZZZZ"', "01", "-", "-a", "+1", ".5", "1.",
    "1.e5", "1e", "1e+", "-01", "0x10", "nul", "tru", "fals", "nan", "inf", "-inf", "NaNa", "Infinit",
    "[1] [2]", "1 2", "\ufeff[]", "\u00a0[]", "[1]\u00a0", "// x\n1", "[\"a\"\x00]", "\x00", "[" * 100000,
    "{" + '"a":' * 5 + "1" + "}" * 5, "1" * 5000,
]


@pytest.mark.parametrize("text", INVALID)
def test_invalid_text_raises_json_s_own_error(text):
    with pytest.raises(Exception) as expected:
        json.loads(text)
    with pytest.raises(Exception) as got:
        rk._json_loads(text)
    assert type(got.value) is type(expected.value)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("value", [None, 1, 2.5, b"[1, 2]", bytearray(b'{"a": 1}'), "\ud800", "[\"\ud800\"]"])
def test_other_inputs_as_json_loads(value):
    try:
        expected = json.loads(value)
    except Exception as exc:
        with pytest.raises(type(exc)) as got:
            rk._json_loads(value)
        assert str(got.value) == str(exc)
    else:
        assert same(rk._json_loads(value), expected)


def test_deep_nesting_as_json_loads():
    # Never deeper than the native stack allows: very deep texts raise RecursionError as json.loads does.
    for depth in (200, 300, 2000, 200_000):
        text = "[" * depth + "1" + "]" * depth
        try:
            expected = json.loads(text)
        except RecursionError:
            with pytest.raises(RecursionError):
                rk._json_loads(text)
        else:
            assert rk._json_loads(text) == expected


def frame_depth():
    frame, depth = sys._getframe(), 0
    while frame is not None:
        frame, depth = frame.f_back, depth + 1
    return depth


@pytest.mark.parametrize("headroom", [30, 80])
def test_nesting_near_a_lowered_recursion_limit_as_json_loads(headroom):
    # The interpreter's recursion limit counts every array and object, as it does for json.loads.
    texts = [opening * depth + "1" + closing * depth
             for depth in range(1, headroom + 10) for opening, closing in (("[", "]"), ('{"a": ', "}"))]
    outcomes = []
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(frame_depth() + headroom)
    try:
        for text in texts:
            try:
                expected = json.loads(text)
            except RecursionError:
                expected = RecursionError
            try:
                got = rk._json_loads(text)
            except RecursionError:
                got = RecursionError
            outcomes.append((text, expected, got))
    finally:
        sys.setrecursionlimit(limit)
    assert any(expected is RecursionError for _, expected, _ in outcomes)
    for text, expected, got in outcomes:
        assert got is expected if expected is RecursionError else same(got, expected), text


def test_str_subclass_as_json_loads():
    class Text(str):
        pass

    assert rk._json_loads(Text('{"a": [1, 2.5]}')) == {"a": [1, 2.5]}


SHAPE = ('{"episode_id": "e", "sim_data": {"type": "step", "episode_id": "e", '
         '"result": {"sim_sensors": {"Joint 0": 1.5, "Joint 1": -2.0}, "done": false}}}')


@pytest.mark.parametrize("old, new", [
    ('"Joint 1"', '"Joint 10"'), ('"Joint 1"', '"Joint "'), ('"Joint 1"', r'"Joint \u0031"'),
    ('"Joint 1"', '"Joint \u00e9"'), ('"Joint 1"', '"Joint é"'), ('"Joint 1"', r'"Joint 1\""'),
    ('"result"', '"resul"'), ('"type": "step", ', ''), ('"done": false', '"done": false, "Joint 1": 3'),
])
def test_documents_of_one_shape_then_another(old, new):
    # The keys the previous documents had never stand in for different text.
    changed = SHAPE.replace(old, new)
    assert changed != SHAPE
    for text in [SHAPE] * 3 + [changed, SHAPE, changed, changed]:
        check(text)


def random_float(rnd):
    kind = rnd.randrange(6)
    if kind == 0:
        return struct.unpack("<d", rnd.getrandbits(64).to_bytes(8, "little"))[0]
    if kind == 1:
        return rnd.uniform(-10, 10)
    if kind == 2:
        return rnd.choice([0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                           math.inf, -math.inf, math.nan, 0.1, 1e22, 1e23])
    if kind == 3:
        return float(rnd.randrange(-10**6, 10**6)) / 10 ** rnd.randrange(0, 12)
    if kind == 4:
        return rnd.random() * 10 ** rnd.randrange(-320, 308)
    return float(rnd.getrandbits(53)) * 2.0 ** rnd.randrange(-1074, 970)


def random_text(rnd):
    alphabet = "abc xyz_-\"\\/\b\f\n\r\t\x00\x1f\x7fé中😀\u2028\ud800\udfff"
    return "".join(rnd.choice(alphabet) for _ in range(rnd.randrange(0, 12)))


def random_value(rnd, depth=0):
    kind = rnd.randrange(9 if depth < 4 else 7)
    if kind == 0:
        return None
    if kind == 1:
        return rnd.random() < 0.5
    if kind == 2:
        return rnd.choice([rnd.randrange(-1000, 1000), rnd.getrandbits(63), -rnd.getrandbits(64),
                           rnd.getrandbits(200), 0])
    if kind in (3, 4):
        return random_float(rnd)
    if kind in (5, 6):
        return random_text(rnd)
    if kind == 7:
        return [random_value(rnd, depth + 1) for _ in range(rnd.randrange(0, 6))]
    keys = [rnd.choice(["a", "b", "key", "é", "Joint 0 Sensor (1)", random_text(rnd)]) for _ in range(rnd.randrange(0, 6))]
    return {k: random_value(rnd, depth + 1) for k in keys}


@pytest.mark.parametrize("seed", range(4))
def test_random_documents_round_trip(seed):
    rnd = random.Random(seed)
    for _ in range(1000):
        value = random_value(rnd)
        text = json.dumps(value, ensure_ascii=rnd.random() < 0.5, indent=rnd.choice([None, None, 1, "\t"]))
        check(text)


def test_random_float_texts_round_as_float():
    rnd = random.Random(11)
    for _ in range(20000):
        digits = "".join(rnd.choice("0123456789") for _ in range(rnd.randrange(1, 25)))
        whole = digits[:rnd.randrange(len(digits) + 1)].lstrip("0") or "0"
        text = rnd.choice(["", "-"]) + whole + "." + digits + \
            rnd.choice(["", f"e{rnd.randrange(-340, 320)}", f"E+{rnd.randrange(0, 30)}"])
        got = rk._json_loads(text)
        assert struct.pack("<d", got) == struct.pack("<d", float(text)), text


def halfway_texts(rnd, count):
    """Decimal texts of exact midpoints between neighbouring doubles (short enough to be written in
    at most 19 digits), with texts just above and just below each."""
    texts = []
    while len(texts) < count:
        x = rnd.choice([rnd.uniform(2.0 ** 53, 2.0 ** 64), rnd.uniform(1.0, 2.0 ** 53), rnd.uniform(1e-6, 1.0)])
        bits = struct.unpack("<q", struct.pack("<d", x))[0]
        low, high = (struct.unpack("<d", struct.pack("<q", b))[0] for b in (bits, bits + 1))
        whole, _, fraction = format((Decimal(low) + Decimal(high)) / 2, "f").partition(".")
        fraction = fraction or "0"
        if len(whole.lstrip("0")) + len(fraction) + 1 > 19:
            continue
        texts += [f"{whole}.{fraction}", f"{whole}.{fraction}1", f"{whole}.{fraction[:-1]}{int(fraction[-1]) - 1}"
                  if fraction[-1] != "0" else f"{whole}.{fraction}"]
    return texts


def test_halfway_float_texts_round_to_even():
    for text in halfway_texts(random.Random(5), 3000):
        for signed in (text, "-" + text):
            got = rk._json_loads(signed)
            assert struct.pack("<d", got) == struct.pack("<d", float(signed)), signed


def decode_error(value):
    try:
        json.loads(value.decode("utf-8") if isinstance(value, bytes) else value)
    except Exception as exc:
        return exc
    raise AssertionError("expected an error")


@pytest.mark.parametrize("data", [
    b"{nope", "{nope", b"\xff\xfe", b'{"a": 1,}', b"\xef\xbb\xbf{}", '{"é": 1,}'.encode(), b'["\xc3"]', b"[1e]", b"",
    b'{"a": "\\ud800"', b'{"a": "\xed\xa0\x80"}', b'{"a": "x\\n\xed\xa0\x80"}', b'{"a": 1} \xc3\xa9',
])
async def test_entry_with_invalid_data_logs_the_standard_error(keeper, caplog, data):
    expected = decode_error(data)
    await keeper._handle_entry("orvia.episodes", b"1-1", {b"data": data})
    errors = [r.getMessage() for r in caplog.records if r.levelname == "ERROR"]
    assert errors == [f"[Rowkeep] Error processing message {b'1-1'!r}: {expected}"]
    assert keeper._pending_rows == []


@pytest.mark.parametrize("data", [b'{"type": "step", "sim_data": {"result": {"sim_sensors": {"a": 1.5}}}}',
                                  '{"sim_data": {"result": {"sim_sensors": {"é": -0.0}}}}'.encode(),
                                  '{"sim_data": {"result": {"sim_sensors": {"é": 2}}}}',
                                  '{"a": "é\\n\\u00e9", "b": ["ü\\"", "\\ud83d\\ude00😀"]}'.encode()])
async def test_entry_data_decoded_as_json_loads(keeper, monkeypatch, data):
    seen = []

    async def record(message):
        seen.append(message.data)

    monkeypatch.setattr(keeper, "process_message", record)
    await keeper._handle_entry("orvia.episodes", b"1-1", {b"data": data})
    text = data.decode("utf-8") if isinstance(data, bytes) else data
    assert len(seen) == 1 and same(seen[0], json.loads(text))


def outcome(loads, text):
    try:
        return "value", loads(text)
    except Exception as exc:
        return "error", (type(exc), str(exc))


def check_outcome(text):
    """The same value as json.loads, or the same error."""
    kind, expected = outcome(json.loads, text)
    got_kind, got = outcome(rk._json_loads, text)
    assert got_kind == kind, (text, got, expected)
    assert same(got, expected) if kind == "value" else got == expected, (text, got, expected)


# Number texts around what the quick read takes: 15 to 17 digits in a part, 17 to 19 significant
# digits and one more, 2^53 and 2^64, halfway texts, subnormals, the exponent's limits, signed
# zeros, whole numbers, and malformed texts.
NUMBER_TEXTS = [
    "0.0", "-0.0", "0.5", "-7.5", "9.999", "0.1", "4.35", "2.675", "0.30000000000000004", "1700000000.01",
    "-7.123456789012345", "-7.1234567890123456", "-7.12345678901234567", "0.123456789012345678",
    "1.234567890123456789", "12.34567890123456789", "1.2345678901234567891", "999999999999999999.9",
    "9999999999999999999.9", "1234.123456789012345", "1234.1234567890123456", "99999.999999999999999",
    "12345678901.123456789", "123456789012345.5", "1234567890123456.5", "12345678901234567.5",
    "9007199254740992.5", "9007199254740993.0", "-9007199254740995.0", "18446744073709551615.0",
    "1844674407370955161.5", "0.000000000000001", "0.0000000000000000001", "0.00000000000000000001",
    "0." + "0" * 30 + "1", "0.1000000000000000055511151231257827", "5.0000000000000000000000000001",
    "4.9406564584124654e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "-5e-324", "1e-400",
    "-1e-400", "2.2250738585072011e-308", "2.2250738585072014e-308", "1.7976931348623157e308",
    "1.7976931348623158e308", "1.7976931348623159e308", "1e309", "-1e309", "1.5e3", "1.5E-3", "-0.0e0",
    "1.5e+22", "0", "-0", "7", "-1234567890123456789", "12345678901234567890", "1234567890123456.",
    "01.5", "-01.5", "00.5", "1.", "-.5", ".5", "1.e5", "1.5e", "1.5e+", "--1.5", "-", "1.5.5", "1.5x",
    "-x1.5", "0x1.5", "1.5-", "1,5",
]


@pytest.mark.parametrize("number", NUMBER_TEXTS)
def test_numbers_read_as_json_loads_wherever_they_stand(number):
    # Alone, and followed by every amount of text up to well past what the quick read looks at
    # (digits among it), so that each is read both near the end of the text and far from it.
    check_outcome(number)
    for tail in range(48):
        check_outcome(f"[{number}]" + " " * tail)
        check_outcome(f'{{"v": {number}, "w": "{"9" * tail}"}}')
        check_outcome(f"[{number},{number[:tail]}]")


def python_number(text):
    return float(text) if any(c in text for c in ".eE") else int(text)


@pytest.mark.parametrize("seed", range(3))
def test_random_numbers_in_a_text_read_as_float(seed):
    rnd = random.Random(seed)
    texts = [random_number_text(rnd) for _ in range(20000)]
    got = rk._json_loads("[" + ", ".join(texts) + "]")
    for text, value in zip(texts, got, strict=True):
        assert same(value, python_number(text)), (text, value)
