"""One agent processor component per unique id, and the error replies and latch."""
import logging

import pytest

import stepgate_standins as si

NO_URI = "[Stepgate] No checkpoint URI available, component will wait for model"


async def test_component_is_created_once_and_reused(make_node, debug_log):
    cls = si.component_class()
    node = await make_node(cls)
    node._shared_observation_schema_bundle = bundle = {"b": 1}
    debug_log.clear()
    first = await node._get_or_create_agent_processor("u1")
    again = await node._get_or_create_agent_processor("u1")
    assert first is again and node.agent_processors == {"u1": first}
    assert first.context is node.context and first.bundle is bundle
    assert [c[1] for c in cls.calls] == ["construct", "init"]
    assert si.logged(debug_log) == [
        "[Stepgate] _get_or_create_agent_processor called for unique_id=u1",
        "[Stepgate] Current agent_processors count: 0",
        "[Stepgate] Creating new agent processor for unique ID: u1",
        "[Stepgate] \u2713 Created new agent processor for unique ID: u1, total count: 1",
        NO_URI,
        "[Stepgate] _get_or_create_agent_processor called for unique_id=u1",
        "[Stepgate] Current agent_processors count: 1",
        "[Stepgate] Reusing existing agent processor for unique ID: u1",
    ]


async def test_component_without_the_bundle_keyword_is_built_from_the_context(make_node):
    cls = si.component_class(accepts_bundle=False)
    node = await make_node(cls)
    component = await node._get_or_create_agent_processor("u1")
    assert component.bundle == "not given" and component.context is node.context
    assert [c[1] for c in cls.calls] == ["construct", "init"]  # the refused call raised before recording


async def test_other_construction_errors_propagate(make_node):
    class Broken(si.component_class()):
        def __init__(self, context, **kwargs):
            raise ValueError("bad component")

    node = await make_node(Broken)
    with pytest.raises(ValueError, match="bad component"):
        await node._get_or_create_agent_processor("u1")
    assert node.agent_processors == {}


async def test_failed_init_stores_nothing_and_the_next_request_starts_again(make_node):
    cls = si.component_class(fail_init=RuntimeError("init failed"))
    node = await make_node(cls)
    with pytest.raises(RuntimeError, match="init failed"):
        await node._get_or_create_agent_processor("u1")
    assert node.agent_processors == {}
    with pytest.raises(RuntimeError):
        await node._get_or_create_agent_processor("u1")
    assert len(cls.instances) == 2


@pytest.mark.parametrize("uri,loaded,line", [
    (None, False, NO_URI),
    ("", False, NO_URI),
    ("ftp://host/model", False, "[Stepgate] Skipping auto-load; checkpoint not available yet: ftp://host/model"),
    ("/no/such/checkpoint", False,
     "[Stepgate] Skipping auto-load; checkpoint not available yet: /no/such/checkpoint"),
    ("EXISTING", True, "[Stepgate] Auto-loading model from checkpoint: EXISTING"),
    ("http://store/model.zip", True, "[Stepgate] Auto-loading model from checkpoint: http://store/model.zip"),
    ("https://user:secret@store/m.zip?sig=abc", True,
     "[Stepgate] Auto-loading model from checkpoint: https://***@store/m.zip?***"),
    ("s3://bucket/ckpt?X-Amz-Signature=abc#part", False,
     "[Stepgate] Skipping auto-load; checkpoint not available yet: s3://bucket/ckpt?***#part"),
    ("/data/user@host/ckpt", False,
     "[Stepgate] Skipping auto-load; checkpoint not available yet: /data/user@host/ckpt"),
    ("http://tok@store", True, "[Stepgate] Auto-loading model from checkpoint: http://***@store"),
    (42, False, "[Stepgate] Skipping auto-load; checkpoint not available yet: 42"),
    (b"http://store/model.zip", False,
     "[Stepgate] Skipping auto-load; checkpoint not available yet: b'http://store/model.zip'"),
])
async def test_auto_load_of_the_last_model(make_node, debug_log, tmp_path, uri, loaded, line):
    if uri == "EXISTING":
        uri = line = line.replace("EXISTING", str(tmp_path))
        uri = str(tmp_path)
    cls = si.component_class()
    node = await make_node(cls)
    node._last_model_update_uri = uri
    component = await node._get_or_create_agent_processor("u1")
    updates = [c for c in cls.calls if c[1] == "update_model"]
    assert updates == ([(0, "update_model", uri)] if loaded else [])
    assert line in si.logged(debug_log)
    if loaded:
        assert "[Stepgate] \u2713 Model loaded for u1" in si.logged(debug_log)
    assert node.agent_processors == {"u1": component} and node._fatal_error is None
    assert all(s not in m for m in si.logged(debug_log) for s in ("secret", "sig=abc", "Signature", "tok@"))


async def test_auto_load_failure_is_latched_and_the_component_kept(make_node, caplog):
    cls = si.component_class(fail_update=OSError("download failed"))
    node = await make_node(cls)
    node._last_model_update_uri = "https://key:pw@store/m.zip?token=t"
    component = await node._get_or_create_agent_processor("u1")
    assert node.agent_processors == {"u1": component}
    assert node._fatal_error == "auto-load https://***@store/m.zip?***: download failed"
    assert si.logged(caplog, logging.ERROR) == ["[Stepgate] Fatal: " + node._fatal_error]


async def test_fatal_error_latch_keeps_the_first_text(make_node, caplog):
    node = await make_node(ready=False)
    assert node._record_fatal_error("A", "B") == "A: B"
    assert node._record_fatal_error("C", ValueError("D")) == "A: B"
    assert node._fatal_error == "A: B"
    assert si.logged(caplog, logging.ERROR) == ["[Stepgate] Fatal: A: B"]


@pytest.mark.parametrize("error,data,fatal,expected", [
    (ValueError("boom"), {"type": "step"}, None, ("boom", False, "step", None, None, None)),
    ("text", {"type": "reset", "sim_id": "s", "episode_id": "e", "episode_step": 3}, True,
     ("text", True, "reset", "s", "e", 3)),
    (None, {"sim_id": None}, False, ("None", False, None, None, None, None)),
    ("bad data", ["not", "a", "mapping"], False, ("bad data", False, None, None, None, None)),
    ("bad data", "text", False, ("bad data", False, None, None, None, None)),
])
async def test_full_error_reply(make_node, error, data, fatal, expected):
    node = await make_node(ready=False)
    msg = si.message(data, unique_id=None, correlation_id="c-1", message_id="9-0")
    kwargs = {} if fatal is None else {"fatal": fatal}
    reply = node._error_reply(error, data, msg, "uid", **kwargs)
    text, fatal_flag, request_type, sim_id, episode_id, episode_step = expected
    assert list(reply.items()) == [
        ("type", "error"), ("error", text), ("fatal", fatal_flag), ("request_type", request_type),
        ("unique_id", "uid"), ("sim_id", sim_id), ("episode_id", episode_id), ("episode_step", episode_step),
        ("message_id", "9-0"), ("correlation_id", "c-1")]
