"""Reset and step handling on a unique id's component."""
import asyncio
import logging

import pytest

import stepgate_standins as si

RESULT_KEYS = ["action", "top_orchestrator_action", "policy_action", "sensors_filtered", "orvia_obs",
               "teacher_reward", "teacher_success", "teacher_terminated", "truncated", "policy_observation",
               "_agent_action_space_json", "_agent_action_space_resolved"]
TUPLE = ("act", "filtered", "obs", 0.5, True, False, "component-truncated")


async def step(node, data, unique_id="u1", **kwargs):
    return await node.process_message(si.message(data, unique_id=unique_id, **kwargs))


def compute_calls(cls):
    return [c[2] for c in cls.calls if c[1] == "compute_step"]


async def test_step_result_keys_in_order_and_values_unchanged(make_node):
    output = dict(si.STEP_OUTPUT)
    cls = si.component_class(step_output=lambda: output)
    node = await make_node(cls)
    reply = await step(node, si.step_data())
    assert list(reply["result"]) == RESULT_KEYS
    assert all(reply["result"][k] is output[k] for k in RESULT_KEYS)


@pytest.mark.parametrize("result,top,expected", [
    ({"sim_sensors": {"s": 1}}, {},
     dict(sim_sensors={"s": 1}, sim_reward=0.0, sim_terminated=False, truncated=False, info={},
          previous_action=None, episode_step=None)),
    ({"sim_sensors": [1], "sim_reward": None, "sim_terminated": True, "truncated": True, "info": {"i": 1},
      "action": [0.3]}, {"episode_step": 4},
     dict(sim_sensors=[1], sim_reward=None, sim_terminated=True, truncated=True, info={"i": 1},
          previous_action=[0.3], episode_step=4)),
    ({"sim_sensors": [1]}, {"episode_step": None, "step_number": 7}, dict(episode_step=None)),
    ({"sim_sensors": [1]}, {"step_number": 7}, dict(episode_step=7)),
])
async def test_compute_step_arguments_and_defaults(make_node, result, top, expected):
    cls = si.component_class()
    node = await make_node(cls)
    data = {"type": "step", "result": result, **top}
    await step(node, data)
    (kwargs,) = compute_calls(cls)
    assert list(kwargs) == ["sim_sensors", "sim_reward", "sim_terminated", "truncated", "info",
                            "previous_action", "episode_step"]
    assert {k: kwargs[k] for k in expected} == expected


async def test_step_number_reaches_the_component_while_the_reply_shows_the_counter(make_node):
    cls = si.component_class()
    node = await make_node(cls)
    data = {"type": "step", "result": {"sim_sensors": [1]}, "step_number": 7}
    reply = await step(node, data)
    assert compute_calls(cls)[0]["episode_step"] == 7 and reply["episode_step"] == 1


async def test_tuple_result_is_read_by_position(make_node):
    node = await make_node(si.component_class(step_output=TUPLE))
    data = si.step_data()
    data["result"]["truncated"] = False
    result = (await step(node, data))["result"]
    assert [result[k] for k in RESULT_KEYS] == [
        "act", None, None, "filtered", "obs", 0.5, True, False, "component-truncated", None, None, None]


@pytest.mark.parametrize("output,counted", [
    (TUPLE[:6], False),
    (TUPLE + ("extra",), False),
    (list(TUPLE), True),  # a list is read by key and fails after the counter moved
    ({k: v for k, v in si.STEP_OUTPUT.items() if k != "truncated"}, True),
])
async def test_unusable_step_results_fail_the_step(make_node, caplog, output, counted):
    node = await make_node(si.component_class(step_output=output))
    reply = await step(node, si.step_data(step=1))
    assert reply["type"] == "error" and reply["fatal"] is False and reply["unique_id"] == "u1"
    assert node._episode_step_by_unique.get("u1", 0) == (1 if counted else 0)
    assert si.logged(caplog, logging.ERROR) == ["Error in step request: " + reply["error"]]


async def test_missing_optional_keys_read_as_none(make_node):
    required = ["action", "sensors_filtered", "orvia_obs", "teacher_reward", "teacher_success",
                "teacher_terminated", "truncated"]
    output = {k: si.STEP_OUTPUT[k] for k in required}
    node = await make_node(si.component_class(step_output=output))
    result = (await step(node, si.step_data()))["result"]
    assert result["top_orchestrator_action"] is None and result["_agent_action_space_resolved"] is None


