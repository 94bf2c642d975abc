"""What a write reaches and keeps: what opening the file for writing would. A temporary, given the file's owner, bits,
extended attributes and access list, renamed into place only where that keeps all of it; a device, a FIFO, a second
link, an owner or a name the rename could not keep are written in place."""
import errno
import os
import stat
import subprocess
import sys
import threading

import pytest

from orch_members import agent
from orch_writes import WRITES, is_whole, run
from orvia_core.singletons.telemetry_historian import telemetry_historian

HERE = os.path.dirname(__file__)
NOBODY = 65534
as_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root: another user's files, a device of the test's own")


@pytest.fixture(autouse=True)
def no_telemetry_left():
    yield
    telemetry_historian.records.clear()


def hidden(folder):
    return [name for name in os.listdir(folder) if name.startswith(".")]


class FifoReader:
    """Reads everything written to the FIFO at `path` on a thread of its own. It holds a writer end itself until
    `close`, so its reader is there before the write opens the FIFO and sees the end only after it."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.keep = os.open(path, os.O_WRONLY)
        os.set_blocking(self.fd, True)
        self.data = b""
        self.thread = threading.Thread(target=self._read)
        self.thread.start()

    def _read(self):
        while chunk := os.read(self.fd, 65536):
            self.data += chunk

    def close(self):
        os.close(self.keep)
        self.thread.join()
        os.close(self.fd)
        return self.data


# What stands at the write's path: set up by `make(out, elsewhere)`, which returns the file written (a link's
# target) and what writing it must keep.
def regular(out, elsewhere):
    out.write_bytes(b"earlier")
    return out, "renamed"


def second_link(out, elsewhere):
    out.write_bytes(b"earlier")
    os.link(out, elsewhere / "other")
    return out, "in place"


def extended_attribute(out, elsewhere):
    out.write_bytes(b"earlier")
    try:
        os.setxattr(out, "user.note", b"kept")
    except OSError as e:
        pytest.skip(f"no extended attributes here: {e}")
    return out, "renamed"


def access_list(out, elsewhere):
    out.write_bytes(b"earlier")  # the test gives it its list
    return out, "renamed"


def fifo(out, elsewhere):
    os.mkfifo(out)
    return out, "fifo"


def link_to_fifo(out, elsewhere):
    os.mkfifo(elsewhere / "fifo")
    os.symlink(elsewhere / "fifo", out)
    return elsewhere / "fifo", "fifo"


def device(out, elsewhere):
    if os.geteuid() != 0:
        pytest.skip("making a device needs root")
    # The test's own node of the null device: what is written there goes nowhere.
    try:
        os.mknod(out, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError as e:
        pytest.skip(f"no devices may be made here: {e}")
    return out, "device"


def link_to_device(out, elsewhere):
    device(elsewhere / "null", elsewhere)
    os.symlink(elsewhere / "null", out)
    return elsewhere / "null", "device"


TARGETS = [regular, second_link, extended_attribute, access_list, fifo, link_to_fifo, device, link_to_device]


@pytest.mark.parametrize("make", TARGETS, ids=[t.__name__ for t in TARGETS])
@pytest.mark.parametrize("write_name", list(WRITES))
async def test_a_write_keeps_what_opening_the_file_for_writing_keeps(orch, tmp_path, give_access_list, write_name,
                                                                     make):
    write, output, _ = WRITES[write_name]
    orch.add_agent(agent("a"))
    out_dir, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out_dir.mkdir()
    elsewhere.mkdir()
    written, keeps = make(out_dir / output, elsewhere)
    acl = give_access_list(written) if make is access_list else None
    before = os.stat(written)
    reader = FifoReader(written) if keeps == "fifo" else None
    try:
        await run(write(orch, out_dir))
    finally:
        data = reader.close() if reader else None

    after = os.stat(written)
    if keeps == "fifo":
        assert stat.S_ISFIFO(after.st_mode) and is_whole(write_name, data)
    elif keeps == "device":
        assert stat.S_ISCHR(after.st_mode) and after.st_rdev == before.st_rdev
    else:
        assert is_whole(write_name, written.read_bytes())
        # A reader of the old file keeps it whole where a rename was possible; in place, every name of the file
        # sees the new content and the file keeps all it carries.
        assert (after.st_ino != before.st_ino) == (keeps == "renamed")
    if make is second_link:
        assert (elsewhere / "other").read_bytes() == written.read_bytes()
    if make is extended_attribute:
        assert os.getxattr(written, "user.note") == b"kept"
    if make is access_list:
        assert os.getxattr(written, "system.posix_acl_access") == acl
        assert stat.S_IMODE(after.st_mode) == 0o640
    assert os.path.islink(out_dir / output) == (make in (link_to_fifo, link_to_device))
    assert hidden(out_dir) == hidden(elsewhere) == []


def test_a_link_made_while_the_file_is_written_gets_what_is_written(orch, tmp_path, monkeypatch):
    # Checked when the rename would be made, not only when the write began.
    orch.add_agent(agent("a"))
    target, other = tmp_path / "x.json", tmp_path / "other"
    target.write_bytes(b"earlier")
    flush = os.fsync

    def link_first(fd):
        if not other.exists():
            os.link(target, other)
        return flush(fd)

    monkeypatch.setattr(os, "fsync", link_first)
    orch.export(str(target))

    assert os.path.samefile(target, other) and is_whole("document", other.read_bytes())
    assert hidden(tmp_path) == []


# Writes whose file name follows a name the caller gives: the name's suffix, and the write for member `name`.
NAMED = {
    "document": (".json", lambda o, d, name: o.export(str(d / f"{name}.json"))),
    "controller package": (".tar.gz", lambda o, d, name: o.export_as_controller(str(d))),
}


@pytest.mark.parametrize("exists", [False, True], ids=["new", "existing"])
@pytest.mark.parametrize("write_name", list(NAMED))
def test_a_name_that_leaves_no_room_for_a_temporary_is_written_in_place(orch, tmp_path, write_name, exists):
    suffix, write = NAMED[write_name]
    name = "d" * (os.pathconf(tmp_path, "PC_NAME_MAX") - len(suffix))
    output = tmp_path / f"{name}{suffix}"
    orch.add_agent(agent(name))
    if exists:
        output.write_bytes(b"earlier")

    write(orch, tmp_path, name)

    assert is_whole(write_name, output.read_bytes(), name)
    assert os.listdir(tmp_path) == [output.name]


@as_root
@pytest.mark.parametrize("write_name", list(WRITES))
async def test_root_writing_over_a_users_file_keeps_its_owner(orch, tmp_path, write_name):
    write, output, _ = WRITES[write_name]
    orch.add_agent(agent("a"))
    target = tmp_path / output
    target.write_bytes(b"earlier")
    os.chown(target, NOBODY, NOBODY)
    os.chmod(target, 0o640)

    await run(write(orch, tmp_path))

    st = os.stat(target)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (NOBODY, NOBODY, 0o640)
    assert is_whole(write_name, target.read_bytes())


# --- as another user ---

def own_read_only_file(d):
    (d / "x.json").write_bytes(b"earlier")
    os.chmod(d / "x.json", 0o444)
    os.chown(d / "x.json", NOBODY, NOBODY)
    os.chown(d, NOBODY, NOBODY)
    return d / "x.json", d / "x.json"


def others_writable_file_in_a_sticky_folder(d):
    (d / "x.json").write_bytes(b"earlier")
    os.chmod(d / "x.json", 0o666)
    os.chmod(d, 0o1777)
    return d / "x.json", d / "x.json"


def link_to_a_writable_file_in_a_folder_it_cannot_write(d):
    (d / "theirs").mkdir()
    (d / "theirs" / "x.json").write_bytes(b"earlier")
    os.chmod(d / "theirs" / "x.json", 0o666)
    (d / "mine").mkdir()
    os.chown(d / "mine", NOBODY, NOBODY)
    os.symlink(d / "theirs" / "x.json", d / "mine" / "x.json")
    return d / "mine" / "x.json", d / "theirs" / "x.json"


def own_file_of_a_group_it_is_not_in(d):
    (d / "x.json").write_bytes(b"earlier")
    os.chmod(d / "x.json", 0o664)
    os.chown(d / "x.json", NOBODY, 0)
    os.chown(d, NOBODY, NOBODY)
    return d / "x.json", d / "x.json"


@as_root
@pytest.mark.parametrize("make,outcome", [
    # Opening it for writing fails, so the export fails and the file stays.
    (own_read_only_file, ("failed", ("PermissionError", errno.EACCES))),
    # Opening it succeeds where a rename could not (or could not give the file back its owner or group).
    (others_writable_file_in_a_sticky_folder, ("done", None)),
    (link_to_a_writable_file_in_a_folder_it_cannot_write, ("done", None)),
    (own_file_of_a_group_it_is_not_in, ("done", None)),
], ids=["own read-only file", "another's file in a sticky folder", "link into a folder it cannot write",
        "own file of another group"])
def test_another_user_writes_what_opening_the_file_would_let_them(orch, shared_dir, as_nobody, make, outcome):
    orch.add_agent(agent("a"))
    path, written = make(shared_dir)
    before = os.stat(written)
    orch.export(str(shared_dir / "warm-up.json"))  # everything the write uses loaded while root may read it

    assert as_nobody(lambda: orch.export(str(path))) == outcome

    after = os.stat(written)
    assert (after.st_ino, after.st_uid, after.st_gid, after.st_mode) == (
        before.st_ino, before.st_uid, before.st_gid, before.st_mode)
    assert (written.read_bytes() == b"earlier") == (outcome[0] == "failed")
    assert hidden(path.parent) == hidden(written.parent) == []


# --- born private, failing once ---

CREATIONS = r"""
import os, sys
from orvia_core.orchestration import orchestration as orch_mod
target = sys.argv[1]
os.umask(0o022)
orch_mod.Orchestration().export(target)
"""


@pytest.mark.parametrize("owner", ["own", "another user's"])
def test_a_temporary_is_born_with_no_bit_its_file_lacks(tmp_path, build_preload, owner):
    if owner != "own" and os.geteuid() != 0:
        pytest.skip("another user's file needs root")
    preload = build_preload(os.path.join(HERE, "creation_shim.c"))
    target, log = tmp_path / "x.json", tmp_path / "born.log"
    target.write_bytes(b"earlier")
    os.chmod(target, 0o600)
    if owner != "own":
        os.chown(target, NOBODY, NOBODY)
    env = dict(os.environ, LD_PRELOAD=preload, CREATION_LOG=str(log))
    subprocess.run([sys.executable, "-c", CREATIONS, str(target)], env=env, check=True)

    born = [line.split(" ", 3) for line in log.read_text().splitlines()]
    temporaries = [int(mode, 8) for mode, _, _, path in born if os.path.dirname(path) == str(tmp_path)]
    assert temporaries and all(mode & ~0o600 == 0 for mode in temporaries)
    st = os.stat(target)
    assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == (NOBODY if owner != "own" else os.geteuid())


FULL_DISK = r"""
import asyncio, os, resource, signal, sys
sys.path.insert(0, sys.argv[3])
from orch_members import agent
from orvia_core.orchestration import orchestration as orch_mod
out, write = sys.argv[1], sys.argv[2]
o = orch_mod.Orchestration()
for i in range(8):  # a document of 4-8 KiB: held in the text buffer until flushed
    o.add_agent(agent(f"agent-{i}"))
if write == "document over a second link":
    with open(os.path.join(out, "x.json"), "w") as f:
        f.write("earlier")
    os.link(os.path.join(out, "x.json"), os.path.join(out, "..", "other"))
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
try:
    if write.startswith("document"):
        o.export(os.path.join(out, "x.json"))
    elif write == "bundle manifest":
        asyncio.run(o.export_local(out))
    else:
        o.export_as_controller(out)
except OSError as e:
    print("raised", e.errno)
"""


@pytest.mark.parametrize("write", ["document", "document over a second link", "bundle manifest",
                                   "controller package"])
def test_a_full_disk_fails_the_write_once_and_quietly(tmp_path, write):
    out, scratch = tmp_path / "out", tmp_path / "tmp"
    out.mkdir()
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch))
    done = subprocess.run([sys.executable, "-c", FULL_DISK, str(out), write, HERE], env=env,
                          capture_output=True, text=True)

    assert done.returncode == 0, done.stderr
    assert done.stdout == f"raised {errno.EFBIG}\n"
    assert "Exception ignored" not in done.stderr and "Traceback" not in done.stderr, done.stderr
    assert hidden(out) == [] and os.listdir(scratch) == []
