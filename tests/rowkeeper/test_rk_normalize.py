"""Value and column-name rules of the historian module."""
import inspect
import math

import pytest

from orvia_core.networking.remote_historian.v2 import rowkeeper as rk


class WithToList:
    def tolist(self):
        return [7, 8]


@pytest.mark.parametrize("value, expected", [
    (None, "unknown"), ("", "unknown"), (0, "unknown"), (False, "unknown"), ([], "unknown"),
    ("run 1/2", "run-1-2"), ("a  b", "a-b"), ("my.run_01-x", "my.run_01-x"), ("über", "-ber"),
    (True, "True"), (0.5, "0.5"), ("a--b", "a--b"), ("Pick Up", "Pick-Up"), (12, "12"),
])
def test_sanitize_filename(value, expected):
    assert rk._sanitize_filename(value) == expected


@pytest.mark.parametrize("value, expected", [
    (None, []), ((1, 2), [1, 2]), ({"b": 2, "a": 1}, [1, 2]), ({"s10": 1, "s2": 2}, [1, 2]),
    ({"B": 1, "a": 2}, [1, 2]), (5, [5]), ("abc", ["abc"]), (True, [True]), ({}, []),
    (WithToList(), [7, 8]),
])
def test_normalize_vector(value, expected):
    assert rk._normalize_vector(value) == expected


def test_normalize_vector_returns_the_list_itself():
    value = [[1, 2], 3]
    assert rk._normalize_vector(value) is value


def test_normalize_vector_unorderable_keys_raise():
    with pytest.raises(TypeError):
        rk._normalize_vector({1: "a", "b": 2})


@pytest.mark.parametrize("value, expected", [
    (None, ""), ("  Joint Angle (deg)  ", "joint_angle_deg"), ("__x__", "x"), ("a-b", "a_b"),
    ("A__B", "a__b"), ("---", ""), (12, "12"), (False, "false"), ("a_-_b", "a___b"), ("Ünïcode", "n_code"),
    ("tab\tname", "tab_name"),
])
def test_normalize_field_name(value, expected):
    assert rk._normalize_field_name(value) == expected


@pytest.mark.parametrize("names, expected", [
    (["Speed", "speed"], ["speed", "speed_1"]),
    (["", "x", "?"], ["s_0", "x", "s_2"]),
    (["s_1", ""], ["s_1", "s_1_1"]),
    (["a", "a", "a"], ["a", "a_1", "a_2"]),
    ([], []),
    (("p", "q"), ["p", "q"]),
])
def test_normalize_sensor_names(names, expected):
    assert rk._normalize_sensor_names(names) == expected


@pytest.mark.parametrize("value, expected", [
    (None, None), (3, 3.0), (True, 1.0), ("2.5", 2.5), (" 7 ", 7.0), ("abc", None), ([4], 4.0),
    ([["4"]], 4.0), ([], None), ([1, 2], None), ((5,), 5.0), ({"a": 1}, None), ([None], None),
    ("1_000", 1000.0), ("-inf", -math.inf),
    # An integer beyond the double range has no float value: none instead of an error.
    (10 ** 400, None),
])
def test_coerce_float(value, expected):
    assert rk._coerce_float(value) == expected


def test_coerce_float_keeps_nan():
    assert math.isnan(rk._coerce_float(float("nan")))
    assert math.isnan(rk._coerce_float("nan"))


@pytest.mark.parametrize("name, params", [
    ("_sanitize_filename", ["value"]),
    ("_normalize_vector", ["value"]),
    ("_normalize_field_name", ["value"]),
    ("_normalize_sensor_names", ["names"]),
    ("_coerce_float", ["value"]),
    ("_json_loads", ["s"]),
])
def test_module_functions_have_signatures(name, params):
    fn = getattr(rk, name)
    assert list(inspect.signature(fn).parameters) == params
    assert fn.__name__ == name