@pytest.mark.parametrize("result", [{"sim_reward": 1.0}, {"sim_sensors": None}])
async def test_step_without_sim_sensors(make_node, capsys, result, caplog):
    cls = si.component_class()
    node = await make_node(cls)
    node._awaiting_first_step_after_model_update = True
    reply = await step(node, {"type": "step", "result": result})
    assert reply["error"] == "sim_sensors is required for step request"
    assert compute_calls(cls) == [] and node._episode_step_by_unique == {}
    assert node._awaiting_first_step_after_model_update is False
    assert "ValueError: sim_sensors is required for step request" in capsys.readouterr().err


async def test_step_without_result_and_failing_compute_step(make_node, capsys):
    node = await make_node(si.component_class(fail_step=RuntimeError("policy exploded")))
    reply = await step(node, {"type": "step"})
    assert reply["type"] == "error" and "result" in reply["error"]
    reply = await step(node, si.step_data())
    assert reply["error"] == "policy exploded"
    assert "RuntimeError: policy exploded" in capsys.readouterr().err
    assert node._episode_step_by_unique == {}


async def test_counters_per_unique_id(make_node):
    node = await make_node()
    await step(node, {"type": "reset"}, unique_id="A")
    for _ in range(2):
        await step(node, si.step_data(), unique_id="A")
    await step(node, si.step_data(), unique_id="B")
    assert node._episode_step_by_unique == {"A": 2, "B": 1}
    await step(node, {"type": "reset"}, unique_id="A")
    assert node._episode_step_by_unique == {"A": 0, "B": 1}


async def test_first_step_after_a_model_update_is_logged_once(make_node, caplog):
    caplog.set_level(logging.INFO, logger=si.LOGGER)
    node = await make_node()
    node._last_model_update_uri = "https://u:p@store/model?sig=1"
    node._awaiting_first_step_after_model_update = True
    await asyncio.gather(*(step(node, si.step_data(), unique_id=u) for u in ("a", "b", "c")))
    await step(node, si.step_data(), unique_id=None)
    lines = [m for m in si.logged(caplog, logging.INFO) if "First step request" in m]
    assert len(lines) == 1 and lines[0].startswith("[Stepgate] First step request received after model update "
                                                   "(unique_id=")
    assert lines[0].endswith(", episode_id=ep-1, model_uri=https://***@store/model?***).")


async def test_step_line_in_debug(make_node, debug_log):
    node = await make_node()
    await step(node, si.step_data(step=5))
    line = [m for m in si.logged(debug_log) if m.startswith("[Stepgate] step compute done")]
    assert len(line) == 1
    assert line[0].startswith("[Stepgate] step compute done (unique_id=u1 episode_id=ep-1 step=5 elapsed=0.")


async def test_reset_records_the_episode(make_node, debug_log):
    cls = si.component_class()
    node = await make_node(cls)
    assert await step(node, {"type": "reset"}, correlation_id="episode-42") is None
    assert node._current_episode_by_unique == {"u1": "episode-42"} and node._episode_step_by_unique == {"u1": 0}
    assert "[Stepgate] Reset completed for unique_id=u1 episode=episode-42" in si.logged(debug_log)

    clock = asyncio.get_running_loop().time
    asyncio.get_running_loop().time = lambda: 5312.9
    try:
        await step(node, {"type": "reset"}, unique_id="u2")
    finally:
        asyncio.get_running_loop().time = clock
    assert node._current_episode_by_unique["u2"] == "episode_5312"


async def test_failed_reset_keeps_the_bookkeeping(make_node, caplog, capsys):
    node = await make_node(si.component_class(fail_reset=RuntimeError("reset broke")))
    node._episode_step_by_unique["u1"] = 5
    node._current_episode_by_unique["u1"] = "old"
    reply = await step(node, {"type": "reset"}, message_id="12-0", correlation_id="new")
    assert reply == {"type": "error", "error": "reset broke", "message_id": "12-0"}
    assert node._episode_step_by_unique == {"u1": 5} and node._current_episode_by_unique == {"u1": "old"}
    assert si.logged(caplog, logging.ERROR) == ["Error in reset request: reset broke"]
    assert capsys.readouterr().err == ""


async def test_step_result_is_a_new_mapping_in_key_order(make_node):
    shuffled = dict(reversed(list(si.STEP_OUTPUT.items())))
    for output in (dict(si.STEP_OUTPUT), shuffled):
        node = await make_node(si.component_class(step_output=output))
        result = (await step(node, si.step_data()))["result"]
        assert list(result) == RESULT_KEYS and result is not output
        assert all(result[k] is output[k] for k in RESULT_KEYS)
