"""Packaging a plugin root into its named archive, and loading it back."""
import hashlib
import os
import select
import shutil
import signal
import socket
import tarfile
import tempfile
import time

import pytest

from orvia_core._testing._rtprobe import temporary_target
from orvia_core.utils import archive_util, kitloader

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


def _hard_link(root):
    os.link(os.path.join(root, "sim_pkg", "main.py"), os.path.join(root, "sim_pkg", "copy.py"))


def _link_chain(root):
    os.symlink("sim_pkg/main.py", os.path.join(root, "first.py"))
    os.symlink("first.py", os.path.join(root, "second.py"))


def _folder_link(root):
    os.symlink("sim_pkg", os.path.join(root, "pkg"))
    os.symlink("../pkg/main.py", os.path.join(root, "sim_pkg", "through.py"))


def _dangling_link_inside(root):
    os.symlink("sim_pkg/not_there.txt", os.path.join(root, "gone.txt"))


@pytest.mark.parametrize("extend", [None, _hard_link, _link_chain, _folder_link, _dangling_link_inside])
async def test_round_trip(make_plugin, installer, temp_root, extend):
    root = _plugin(make_plugin)
    if extend is not None:
        extend(root)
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


# links followed within the root: through "..", and through another link of the root
@pytest.mark.parametrize("target", ["conf/orvia.toml", "sim_pkg/../conf/orvia.toml", "settings/orvia.toml"])
async def test_perceptor_top_level_manifest_is_a_copy_of_a_linked_file(make_plugin, installer, temp_root, target):
    # a relative link means another file one level up, where the top-level copy lies
    root = _plugin(make_plugin, extra={"conf/orvia.toml": "[perceptor]\n"}, type="perceptor")
    os.symlink("sim_pkg/../conf", os.path.join(root, "settings"))
    os.symlink(target, os.path.join(root, "orvia.toml"))
    path, name, *_ = kitloader.package(root)
    with tarfile.open(path) as tar:
        top, inner = tar.getmember("orvia.toml"), tar.getmember(f"{name}/orvia.toml")
        assert top.isfile() and tar.extractfile(top).read() == b"[perceptor]\n"
    assert inner.issym() and inner.linkname == target
    await kitloader.load_from_file(path)


@pytest.mark.parametrize("target, when", [
    ("../beside.env", "before"),
    ("sim_pkg/../../beside.env", "before"),
    ("up/beside.env", "before"),
    ("../beside.env", "after the check"),
])
def test_perceptor_top_level_manifest_never_leaves_the_root(make_plugin, installer, temp_root, monkeypatch,
                                                            target, when):
    root = _plugin(make_plugin, extra={"orvia.toml": "[perceptor]\n"}, type="perceptor")
    with open(os.path.join(os.path.dirname(root), "beside.env"), "w") as f:
        f.write("API_KEY=sk-not-the-plugins\n")
    os.symlink("..", os.path.join(root, "up"))  # a link of the root to the folder above it
    manifest = os.path.join(root, "orvia.toml")

    def to_beside():
        os.unlink(manifest)
        os.symlink(target, manifest)

    if when == "before":
        to_beside()
    else:
        real_mkdtemp = tempfile.mkdtemp

        def mkdtemp(*args, **kwargs):  # the tree is checked before the archive's folder is made
            to_beside()
            return real_mkdtemp(*args, **kwargs)

        monkeypatch.setattr(tempfile, "mkdtemp", mkdtemp)
    with pytest.raises(Exception) as packed:
        kitloader.package(root)
    assert type(packed.value) is Exception
    assert str(packed.value) == ("Invalid plugin structure, could not package, errors: "
                                 f"'{manifest}' is a link that leads out of the plugin root")
    assert os.listdir(temp_root) == []


@pytest.mark.parametrize("new_size", [100, 80_000], ids=["shrinks", "grows"])
def test_a_file_that_changes_size_while_it_is_packed_is_refused(make_plugin, installer, temp_root, monkeypatch,
                                                               new_size):
    root = _plugin(make_plugin, extra={"sim_pkg/data.bin": "data" * 10_000})
    entry = os.path.join(root, "sim_pkg", "data.bin")
    real_addfile = tarfile.TarFile.addfile

    def addfile(self, tarinfo, fileobj=None):
        if tarinfo.name.endswith("/sim_pkg/data.bin"):
            os.truncate(entry, new_size)  # described at its first size, another once its data is read
        return real_addfile(self, tarinfo, fileobj)

    monkeypatch.setattr(tarfile.TarFile, "addfile", addfile)
    with pytest.raises(Exception) as packed:
        kitloader.package(root)
    assert type(packed.value) is Exception
    assert str(packed.value) == ("Invalid plugin structure, could not package, errors: "
                                 f"'{entry}' changed while it was packed")
    assert os.listdir(temp_root) == []  # neither the temporary archive nor its folder is left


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


