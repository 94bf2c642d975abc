"""Packaging a plugin root into its named archive, and loading it back."""
import hashlib
import os
import socket
import tarfile
import time

import pytest

from orvia_core._testing._rtprobe import temporary_target
from orvia_core.utils import kitloader

SIM_MODULE = "class Sim:\n    def step(self):\n        return 'stepped'\n"


def _manifest(type="sim", name="demo-plugin", version='"1.2.0"', description='description = "A demo"\n'):
    return (f'[project]\nname = "{name}"\nversion = {version}\n{description}'
            f'[orvia]\ntype = "{type}"\nentrypoint = "sim_pkg.main:Sim"\n')


def _plugin(make_plugin, extra=None, **manifest):
    files = {"sim_pkg/main.py": SIM_MODULE, ".hidden": "h", ".git/config": "[core]\n",
             "sim_pkg/__pycache__/stale.pyc": "x"}
    files.update(extra or {})
    return make_plugin(files=files, manifest=_manifest(**manifest))


def test_package_name_values_and_members(make_plugin, installer, temp_root, monkeypatch):
    root = _plugin(make_plugin, extra={"orvia.toml": "[perceptor]\n"})
    monkeypatch.setattr(time, "time", lambda: 1767225600.75)
    path, name, plugin_name, description, ptype, version = kitloader.package(path=root)
    digest = hashlib.md5(b"demo-plugin").hexdigest()[:8]
    assert name == f"orvia-sim-{digest}-1767225600-1.2.0"
    assert (plugin_name, description, ptype, version) == ("demo-plugin", "A demo", "sim", "1.2.0")
    [made] = os.listdir(temp_root)
    assert path == os.path.join(str(temp_root), made, name + ".tar.gz")
    assert os.listdir(os.path.dirname(path)) == [name + ".tar.gz"]
    assert installer.calls == [[]]
    with tarfile.open(path) as tar:
        names = tar.getnames()
    rel = [n[len(name) + 1:] for n in names[1:]]
    assert names[0] == name and all(n.startswith(name + "/") for n in names[1:])
    assert rel == [".git", ".git/config", ".hidden", "orvia.toml", "pyproject.toml", "sim_pkg",
                   "sim_pkg/__pycache__", "sim_pkg/__pycache__/stale.pyc", "sim_pkg/main.py"]


@pytest.mark.parametrize("type, with_file, top_level", [
    ("perceptor", True, ["NAME", "orvia.toml"]),
    ("perceptor", False, ["NAME"]),
    ("old-perceptor", True, ["NAME", "orvia.toml"]),
    ("sim", True, ["NAME"]),
])
def test_perceptor_extra_member(make_plugin, installer, temp_root, monkeypatch, type, with_file, top_level):
    monkeypatch.setattr(kitloader, "normalize_legacy_plugin_type",
                        lambda t: "perceptor" if t == "old-perceptor" else t)
    root = _plugin(make_plugin, extra={"orvia.toml": "[p]\n"} if with_file else {}, type=type)
    path, name, _, _, ptype, _ = kitloader.package(root)
    assert name.startswith(f"orvia-{ptype}-") and ptype == type.replace("old-", "")
    with tarfile.open(path) as tar:
        tops = [m.name for m in tar.getmembers() if "/" not in m.name]
        if "orvia.toml" in tops:
            assert tar.extractfile("orvia.toml").read() == b"[p]\n"
    assert tops == [t.replace("NAME", name) for t in top_level]


def test_names_change_with_time_and_plugin_name(make_plugin, installer, temp_root, monkeypatch):
    now = [1000.2]
    monkeypatch.setattr(time, "time", lambda: now[0])
    root = _plugin(make_plugin, description="")
    first = kitloader.package(root)
    now[0] = 1001.9
    second = kitloader.package(root)
    assert first[1].rsplit("-", 2)[0] == second[1].rsplit("-", 2)[0]
    assert (first[1].split("-")[-2], second[1].split("-")[-2]) == ("1000", "1001")
    assert first[3] == ""  # no description
    other = _plugin(make_plugin, name="other-plugin")
    assert kitloader.package(other)[1].split("-")[2] != first[1].split("-")[2]


@pytest.mark.parametrize("kwargs, text", [
    ({"manifest": False}, "pyproject.toml file is missing"),
    ({"files": {"sim_pkg/main.py": "import kit_not_installed_pkg\n"}},
     "could not load module_path module 'sim_pkg.main' does not exist (e: No module named 'kit_not_installed_pkg')"),
])
def test_invalid_plugins_are_not_packaged(make_plugin, installer, temp_root, kwargs, text):
    kwargs.setdefault("manifest", _manifest())
    root = make_plugin(**kwargs)
    with pytest.raises(Exception) as err:
        kitloader.package(root)
    assert type(err.value) is Exception
    assert str(err.value) == "Invalid plugin structure, could not package, errors: " + text
    assert os.listdir(temp_root) == []


def test_version_with_a_slash(make_plugin, installer, temp_root):
    root = _plugin(make_plugin, version='"1.0/beta"')
    with pytest.raises(FileNotFoundError):
        kitloader.package(root)
    [made] = os.listdir(temp_root)
    assert os.listdir(temp_root / made) == []


