"""Constructor fields and the output names chosen by init."""
import fcntl
import os

import pytest

from orvia_core import settings
from orvia_core.networking.remote_historian.v2 import rowkeeper as rk


def test_class_and_constants():
    assert issubclass(rk.Rowkeeper, rk.EventBase)
    assert rk.Rowkeeper.__doc__ == "Consumes episode steps and writes a flattened parquet dataset."
    k = rk.Rowkeeper()
    assert (k.FLUSH_ATTEMPTS, k.FLUSH_RETRY_DELAY_S, k.MAX_PENDING_ROWS) == (3, 0.5, 500000)
    assert (k.CALLBACK_ATTEMPTS, k.CALLBACK_TIMEOUT_S, k.CALLBACK_RETRY_DELAY_S) == (12, 30.0, 1.0)
    assert (k.CALLBACK_SHUTDOWN_WAIT_S, k.FINAL_READ_TIMEOUT_S) == (120.0, 30.0)


def test_constructor_defaults():
    k = rk.Rowkeeper()
    assert k.redis_url == "redis://localhost:6379"
    assert (k.input_topic, k.output_topic, k.consumer_group) == ("orvia.episodes", "orvia.episodes",
                                                                 "orvia-historian-group")
    assert k.consumer_name
    assert k.output_path == "./historian_output"
    assert k.skill_name is None and k._current_skill_name is None
    assert k.include_raw_json is False
    assert k.training_results_topic == "orvia.ppo.training_results"
    assert k._training_results_start_id == "$"
    assert k._callback_url is None and k._job_id is None and k.total_cycles is None
    assert k._is_initialized is False and k._pending_rows == [] and k._callback_tasks == set()
    assert (k._part_index, k._cycle_part_index) == (0, 0)
    for name in ("_output_file", "_parts_dir", "_cycle_output_file", "_cycle_parts_dir", "_writer", "_schema",
                 "_obs_dim", "_act_dim", "_obs_names", "_obs_fields", "_flush_lock", "_close_lock"):
        assert getattr(k, name) is None, name


def test_constructor_positional_order_and_run_id(monkeypatch):
    monkeypatch.setattr(settings, "RUN_ID", "run-9")
    k = rk.Rowkeeper("redis://h:1", "in", "out", "grp", "/o", "nav", True, None, 5, "http://cb//", "job",
                     "0")
    assert (k.redis_url, k.input_topic, k.output_topic, k.consumer_group) == ("redis://h:1", "in", "out", "grp")
    assert (k.output_path, k.skill_name, k._current_skill_name, k.include_raw_json) == ("/o", "nav", "nav", True)
    assert k.training_results_topic is None and k.total_cycles == 5
    assert (k._callback_url, k._job_id, k._training_results_start_id) == ("http://cb", "job", "0")
    assert k.run_id == "run-9"


@pytest.mark.parametrize("url, stored", [(None, None), ("", None), ("http://x/", "http://x"),
                                         ("http://x///", "http://x"), ("///", ""), ("http://x", "http://x")])
def test_callback_url_trailing_slashes(url, stored):
    assert rk.Rowkeeper(callback_url=url)._callback_url == stored


@pytest.mark.parametrize("run_id, skill, base", [
    (None, None, "v2_rowkeep_unknown"),
    ("", None, "v2_rowkeep_unknown"),
    ("run 7/a", "Pick Up", "v2_rowkeep_run-7-a_Pick-Up"),
    ("r1", "", "v2_rowkeep_r1"),
    (42, "über", "v2_rowkeep_42_-ber"),
])
async def test_init_output_names(tmp_path, monkeypatch, run_id, skill, base):
    monkeypatch.setattr(settings, "RUN_ID", run_id)
    out = tmp_path / "a" / "b"
    k = rk.Rowkeeper(output_path=str(out), skill_name=skill)
    assert await k.init() is None
    assert out.is_dir()
    assert k._is_initialized is True
    assert k._output_file == str(out / f"{base}.parquet")
    assert k._parts_dir == str(out / f"{base}.parquet.parts")
    assert k._cycle_output_file == str(out / f"{base}_cycle_summary.parquet")
    assert k._cycle_parts_dir == str(out / f"{base}_cycle_summary.parquet.parts")
    assert os.listdir(out) == []