NAME_AT_1000 = f"orvia-sim-{hashlib.md5(b'demo-plugin').hexdigest()[:8]}-1000-1.2.0"
REFUSED = "Invalid plugin structure, could not package, errors: the archive would not load: "


def _plain_archive(root, name, folder):
    """The tree packed by the tar facility alone, as packaging did before it checked what it wrote."""
    path = os.path.join(folder, name + ".tar.gz")
    with tarfile.open(path, "w:gz") as tar:
        tar.add(os.path.join(root, ""), arcname=name)
    return path


def _outside_file(root):
    outside = os.path.join(os.path.dirname(root), "outside.txt")
    with open(outside, "w") as f:
        f.write("not the plugin's")
    return outside


def _absolute_link_out(root, monkeypatch):
    os.symlink(_outside_file(root), os.path.join(root, "sim_pkg", "data.txt"))


def _absolute_link_in(root, monkeypatch):
    # absolute: once unpacked elsewhere it no longer names the plugin's file
    os.symlink(os.path.join(root, "sim_pkg", "main.py"), os.path.join(root, "sim_pkg", "data.txt"))


def _relative_link_out(root, monkeypatch):
    # the file beside the plugin, by a way that leaves the unpack folder too
    outside = _outside_file(root)
    beside = os.path.basename(os.path.dirname(outside))
    os.symlink(os.path.join("..", "..", "..", beside, "outside.txt"), os.path.join(root, "sim_pkg", "data.txt"))


def _out_through_a_link(root, monkeypatch):
    # "up/.." reads as inside, but "up" is the unpack folder itself
    os.symlink("..", os.path.join(root, "up"))
    os.symlink("up/..", os.path.join(root, "escape"))


def _limit(name, value):
    return lambda root, monkeypatch: monkeypatch.setattr(archive_util, name, value)


def _recording_addfile(monkeypatch):
    """The names of the members written from now on."""
    added, real_addfile = [], tarfile.TarFile.addfile

    def addfile(self, tarinfo, fileobj=None):
        added.append(tarinfo.name)
        return real_addfile(self, tarinfo, fileobj)

    monkeypatch.setattr(tarfile.TarFile, "addfile", addfile)
    return added


@pytest.mark.parametrize("make", [
    pytest.param(_absolute_link_out, id="absolute link out"),
    pytest.param(_absolute_link_in, id="absolute link in"),
    pytest.param(_relative_link_out, id="relative link out"),
    pytest.param(_out_through_a_link, id="out through a link"),
    pytest.param(_limit("MAX_MEMBERS", 5), id="members over the limit"),
    pytest.param(_limit("MAX_UNPACKED_BYTES", 100), id="bytes over the limit"),
])
async def test_what_loading_refuses_is_not_packaged(make_plugin, installer, temp_root, tmp_path, monkeypatch, make):
    monkeypatch.setattr(time, "time", lambda: 1000.5)
    root = _plugin(make_plugin)
    make(root, monkeypatch)
    added = _recording_addfile(monkeypatch)
    with pytest.raises(Exception) as packed:
        kitloader.package(root)
    assert type(packed.value) is Exception
    assert os.listdir(temp_root) == [] and added == []  # refused before anything was made or written

    # the loading side, given the same tree packed as before, refuses it for the same reason
    with pytest.raises(archive_util.UnsafeArchiveError) as loaded:
        await kitloader.load_from_file(_plain_archive(root, NAME_AT_1000, tmp_path))
    assert str(packed.value) == REFUSED + str(loaded.value)
    assert type(packed.value.__cause__) is type(loaded.value)


@pytest.mark.parametrize("limit, measure", [
    ("MAX_MEMBERS", lambda members: len(members)),
    ("MAX_UNPACKED_BYTES", lambda members: sum(m.size for m in members if m.isreg())),
], ids=["members", "bytes"])
async def test_an_archive_at_a_limit_packs_and_loads(make_plugin, installer, temp_root, monkeypatch, limit, measure):
    # a perceptor: its top-level copy of orvia.toml counts too
    root = _plugin(make_plugin, extra={"orvia.toml": "[perceptor]\n"}, type="perceptor")
    with tarfile.open(kitloader.package(root)[0]) as tar:
        size = measure(tar.getmembers())
    monkeypatch.setattr(archive_util, limit, size - 1)
    with pytest.raises(Exception, match="over the limit"):
        kitloader.package(root)
    monkeypatch.setattr(archive_util, limit, size)
    path = kitloader.package(root)[0]
    await kitloader.load_from_file(path)


