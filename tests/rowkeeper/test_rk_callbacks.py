"""Job-service callbacks against a loopback HTTP server: delivery, retries, paths, bodies and log lines."""
import asyncio
import concurrent.futures
import json
import logging
import threading
import time
from urllib.parse import unquote

import pytest

from orvia_core._testing.job_service import Answer, JobService, closed_port_url
from rk_messages import message

LOGGER = "orvia_core.networking.remote_historian.v2.rowkeeper"
METRIC_KEYS = ["iteration", "mean_reward", "skill_name", "total_iterations", "steps_per_sec", "scenario_idx",
               "reward_max", "reward_min", "episode_count", "mean_length", "min_length", "max_length",
               "success_rate", "scenarios_mastered"]


@pytest.fixture
def pauses(monkeypatch):
    """Records the pauses between attempts instead of waiting them out."""
    recorded = []
    real_sleep = asyncio.sleep

    async def sleep(delay, *args, **kwargs):
        recorded.append(delay)
        await real_sleep(0)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    return recorded


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= logging.ERROR]


@pytest.mark.parametrize("answers, first_pause, delivered, requests, expected_pauses, error", [
    ([Answer(200)], None, True, 1, [], None),
    ([Answer(204)], None, True, 1, [], None),
    ([Answer(404, "x" * 500)], None, False, 1, [], "HTTP 404: " + "x" * 200),
    ([Answer(503), Answer(503), Answer(200)], None, True, 3, [1.0, 2.0], None),
    ([Answer(503), Answer(503), Answer(200)], 0.25, True, 3, [0.25, 0.5], None),
    ([Answer(500, "boom")], None, False, 12, [1.0, 2.0, 4.0] + [8.0] * 8, "HTTP 500: boom"),
    ([Answer(500, "boom")], 3.0, False, 12, [3.0, 6.0] + [8.0] * 9, "HTTP 500: boom"),
    # An answer that sends the client elsewhere is neither followed nor a delivery.
    ([Answer(302, "moved", headers={"Location": "/elsewhere"})], None, False, 1, [], "HTTP 302: moved"),
])
async def test_answer_matrix(make_keeper, pauses, caplog, answers, first_pause, delivered, requests, expected_pauses,
                             error):
    with JobService(*answers) as service:
        k = make_keeper(callback_url=service.url, job_id="job-1")
        if first_pause is not None:
            k.CALLBACK_RETRY_DELAY_S = first_pause
        result = await k._fire_skill_start_callback("drive", 3)
    assert result is delivered
    assert len(service.requests) == requests
    assert service.paths() == ["/internal/jobs/job-1/skill-start"] * requests
    assert pauses == expected_pauses
    if error is None:
        assert errors(caplog) == []
    else:
        assert errors(caplog) == ["[Rowkeep] Skill start for drive was not delivered: " + error]


async def test_unreachable_service_every_attempt_then_one_line_with_masked_url(make_keeper, pauses, caplog):
    base = closed_port_url().replace("http://", "http://user:s3cret@") + "/api?token=t0ken"
    k = make_keeper(callback_url=base, job_id="j")
    k._cycle_indices[""] = 3
    assert await k._fire_cycle_callback("") is False
    assert pauses == [1.0, 2.0, 4.0] + [8.0] * 8
    [line] = errors(caplog)
    assert line.startswith("[Rowkeep] Cycle 2 metrics for skill  were not delivered: ")
    assert "s3cret" not in line and "t0ken" not in line
    assert len(line) > 60  # the client's failure text is there


async def test_slow_answer_past_the_time_out_is_retried(make_keeper, pauses, caplog):
    with JobService(Answer(200, delay=2.0), Answer(200)) as service:
        k = make_keeper(callback_url=service.url, job_id="j")
        k.CALLBACK_TIMEOUT_S = 0.2
        assert await k._fire_skill_start_callback("drive", None) is True
    assert len(service.requests) == 2 and pauses == [1.0]
    assert errors(caplog) == []


@pytest.mark.parametrize("base, job_id, path", [
    ("{url}", "job-1", "/internal/jobs/job-1/cycle-metrics"),
    ("{url}///", 42, "/internal/jobs/42/cycle-metrics"),
    ("{url}/svc/", "a/b c?d#e", "/svc/internal/jobs/a%2Fb%20c%3Fd%23e/cycle-metrics"),
])
async def test_paths(make_keeper, base, job_id, path):
    with JobService() as service:
        k = make_keeper(callback_url=base.format(url=service.url), job_id=job_id)
        assert await k._fire_cycle_callback("drive", {"iteration": 0}) is True
    assert service.paths() == [path]
    assert service.requests[0]["headers"]["Content-Type"] == "application/json"