def test_name_that_is_not_text(make_plugin, installer, temp_root):
    root = make_plugin(files={"sim_pkg/main.py": SIM_MODULE},
                       manifest=_manifest().replace('name = "demo-plugin"', "name = 42"))
    with pytest.raises(AttributeError):
        kitloader.package(root)
    assert os.listdir(temp_root) == []


async def test_round_trip(make_plugin, installer, temp_root):
    root = _plugin(make_plugin)
    path, name, *_ = kitloader.package(root)
    unpacked = temp_root / "unpacked"
    unpacked.mkdir()
    with tarfile.open(path) as tar:
        tar.extractall(unpacked, filter="data")
    assert kitloader.get_root_dir(str(unpacked)) == os.path.join(str(unpacked), name)
    module, cls, deps = await kitloader.load_from_file(path)
    assert cls().step() == "stepped" and deps == []
    assert module.__file__.endswith(os.path.join(name, "sim_pkg", "main.py"))


async def test_root_reached_through_a_link_is_followed(make_plugin, installer, temp_root, tmp_path):
    root = _plugin(make_plugin)
    os.symlink("sim_pkg/main.py", os.path.join(root, "alias.py"))
    os.symlink(root, tmp_path / "link")
    path, name, *_ = kitloader.package(str(tmp_path / "link"))
    with tarfile.open(path) as tar:
        top, alias = tar.getmember(name), tar.getmember(f"{name}/alias.py")
        assert tar.extractfile(f"{name}/pyproject.toml").read().startswith(b"[project]")
    assert top.isdir()
    assert alias.issym() and alias.linkname == "sim_pkg/main.py"  # links inside the root stay links
    _, cls, _ = await kitloader.load_from_file(path)
    assert cls().step() == "stepped"


async def test_perceptor_top_level_manifest_is_a_copy_of_a_linked_file(make_plugin, installer, temp_root):
    # a relative link means another file one level up, where the top-level copy lies
    root = _plugin(make_plugin, extra={"conf/orvia.toml": "[perceptor]\n"}, type="perceptor")
    os.symlink("conf/orvia.toml", os.path.join(root, "orvia.toml"))
    path, name, *_ = kitloader.package(root)
    with tarfile.open(path) as tar:
        top, inner = tar.getmember("orvia.toml"), tar.getmember(f"{name}/orvia.toml")
        assert top.isfile() and tar.extractfile(top).read() == b"[perceptor]\n"
    assert inner.issym() and inner.linkname == "conf/orvia.toml"
    await kitloader.load_from_file(path)


def _fifo(name):
    os.mkfifo(name)
    return "a FIFO"


def _socket(name):
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(name)  # the file stays after the socket is closed
    sock.close()
    return "a socket"


@pytest.mark.parametrize("make", [_fifo, _socket])
def test_special_entries_are_refused_by_name(make_plugin, installer, temp_root, monkeypatch, make):
    # a FIFO would be packed as a member that no load accepts; a socket would be left out unsaid
    root = _plugin(make_plugin)
    monkeypatch.chdir(os.path.join(root, "sim_pkg"))  # a short relative name for the socket's address
    kind = make("entry")
    with pytest.raises(Exception) as err:
        kitloader.package(root)
    assert type(err.value) is Exception
    entry = os.path.join(root, "sim_pkg", "entry")
    assert str(err.value) == ("Invalid plugin structure, could not package, errors: "
                              f"'{entry}' is {kind}, which a plugin archive cannot hold")
    assert os.listdir(temp_root) == []


def test_failed_write_leaves_no_archive_under_the_final_name(make_plugin, installer, temp_root, monkeypatch):
    root = _plugin(make_plugin)
    real_addfile, calls = tarfile.TarFile.addfile, []

    def addfile(self, tarinfo, fileobj=None):
        calls.append(tarinfo.name)
        if len(calls) == 3:
            raise OSError(28, "No space left on device")
        return real_addfile(self, tarinfo, fileobj)

    monkeypatch.setattr(tarfile.TarFile, "addfile", addfile)
    with pytest.raises(OSError, match="No space left"):
        kitloader.package(root)
    [made] = os.listdir(temp_root)
    [left] = os.listdir(temp_root / made)
    target = temporary_target(left)  # the partial file, under a hidden temporary name
    assert target.startswith("orvia-sim-") and target.endswith(".tar.gz")


def test_archive_write_leaves_other_files_alone(make_plugin, installer, tmp_path, monkeypatch):
    # files already in the folder under the names a derived temporary name could take
    import tempfile

    root = _plugin(make_plugin)
    monkeypatch.setattr(time, "time", lambda: 1000.0)
    name = f"orvia-sim-{hashlib.md5(b'demo-plugin').hexdigest()[:8]}-1000-1.2.0"
    folder = tmp_path / "out"
    folder.mkdir()
    others = {f".{name}.tar.gz": b"another write", f".{name}.tar.gz.part": b"and another", "keep.txt": b"k"}
    for other, content in others.items():
        (folder / other).write_bytes(content)
    monkeypatch.setattr(tempfile, "mkdtemp", lambda *args, **kwargs: str(folder))
    path = kitloader.package(root)[0]
    assert path == str(folder / f"{name}.tar.gz")
    assert sorted(os.listdir(folder)) == sorted([*others, f"{name}.tar.gz"])  # no temporary file left
    assert {other: (folder / other).read_bytes() for other in others} == others
    with tarfile.open(path) as tar:
        assert tar.getnames()[0] == name