def _in_a_child(run, bound=60):
    """run() in a forked child, so that a call blocked in the extension (holding the interpreter) still
    ends: the text of what it raised ("Type: text"), or "returned". A child still running after `bound`
    seconds is killed and the test fails."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child reports and leaves without running any of the parent's clean-ups
        try:
            os.close(read_end)
            try:
                run()
                report = "returned"
            except BaseException as exc:
                report = f"{type(exc).__name__}: {exc}"
            os.write(write_end, report.encode())
        finally:
            os._exit(0)
    os.close(write_end)
    try:
        if not select.select([read_end], [], [], bound)[0]:
            os.kill(pid, signal.SIGKILL)
            pytest.fail(f"still running after {bound} s")
        chunks = []
        while chunk := os.read(read_end, 65536):
            chunks.append(chunk)
        return b"".join(chunks).decode()
    finally:
        os.close(read_end)
        os.waitpid(pid, 0)


@pytest.mark.parametrize("swap, text", [
    (os.mkfifo, "'{entry}' is a FIFO, which a plugin archive cannot hold"),
    (lambda entry: os.symlink("../../../outside.txt", entry),
     "the archive would not load: link '{name}/sim_pkg/data.txt' points outside the destination "
     "('../../../outside.txt')"),
], ids=["FIFO", "link out"])
def test_an_entry_swapped_after_listing_is_checked_when_added(make_plugin, installer, temp_root, monkeypatch,
                                                              swap, text):
    monkeypatch.setattr(time, "time", lambda: 1000.5)
    root = _plugin(make_plugin, extra={"sim_pkg/data.txt": "data"})
    entry = os.path.join(root, "sim_pkg", "data.txt")
    real_mkdtemp = tempfile.mkdtemp

    def mkdtemp(*args, **kwargs):  # the tree is listed before the archive's folder is made, written after
        os.unlink(entry)
        swap(entry)
        return real_mkdtemp(*args, **kwargs)

    monkeypatch.setattr(tempfile, "mkdtemp", mkdtemp)
    # before, a FIFO there was packed as a member no load accepts, or blocked the packing in open()
    assert _in_a_child(lambda: kitloader.package(root)) == \
        "Exception: Invalid plugin structure, could not package, errors: " + text.format(entry=entry, name=NAME_AT_1000)
    assert os.listdir(temp_root) == []  # neither the temporary archive nor its folder is left


def _rewrite(text):
    def change(entry):
        with open(entry, "w") as f:
            f.write(text)
    return change


@pytest.mark.parametrize("change, text", [
    (_rewrite("data, and more"),
     "the archive would not load: archive unpacks to more than {limit} bytes, over the limit"),
    (_rewrite("dat"), "'{entry}' changed while it was packed"),
    (lambda entry: open(entry + "2", "w").close(), "'{entry}2' changed while it was packed"),
], ids=["grown past the byte limit", "shrunk", "file added"])
def test_what_is_written_is_what_was_checked(make_plugin, installer, temp_root, monkeypatch, change, text):
    # the tree's file data fill the byte limit: what the check saw passes, a byte more would not load
    root = _plugin(make_plugin, extra={"sim_pkg/data.txt": "data"})
    first = kitloader.package(root)[0]
    with tarfile.open(first) as tar:
        limit = sum(m.size for m in tar.getmembers() if m.isreg())
    shutil.rmtree(os.path.dirname(first))
    monkeypatch.setattr(archive_util, "MAX_UNPACKED_BYTES", limit)
    monkeypatch.setattr(time, "time", lambda: 1000.5)
    entry = os.path.join(root, "sim_pkg", "data.txt")
    real_mkdtemp = tempfile.mkdtemp

    def mkdtemp(*args, **kwargs):  # after the check, before the write
        change(entry)
        return real_mkdtemp(*args, **kwargs)

    monkeypatch.setattr(tempfile, "mkdtemp", mkdtemp)
    with pytest.raises(Exception) as packed:
        kitloader.package(root)
    assert type(packed.value) is Exception
    assert str(packed.value) == "Invalid plugin structure, could not package, errors: " + text.format(
        limit=limit, entry=entry)
    assert os.listdir(temp_root) == []  # neither the temporary archive nor its folder is left