async def test_skill_start_bodies_and_metrics_after_a_boundary(make_keeper):
    with JobService() as service:
        k = make_keeper(callback_url=service.url, job_id="j", skill_name="cfg", total_cycles=99)
        await k.init()
        await k.process_message(message({"type": "skill_training_started", "skill_name": "drive",
                                          "total_cycles": 10.0}))
        await k.process_message(message({"type": "skill_training_started"}))
        await asyncio.wait_for(asyncio.gather(*k._callback_tasks), 10)
        # Posts run side by side: they may arrive in any order.
        bodies = sorted(service.bodies(), key=lambda b: b["skill_name"])
        assert bodies == [{"skill_name": "cfg", "total_cycles": None}, {"skill_name": "drive", "total_cycles": 10.0}]
        assert [list(b) for b in bodies] == [["skill_name", "total_cycles"]] * 2


async def test_cycle_metrics_bodies_in_order(make_keeper):
    with JobService() as service:
        k = make_keeper(callback_url=service.url, job_id="j")
        await k.init()
        await k.process_message(message({"type": "skill_training_started", "skill_name": "drive",
                                          "total_cycles": 10.0}))
        first = {"type": "ppo_training_result", "cycle": 0, "mean_reward": 2.5, "steps_per_sec": 100.0,
                 "scenario_idx": 2, "reward_max": 3.0, "reward_min": -1.0, "episode_count": 7,
                 "mean_length": 20.5, "min_length": 3, "max_length": 40, "success_rate": 0.5,
                 "scenarios_mastered": ["a"]}
        await k.process_message(message(first))
        await k.process_message(message({"type": "ppo_training_result", "cycle": 1, "mean_reward": float("nan")}))
        await k.process_message(message({"type": "ppo_training_result", "cycle": 2}))
        await asyncio.wait_for(asyncio.gather(*k._callback_tasks), 10)
    # Posts run side by side: they may arrive in any order.
    metrics = sorted((b for r, b in zip(service.requests, service.bodies()) if r["path"].endswith("/cycle-metrics")),
                     key=lambda b: b["iteration"])
    assert [list(b) for b in metrics] == [METRIC_KEYS] * 3
    assert metrics[0] == {"iteration": 0, "mean_reward": 2.5, "skill_name": "drive", "total_iterations": 10,
                          "steps_per_sec": 100.0, "scenario_idx": 2, "reward_max": 3.0, "reward_min": -1.0,
                          "episode_count": 7, "mean_length": 20.5, "min_length": 3, "max_length": 40,
                          "success_rate": 0.5, "scenarios_mastered": ["a"]}
    # A not-a-number reward goes out as null, once; the next result without
    # a reward reports the last one the skill carried (the NaN, as null).
    assert metrics[1]["iteration"] == 1 and metrics[1]["mean_reward"] is None
    assert metrics[1]["steps_per_sec"] is None and metrics[1]["episode_count"] is None
    assert metrics[2]["iteration"] == 2 and metrics[2]["mean_reward"] is None
    assert len(service.requests) == 4


@pytest.mark.parametrize("callback_url, job_id", [(None, "j"), ("", "j"), ("{url}", None), ("{url}", "")])
async def test_no_callback_without_url_and_job(make_keeper, callback_url, job_id):
    with JobService() as service:
        url = callback_url.format(url=service.url) if callback_url else callback_url
        k = make_keeper(callback_url=url, job_id=job_id, skill_name="drive")
        await k.init()
        await k.process_message(message({"type": "skill_training_started", "skill_name": "drive"}))
        await k.process_message(message({"type": "ppo_training_result", "cycle": 0}))
        assert k._callback_tasks == set()
    assert service.requests == []


def test_payload_without_records():
    from orvia_core.networking.remote_historian.v2 import rowkeeper as rk
    k = rk.Rowkeeper(total_cycles=5)
    assert k._cycle_callback_payload("") == dict.fromkeys(METRIC_KEYS) | {
        "iteration": 0, "mean_reward": 0.0, "total_iterations": 5}


async def test_posts_do_not_take_the_default_pool(make_keeper):
    release = threading.Event()
    loop = asyncio.get_running_loop()
    single = concurrent.futures.ThreadPoolExecutor(max_workers=1)
    loop.set_default_executor(single)
    with JobService(Answer(200, hold=release)) as service:
        k = make_keeper(callback_url=service.url, job_id="j")
        task = asyncio.create_task(k._fire_skill_start_callback("drive", None))
        deadline = loop.time() + 10
        while not service.requests:
            assert loop.time() < deadline
            await asyncio.sleep(0.01)
        # The job service holds the answer; the loop's pool is still free.
        assert await asyncio.wait_for(loop.run_in_executor(None, lambda: "free"), 5) == "free"
        assert not task.done()
        release.set()
        assert await asyncio.wait_for(task, 10) is True


