"""The offline bundle: downloaded checkpoints, implementations and perceptor plugins beside a
movable manifest."""
import json
import logging
import os
import shutil
import types

import pytest

from archive_server import ArchiveServer
from orch_members import LOGGER, agent, group, orchestrator
from orvia_core.orchestration import orchestration as m
from orvia_core.orchestration.agent.agent_coordinated import AgentCoordinatedSet
from orvia_core.orchestration.perceptor.perceptor import Perceptor

KINDS = ["agents", "coordinated", "orchestrators", "perceptors"]
CHECKPOINT = {"weights.bin": b"\x00\x01"}
IMPL = {"pkg/__init__.py": b"VALUE = 1\n"}


@pytest.fixture
def server():
    s = ArchiveServer()
    yield s
    s.close()


@pytest.fixture
def info_log(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


def messages(caplog, level=logging.INFO):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


def manifest(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def model(member_doc):
    return member_doc["config"]["model"]


async def test_bundle_of_an_empty_orchestration(orch, tmp_path, info_log):
    out = tmp_path / "bundle"
    path = await orch.export_local(str(out))
    assert path == str(out / "the_agent.json")
    assert sorted(os.listdir(out)) == KINDS + ["the_agent.json"]
    assert all(os.listdir(out / kind) == [] for kind in KINDS)
    expected = orch._replace_paths_in_json(orch.to_json(), str(out))
    assert (out / "the_agent.json").read_text() == json.dumps(expected, indent=2)
    assert messages(info_log) == [f"Exporting orchestration locally to '{out}'",
                                  f"Localized orchestration JSON saved to '{path}'"]


async def test_checkpoints_and_implementations_downloaded_and_localised(orch, tmp_path, server, info_log,
                                                                        monkeypatch):
    orch.add_agent(agent("a", checkpoint_uri=server.serve("/a.tgz", CHECKPOINT),
                         remote_address=server.serve("/a-impl.tgz", IMPL)))
    orch.add_agent(agent("b", checkpoint_uri="/data/b", remote_address="HTTP://127.0.0.1/b"))
    orch.add_orchestrator_agent(orchestrator("o", checkpoint_uri=server.serve("/o.tgz", CHECKPOINT)), ["a"])
    orch.add_coordinated_agent(AgentCoordinatedSet("c", agents=[agent("c1")],
                                                   remote_address=server.serve("/c.tgz", IMPL)))
    monkeypatch.chdir(tmp_path)

    path = await orch.export_local("rel/bundle")

    assert path == os.path.join("rel/bundle", "the_agent.json")
    out = tmp_path / "rel" / "bundle"
    assert (out / "agents/a/checkpoint/weights.bin").read_bytes() == b"\x00\x01"
    assert (out / "agents/a/impl/pkg/__init__.py").exists()
    assert (out / "orchestrators/o/checkpoint/weights.bin").exists()
    assert sorted(os.listdir(out / "coordinated/c")) == ["impl"]
    assert os.listdir(out / "agents") == ["a"]

    doc = manifest(path)
    a, b = doc["agents"]
    assert model(a)["checkpoint_uri"] == "$ORVIA_BASE_DIR/agents/a/checkpoint"
    assert a["config"]["remote_address"] == "$ORVIA_BASE_DIR/agents/a/impl"
    assert (model(b)["checkpoint_uri"], b["config"]["remote_address"]) == ("/data/b", "HTTP://127.0.0.1/b")
    assert model(doc["agent_orchestrators"][0])["checkpoint_uri"] == "$ORVIA_BASE_DIR/orchestrators/o/checkpoint"
    assert doc["agents_coordinated"][0]["config"]["remote_address"] == "$ORVIA_BASE_DIR/coordinated/c/impl"
    # The older-format lists are lists of their own: they keep the remote locations.
    assert model(doc["skills"][0])["checkpoint_uri"] == server.url("/a.tgz")

    assert messages(info_log)[1:-1] == [
        "export_local | agent 'a' | checkpoint downloaded",
        "export_local | agent 'a' | implementation downloaded",
        "export_local | orchestrator 'o' | checkpoint downloaded",
        "export_local | coordinated agent 'c' | implementation downloaded",
    ]
    # The orchestration itself keeps its values.
    assert orch.agents["a"].get_checkpoint_uri() == server.url("/a.tgz")


async def test_agent_names_downloaded_once_across_agents_and_groups(orch, tmp_path, server, info_log):
    shared = agent("a", checkpoint_uri=server.serve("/a.tgz", CHECKPOINT),
                   remote_address=server.serve("/a-impl.tgz", IMPL))
    other = agent("b", checkpoint_uri=server.serve("/b.tgz", CHECKPOINT))
    orch.add_agent(shared)
    orch.add_agent_group(group("g", shared, other))
    orch.add_agent_group(group("h", other, shared))
    out = tmp_path / "bundle"

    doc = manifest(await orch.export_local(str(out)))

    assert sorted(server.requests) == ["/a-impl.tgz", "/a.tgz", "/b.tgz"]
    assert sorted(os.listdir(out / "agents")) == ["a", "b"]
    for member in [doc["agents"][0], doc["agent_groups"][0][0], doc["agent_groups"][1][1]]:
        assert model(member)["checkpoint_uri"] == "$ORVIA_BASE_DIR/agents/a/checkpoint"
        assert member["config"]["remote_address"] == "$ORVIA_BASE_DIR/agents/a/impl"
    for member in [doc["agent_groups"][0][1], doc["agent_groups"][1][0]]:
        assert model(member)["checkpoint_uri"] == "$ORVIA_BASE_DIR/agents/b/checkpoint"
    assert messages(info_log)[1:-1] == [
        "export_local | agent 'a' | checkpoint downloaded",
        "export_local | agent 'a' | implementation downloaded",
        "export_local | grouped agent 'b' | checkpoint downloaded",
    ]


async def test_record_of_names_and_missing_keys(orch, tmp_path, server):
    url = server.serve("/x.tgz", CHECKPOINT)
    impl = server.serve("/impl.tgz", IMPL)
    doc = {
        "agents": [
            {"name": "x"},                                            # no config: nothing to download
            {"config": {"remote_address": impl}},                     # nameless, no model
            {"name": "y", "config": {"remote_address": impl}},        # no model
        ],
        "agent_groups": [[
            {"name": "x", "config": {"model": {"checkpoint_uri": url}}},  # x was recorded with nothing
            {"config": {"model": {"checkpoint_uri": url}}},               # nameless again: the record holds it
        ]],
    }
    orch.to_json = lambda: doc
    out = tmp_path / "bundle"

    written = manifest(await orch.export_local(str(out)))

    assert sorted(server.requests) == ["/impl.tgz", "/impl.tgz"]
    assert sorted(os.listdir(out / "agents")) == ["impl", "y"]
    assert written["agents"][1]["config"]["remote_address"] == "$ORVIA_BASE_DIR/agents/impl"
    assert written["agents"][2]["config"] == {"remote_address": "$ORVIA_BASE_DIR/agents/y/impl"}
    x, nameless = written["agent_groups"][0]
    assert x["config"]["model"]["checkpoint_uri"] == url
    assert nameless["config"] == {"model": {"checkpoint_uri": url}, "remote_address": "$ORVIA_BASE_DIR/agents/impl"}


@pytest.mark.parametrize("entries,root", [
    ({"pyproject.toml": b"[project]\n", "plug/__init__.py": b""}, ""),
    ({"plug/pyproject.toml": b"[project]\n", "plug/plug/__init__.py": b""}, "/plug"),
    ({"only/x.py": b""}, "/only"),
])
async def test_perceptor_plugin_root_becomes_its_location(orch, tmp_path, server, info_log, entries, root):
    url = server.serve("/p.tgz", entries)
    orch.add_perceptor(Perceptor("p", impl=url, config={"remote_address": url, "settings": {"k": "ü"}}))
    orch.add_perceptor(Perceptor("q", impl=server.serve("/q.tgz", entries),
                                 config={"remote_address": "http://elsewhere/q"}))
    orch.add_perceptor(Perceptor("r", impl="/plugins/r", config={"remote_address": "/plugins/r"}))
    out = tmp_path / "bundle"
    before = {p["name"]: p for p in orch.to_json()["perceptors"]}

    doc = manifest(await orch.export_local(str(out)))

    p, q, r = doc["perceptors"]
    local = "$ORVIA_BASE_DIR/perceptors/p" + root
    assert p["impl"]["url"] == local
    assert p["config"] == json.dumps({"remote_address": local, "settings": {"k": "ü"}})
    assert q["impl"]["url"] == "$ORVIA_BASE_DIR/perceptors/q" + root
    assert q["config"] == before["q"]["config"]
    assert r == before["r"]
    assert sorted(os.listdir(out / "perceptors")) == ["p", "q"]
    assert "export_local | perceptor 'p' | implementation downloaded" in messages(info_log)


async def test_perceptor_config_that_does_not_parse_is_kept(orch, tmp_path, server):
    url = server.serve("/p.tgz", {"pyproject.toml": b""})
    orch.to_json = lambda: {"perceptors": [{"name": "p", "impl": {"url": url}, "config": "{not json"},
                                           {"impl": {"url": url}}]}
    doc = manifest(await orch.export_local(str(tmp_path / "bundle")))
    assert doc["perceptors"][0] == {"name": "p", "impl": {"url": "$ORVIA_BASE_DIR/perceptors/p"},
                                    "config": "{not json"}
    # A nameless perceptor is unpacked into the perceptors folder itself.
    assert doc["perceptors"][1]["impl"]["url"] == "$ORVIA_BASE_DIR/perceptors"


async def test_perceptor_archive_without_plugin_root_fails_the_export(orch, tmp_path, server, caplog):
    url = server.serve("/p.tgz", {"a/x.py": b"", "b/y.py": b""})
    orch.add_perceptor(Perceptor("p", impl=url))
    out = tmp_path / "bundle"
    with pytest.raises(ValueError) as raised:
        await orch.export_local(str(out))
    text = "Cannot determine plugin root: expected pyproject.toml or one directory, got ['a', 'b']"
    assert str(raised.value) == text
    assert messages(caplog, logging.ERROR) == [
        f"export_local | perceptor 'p' | implementation download failed: {text}"]
    assert not (out / "the_agent.json").exists()


@pytest.mark.parametrize("registry,name", [
    ("agent", ".."), ("agent", "a/b"), ("orchestrator", "."), ("perceptor", ".."), ("perceptor", "a/b"),
])
async def test_member_name_that_is_no_path_component_is_refused(orch, tmp_path, server, registry, name):
    url = server.serve("/x.tgz", {"pyproject.toml": b""})
    if registry == "agent":
        orch.add_agent(agent(name, checkpoint_uri=url))
    elif registry == "orchestrator":
        orch.add_orchestrator_agent(orchestrator(name, remote_address=url), [])
    else:
        orch.add_perceptor(Perceptor(name, impl=url))
    out = tmp_path / "deep" / "bundle"
    with pytest.raises(ValueError):
        await orch.export_local(str(out))
    assert server.requests == []
    assert sorted(os.listdir(out)) == KINDS
    assert all(os.listdir(out / kind) == [] for kind in KINDS)
    assert sorted(os.listdir(tmp_path)) == ["deep"]


async def test_failing_third_download_keeps_earlier_files_and_reraises(orch, tmp_path, server, caplog):
    for name in ("a", "b"):
        orch.add_agent(agent(name, checkpoint_uri=server.serve(f"/{name}.tgz", CHECKPOINT)))
    orch.add_agent(agent("c", checkpoint_uri=server.url("/missing.tgz"), remote_address=server.url("/c.tgz")))
    out = tmp_path / "bundle"
    out.mkdir()
    (out / "the_agent.json").write_text("earlier")

    with pytest.raises(Exception) as raised:
        await orch.export_local(str(out))

    assert (out / "agents/a/checkpoint/weights.bin").exists()
    assert (out / "agents/b/checkpoint/weights.bin").exists()
    assert (out / "the_agent.json").read_text() == "earlier"
    assert server.requests == ["/a.tgz", "/b.tgz", "/missing.tgz"]  # the implementation is not attempted
    assert messages(caplog, logging.ERROR) == [
        f"export_local | agent 'c' | checkpoint download failed: {raised.value}"]


async def test_failed_download_shows_no_query_token(orch, tmp_path, caplog):
    # the HTTP client's connection error quotes the query re-encoded ("%7C", "%20")
    import socket
    with socket.socket() as s:  # a port nothing listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    orch.add_agent(agent("a", checkpoint_uri=f"http://127.0.0.1:{port}/x?token=SECRET|a b"))
    caplog.set_level(logging.INFO)
    with pytest.raises(Exception) as raised:
        await orch.export_local(str(tmp_path / "bundle"))
    assert f"127.0.0.1:{port}/x?***" in str(raised.value)
    assert messages(caplog, logging.ERROR) == [
        f"export_local | agent 'a' | checkpoint download failed: {raised.value}"]
    assert all("SECRET" not in r.getMessage() for r in caplog.records) and "SECRET" not in str(raised.value)


BUNDLE = "/srv/bundle"


@pytest.mark.parametrize("value,expected", [
    (BUNDLE, "$ORVIA_BASE_DIR"),
    (BUNDLE + "/agents/a/impl", "$ORVIA_BASE_DIR/agents/a/impl"),
    ("cfg " + BUNDLE + "/x and " + BUNDLE + "/y", "cfg $ORVIA_BASE_DIR/x and $ORVIA_BASE_DIR/y"),
    ('{"remote_address": "' + BUNDLE + '/p"}', '{"remote_address": "$ORVIA_BASE_DIR/p"}'),
    (BUNDLE + "2/agents", BUNDLE + "2/agents"),                 # a sibling folder keeps its own path
    ("/srv/bund", "/srv/bund"),
    ({BUNDLE: BUNDLE + "/k", "n": [BUNDLE, 1, None, True]},
     {BUNDLE: "$ORVIA_BASE_DIR/k", "n": ["$ORVIA_BASE_DIR", 1, None, True]}),  # keys are never changed
    ((BUNDLE,), (BUNDLE,)),                                    # only lists are walked
    (types.MappingProxyType({"a": [BUNDLE]}), {"a": ["$ORVIA_BASE_DIR"]}),
    (3.5, 3.5),
])
def test_placeholder_replaces_the_bundle_path_only(orch, value, expected):
    assert orch._replace_paths_in_json(value, BUNDLE) == expected


@pytest.mark.parametrize("value,expected", [
    # What comes before the occurrence decides whether it is the bundle's path.
    ("/data/model.tar.gz", "$ORVIA_BASE_DIR/model.tar.gz"),
    ("s3://bucket/data/model.tar.gz", "s3://bucket/data/model.tar.gz"),
    ("s3://bucket/data", "s3://bucket/data"),
    ("s3://data/model.tar.gz", "s3://data/model.tar.gz"),            # a bucket named like the folder
    ("http://host:8080/data/x", "http://host:8080/data/x"),
    ("/mnt/data/x", "/mnt/data/x"),
    ("./data/x", "./data/x"),
    ("../data/x", "../data/x"),
    ("my_/data/x", "my_/data/x"),
    ("x-/data/x", "x-/data/x"),
    ("//data/x", "//data/x"),
    ("file:///data/x", "file://$ORVIA_BASE_DIR/x"),
    ("FILE:///data/x", "FILE://$ORVIA_BASE_DIR/x"),
    ("git+file:///data/repo", "git+file://$ORVIA_BASE_DIR/repo"),
    ("xfile:///data/x", "xfile:///data/x"),
    ("file://host/data/x", "file://host/data/x"),
    ('{"remote_address": "/data/p", "u": "s3://b/data/p"}',
     '{"remote_address": "$ORVIA_BASE_DIR/p", "u": "s3://b/data/p"}'),
    ("'/data/p'", "'$ORVIA_BASE_DIR/p'"),
    ("--dir=/data/x", "--dir=$ORVIA_BASE_DIR/x"),
    ("PATH=/bin:/data/bin", "PATH=/bin:$ORVIA_BASE_DIR/bin"),
    ("run\t/data/x", "run\t$ORVIA_BASE_DIR/x"),
    ("/data/data/x", "$ORVIA_BASE_DIR/data/x"),
    ("/data2/x", "/data2/x"),
])
def test_placeholder_replaces_only_occurrences_that_start_a_path(orch, value, expected):
    assert orch._replace_paths_in_json({"u": value}, "/data") == {"u": expected}


@pytest.mark.parametrize("value,expected", [
    ("/", "$ORVIA_BASE_DIR"),
    ("/usr/lib", "/usr/lib"),
    ("http://host/x", "http://host/x"),
    ("//", "//"),
])
def test_placeholder_for_a_bundle_at_the_root_rewrites_no_other_text(orch, value, expected):
    assert orch._replace_paths_in_json([value], "/") == [expected]


def test_placeholder_pass_returns_new_containers(orch):
    doc = {"a": [BUNDLE + "/x"]}
    result = orch._replace_paths_in_json(doc, BUNDLE)
    assert doc == {"a": [BUNDLE + "/x"]}
    assert result is not doc and result["a"] is not doc["a"]


def test_placeholder_pass_on_a_deeply_nested_document_raises_recursion_error(orch):
    doc = [BUNDLE]
    for _ in range(100_000):
        doc = {"k": [doc]}
    with pytest.raises(RecursionError):
        orch._replace_paths_in_json(doc, BUNDLE)


async def test_bundle_moved_and_loaded_elsewhere(orch, tmp_path, server, monkeypatch):
    plugin = {"plug/pyproject.toml": b"[project]\n", "plug/plug/__init__.py": b""}
    perceptor_url = server.serve("/p.tgz", plugin)
    orch.add_agent(agent("a", checkpoint_uri=server.serve("/a.tgz", CHECKPOINT),
                         remote_address=server.serve("/a-impl.tgz", IMPL)))
    orch.add_orchestrator_agent(orchestrator("o", checkpoint_uri=server.serve("/o.tgz", CHECKPOINT)), ["a"])
    orch.add_perceptor(Perceptor("p", impl=perceptor_url, config={"remote_address": perceptor_url}))
    first = tmp_path / "first" / "bundle"
    await orch.export_local(str(first))
    moved = tmp_path / "second" / "bundle"
    shutil.move(str(first), str(moved))
    monkeypatch.setenv("ORVIA_BASE_DIR", str(moved))

    loaded = m.Orchestration.load(str(moved / "the_agent.json"))

    a, o, p = loaded.agents["a"], loaded.agent_orchestrators["o"], loaded.perceptors[0]
    paths = [a.get_checkpoint_uri(), a.config.remote_address, o.get_checkpoint_uri(), p.impl,
             p.config.remote_address]
    assert paths == [str(moved / "agents/a/checkpoint"), str(moved / "agents/a/impl"),
                     str(moved / "orchestrators/o/checkpoint"), str(moved / "perceptors/p/plug"),
                     str(moved / "perceptors/p/plug")]
    assert all(os.path.isdir(path) for path in paths)
