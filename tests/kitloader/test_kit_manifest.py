"""The plugin manifest: readers, the plugin table choice, the manifest check and inspect_plugin."""
import pytest
import toml

from orvia_core.utils import kitloader

TYPES = ("perceptor, agent-teacher, agent-controller, agent-coach, orchestrator-controller, orchestrator-teacher, "
         "sim, agent-coordinated-set, agent-coordinated-population")
PROJECT = '[project]\nname = "p"\nversion = "1"\n'
ORVIA = '[orvia]\ntype = "sim"\nentrypoint = "m:C"\n'
NO_PLUGIN_TABLE = "pyproject.toml is missing [orvia] section (also checked [brisklet])"


def key_text(key, table):
    return f"pyproject.toml is missing required key '{key}' under the [{table}] section"


@pytest.mark.parametrize("manifest, errors", [
    (PROJECT + ORVIA, []),
    (PROJECT + '[brisklet]\ntype = "sim"\nentrypoint = "m:C"\n', []),
    (PROJECT + '[brisklet]\ntype = "sim"\n', [key_text("entrypoint", "brisklet")]),
    (PROJECT + '[orvia]\n[brisklet]\ntype = "sim"\nentrypoint = "m:C"\n',
     [key_text("type", "orvia"), key_text("entrypoint", "orvia")]),
    (PROJECT, [NO_PLUGIN_TABLE]),
    (ORVIA, ["pyproject.toml is missing [project] section"]),
    ("[project]\n[orvia]\n", [key_text("name", "project"), key_text("version", "project"),
                              key_text("type", "orvia"), key_text("entrypoint", "orvia")]),
    ("", ["pyproject.toml is missing [project] section", NO_PLUGIN_TABLE]),
    (PROJECT + '[orvia]\ntype = "Sim"\nentrypoint = "m:C"\n', [f"Invalid type 'Sim', must be one of: {TYPES}"]),
    (PROJECT + '[orvia]\ntype = ""\nentrypoint = "m:C"\n', [f"Invalid type '', must be one of: {TYPES}"]),
    ('[project]\nname = "p"\n[orvia]\ntype = "bad"\nentrypoint = "m:C"\n', [key_text("version", "project")]),
    (PROJECT + '[orvia]\ntype = "skill-controller"\nentrypoint = "m:C"\n', []),
    (PROJECT + '[orvia]\ntype = 7\nentrypoint = "m:C"\n', [f"Invalid type '7', must be one of: {TYPES}"]),
    # tables written as other values are never taken as valid
    ('project = "p"\n' + ORVIA, ["pyproject.toml [project] section is not a table"]),
    ("orvia = [1, 2]\n" + PROJECT, ["pyproject.toml [orvia] section is not a table"]),
    ("[[project]]\nname = \"p\"\nversion = \"1\"\n" + ORVIA, ["pyproject.toml [project] section is not a table"]),
])
def test_manifest_check(tmp_path, manifest, errors):
    (tmp_path / "pyproject.toml").write_text(manifest)
    valid, found, entrypoint, deps = kitloader.parse_plugin_toml(str(tmp_path))
    assert found == errors
    assert valid is (not errors)
    if errors:
        assert entrypoint is None and deps is None
    else:
        assert entrypoint == "m:C" and deps == []


@pytest.mark.parametrize("deps_toml, deps", [
    ("", []),
    ('dependencies = ["numpy==1.26", "gymnasium>=0.29"]\n', ["numpy==1.26", "gymnasium>=0.29"]),
    ('dependencies = "not-a-list"\n', "not-a-list"),
])
def test_manifest_check_dependencies_as_written(tmp_path, deps_toml, deps):
    (tmp_path / "pyproject.toml").write_text(PROJECT + deps_toml + ORVIA)
    assert kitloader.parse_plugin_toml(str(tmp_path)) == (True, [], "m:C", deps)