@pytest.mark.parametrize("kind, line", [
    ("skill-start", "[Rowkeep] Skill start for drive was not delivered: "),
    ("cycle-metrics", "[Rowkeep] Cycle 4 metrics for skill drive were not delivered: "),
])
@pytest.mark.parametrize("where", ["job id", "address"])
async def test_an_address_that_is_no_valid_text_is_a_failed_delivery(make_keeper, pauses, caplog, kind, line, where):
    with JobService() as service:
        if where == "job id":
            k = make_keeper(callback_url=service.url, job_id="job\udc80")
        else:
            k = make_keeper(callback_url=service.url + "/\udcff", job_id="j")
        if kind == "skill-start":
            delivered = await k._fire_skill_start_callback("drive", None)
        else:
            delivered = await k._fire_cycle_callback("drive", {"iteration": 4})
    assert delivered is False and service.requests == [] and pauses == []  # no attempt can succeed
    [text] = errors(caplog)
    assert text.startswith(line) and "surrogates not allowed" in text


async def test_the_answer_is_cut_only_after_its_secrets_are_hidden(make_keeper, pauses, caplog):
    token = "x" * 170 + "SECRET"  # the cut at 200 characters falls inside it
    with JobService(Answer(404, f"no such path: /api?token={token}/internal/jobs/j/skill-start")) as service:
        k = make_keeper(callback_url=f"{service.url}/api?token={token}", job_id="j")
        assert await k._fire_skill_start_callback("drive", None) is False
    assert errors(caplog) == ["[Rowkeep] Skill start for drive was not delivered: HTTP 404: no such path: /api?***"]


def _no_route(target):
    """A job service's 404 answer quoting the request's decoded path as JSON."""
    return json.dumps({"detail": f"no route {unquote(target)}"})


async def test_a_json_answer_quoting_the_decoded_path_shows_no_token(make_keeper, pauses, caplog):
    query = "tok=SE%22CR%C3%A9T%2FQ1"  # a quote, a letter JSON writes as \u00e9, a slash
    answer = _no_route(f"/api?{query}/internal/jobs/j/skill-start")
    assert "\\u00e9" in answer and '\\"' in answer
    with JobService(Answer(404, answer)) as service:
        k = make_keeper(callback_url=f"{service.url}/api?{query}", job_id="j")
        assert await k._fire_skill_start_callback("drive", None) is False
    assert errors(caplog) == [
        '[Rowkeep] Skill start for drive was not delivered: HTTP 404: {"detail": "no route /api?***"}']


async def _longest_stall(work):
    """(result of `work`, the longest time the loop did not run a ticker that wakes every 5 ms)."""
    longest, done = 0.0, asyncio.Event()

    async def tick():
        nonlocal longest
        last = time.monotonic()
        while not done.is_set():
            await asyncio.sleep(0.005)
            now = time.monotonic()
            longest, last = max(longest, now - last), now

    ticker = asyncio.create_task(tick())
    try:
        result = await work
    finally:
        done.set()
        await ticker  # its last tick measures what the end of the work held
    return result, longest


# Far above a scheduler's hiccup on a busy machine, far below what masking a 10 MB answer on the
# loop took (seconds, growing with the number of secrets).
STALL_BOUND_S = 0.5


async def test_a_10_mb_answer_does_not_hold_the_loop(make_keeper, pauses, caplog):
    query = "&".join(f"key{i}=value{i:03d}SECRET" for i in range(200))
    head = _no_route(f"/api?{query}/internal/jobs/j/skill-start")[:-1] + ', "trace": "'
    answer = head + "x" * (10 * 1024 * 1024) + '"}'
    with JobService(Answer(404, answer)) as service:
        k = make_keeper(callback_url=f"{service.url}/api?{query}", job_id="j")
        delivered, stall = await _longest_stall(k._fire_skill_start_callback("drive", None))
    assert delivered is False
    shown = ('{"detail": "no route /api?***", "trace": "' + "x" * 200)[:200]
    assert errors(caplog) == [f"[Rowkeep] Skill start for drive was not delivered: HTTP 404: {shown}"]
    assert stall < STALL_BOUND_S


async def test_a_body_that_is_no_json_fails_at_once(make_keeper, pauses, caplog):
    with JobService() as service:
        k = make_keeper(callback_url=f"{service.url}/api?tok=SECRET", job_id="j")
        assert await k._fire_cycle_callback("drive", {"iteration": 4, "extra": object()}) is False
    assert service.requests == [] and pauses == []
    assert errors(caplog) == ["[Rowkeep] Cycle 4 metrics for skill drive were not delivered: "
                              "Object of type object is not JSON serializable"]