async def test_default_output_path_is_relative(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(settings, "RUN_ID", None)
    k = rk.Rowkeeper()
    await k.init()
    assert k._output_file == "./historian_output/v2_rowkeep_unknown.parquet"
    assert (tmp_path / "historian_output").is_dir()


async def test_taken_step_file_gets_seconds_suffix(tmp_path, monkeypatch):
    monkeypatch.setattr(settings, "RUN_ID", "r")
    monkeypatch.setattr(rk.time, "time", lambda: 1700000000.75)
    (tmp_path / "v2_rowkeep_r.parquet").mkdir()  # an entry of any kind counts
    k = rk.Rowkeeper(output_path=str(tmp_path))
    await k.init()
    assert k._output_file == str(tmp_path / "v2_rowkeep_r_1700000000.parquet")
    assert k._cycle_output_file == str(tmp_path / "v2_rowkeep_r_cycle_summary.parquet")


@pytest.fixture
def live_parts(tmp_path):
    """Makes parts folders held by a running writer (their lock taken), released at the end."""
    fds = []

    def make(name):
        path = tmp_path / name
        path.mkdir()
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        fds.append(fd)
        return path

    yield make
    for fd in fds:
        os.close(fd)


@pytest.mark.parametrize("finals, live, step_name, cycle_name", [
    ([], [], "v2_rowkeep_r.parquet", "v2_rowkeep_r_cycle_summary.parquet"),
    # A running writer's parts folder takes its name as a final file does.
    ([], ["v2_rowkeep_r.parquet.parts"], "v2_rowkeep_r_1700000000.parquet", "v2_rowkeep_r_cycle_summary.parquet"),
    (["v2_rowkeep_r.parquet", "v2_rowkeep_r_1700000000.parquet"], ["v2_rowkeep_r_1700000000_1.parquet.parts"],
     "v2_rowkeep_r_1700000000_2.parquet", "v2_rowkeep_r_cycle_summary.parquet"),
    (["v2_rowkeep_r_cycle_summary.parquet"], ["v2_rowkeep_r_cycle_summary_1700000000.parquet.parts"],
     "v2_rowkeep_r.parquet", "v2_rowkeep_r_cycle_summary_1700000000_1.parquet"),
])
async def test_a_name_is_taken_by_its_final_file_or_its_parts_folder(tmp_path, monkeypatch, live_parts, finals,
                                                                      live, step_name, cycle_name):
    monkeypatch.setattr(settings, "RUN_ID", "r")
    monkeypatch.setattr(rk.time, "time", lambda: 1700000000.75)
    for name in finals:
        (tmp_path / name).write_bytes(b"final")
    for name in live:
        live_parts(name)
    k = rk.Rowkeeper(output_path=str(tmp_path))
    await k.init()
    assert (k._output_file, k._cycle_output_file) == (str(tmp_path / step_name), str(tmp_path / cycle_name))
    assert (k._parts_dir, k._cycle_parts_dir) == (k._output_file + ".parts", k._cycle_output_file + ".parts")
    assert sorted(os.listdir(tmp_path)) == sorted(finals + live)


async def test_init_fails_before_changing_anything(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    k = rk.Rowkeeper(output_path=str(blocker))
    with pytest.raises(FileExistsError):
        await k.init()
    assert k._is_initialized is False
    assert k._output_file is None and k._parts_dir is None


async def test_disconnect_stops_the_loop_once():
    k = rk.Rowkeeper()
    k._is_running = True
    await k.disconnect()
    await k.disconnect()
    assert k._is_running is False and k._closed is True and k.redis_client is None