def test_manifest_check_of_missing_root_and_manifest(tmp_path):
    afile = tmp_path / "file"
    afile.write_text("x")
    assert kitloader.parse_plugin_toml(str(afile)) == (False, [f"Root folder '{afile}' does not exist"], None, None)
    assert kitloader.parse_plugin_toml(str(tmp_path)) == (False, ["pyproject.toml file is missing"], None, None)
    with pytest.raises(Exception) as err:
        kitloader.inspect_plugin(str(tmp_path))
    assert type(err.value) is Exception
    assert str(err.value) == "Invalid plugin structure, could not initialize, errors: pyproject.toml file is missing"


def test_inspect_plugin(tmp_path):
    (tmp_path / "pyproject.toml").write_text(PROJECT + 'dependencies = ["a"]\n' + ORVIA)
    assert kitloader.inspect_plugin(path=str(tmp_path)) == ("m:C", ["a"])
    (tmp_path / "pyproject.toml").write_text("[project]\n[orvia]\n")
    with pytest.raises(Exception, match="could not initialize, errors: pyproject.toml is missing required key "
                                        "'name' under the \\[project\\] section, pyproject.toml is missing"):
        kitloader.inspect_plugin(str(tmp_path))


def test_invalid_toml_raises_from_every_entry(tmp_path):
    manifest = tmp_path / "pyproject.toml"
    manifest.write_text("[project\nname = ")
    for call in (lambda: kitloader.parse_plugin_toml(str(tmp_path)), lambda: kitloader.inspect_plugin(str(tmp_path)),
                 lambda: kitloader.get_name(str(manifest)), lambda: kitloader.get_type(str(manifest))):
        with pytest.raises(toml.TomlDecodeError):
            call()


@pytest.mark.parametrize("reader, manifest, result", [
    ("get_name", PROJECT, "p"),
    ("get_name", ORVIA, "pyproject.toml is missing [project] section"),
    ("get_name", '[project]\nversion = "1"\n', key_text("name", "project")),
    ("get_name", '[project]\nname = 5\n', 5),
    ("get_description", PROJECT, ""),
    ("get_description", PROJECT + 'description = "d"\n', "d"),
    ("get_description", ORVIA, "pyproject.toml is missing [project] section"),
    ("get_version", PROJECT, "1"),
    ("get_version", ORVIA, key_text("version", "project")),
    ("get_version", '[project]\nname = "p"\n', key_text("version", "project")),
    ("get_type", ORVIA, "sim"),
    ("get_type", '[brisklet]\ntype = "selector-teacher"\n', "orchestrator-teacher"),
    ("get_type", "[orvia]\n[brisklet]\ntype = \"sim\"\n",
     "pyproject.toml is missing required key 'type' under the [orvia] section (also checked [brisklet])"),
    ("get_type", PROJECT,
     "pyproject.toml is missing required key 'type' under the [orvia] section (also checked [brisklet])"),
])
def test_readers(tmp_path, reader, manifest, result):
    path = tmp_path / "pyproject.toml"
    path.write_text(manifest)
    if isinstance(result, str) and result.startswith("pyproject.toml"):
        with pytest.raises(Exception) as err:
            getattr(kitloader, reader)(str(path))
        assert type(err.value) is Exception and str(err.value) == result
    else:
        assert getattr(kitloader, reader)(path_to_toml=str(path)) == result


def test_get_type_with_own_allowed_types(tmp_path):
    path = tmp_path / "pyproject.toml"
    path.write_text(ORVIA)
    assert kitloader.get_type(str(path), ["x", "sim"]) == "sim"
    with pytest.raises(Exception, match="^Invalid type 'sim', must be one of: x, y$"):
        kitloader.get_type(str(path), allowed_types=["x", "y"])


def test_plugin_table_choice_and_constants():
    assert (kitloader.PLUGIN_SECTION, kitloader.PLUGIN_SECTION_LEGACY) == ("orvia", "brisklet")
    assert kitloader._resolve_plugin_section({"brisklet": {}, "orvia": {}}) == "orvia"
    assert kitloader._resolve_plugin_section({"brisklet": {}}) == "brisklet"
    assert kitloader._resolve_plugin_section({}) == "orvia"
