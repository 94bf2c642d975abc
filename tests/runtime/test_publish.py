"""Published files: one naming scheme for temporaries, read the same by every writer and every recovery; a killed
write leaves the file as it was and what it made to the next write; the host layer writes files as the modules do."""
import errno
import json
import os
import stat
import subprocess
import sys

import pytest

from orvia_core._runtime import replace_file
from orvia_core._testing import _rtprobe as rt
from orvia_core.orchestration import orchestration as orch_mod
from orvia_core.singletons.telemetry_historian import telemetry_historian
from orvia_core.utils import legacy_import_rewrite

HEX = "0123456789ab"
NOBODY = 65534


@pytest.mark.parametrize("path,target", [
    (f".x.parquet.{HEX}.tmp", "x.parquet"),
    (f"/out/.x.parquet.parts.{HEX}.tmp", "/out/x.parquet.parts"),
    (f"/out/..x.{HEX}.tmp", "/out/.x"),
    # Being made: it takes its name only once locked, so no recovery may take it.
    (f".x.parquet.{HEX}.tmp.new", ""),
    # Another's: visible, too short or long a random part, not lower-case hexadecimal, no name.
    (f"x.parquet.{HEX}.tmp", ""),
    (f".x.parquet.{HEX[:-1]}.tmp", ""),
    (f".x.parquet.f{HEX}.tmp", ""),
    (f".x.parquet.{HEX.upper()}.tmp", ""),
    (f"..{HEX}.tmp", ""),
    (".x.parquet.tmp", ""),
])
def test_the_name_recovery_reads(path, target):
    assert rt.temporary_target(path) == target


@pytest.fixture
def fsynced(monkeypatch):
    """The paths of the files flushed to disk through os.fsync."""
    seen, real = [], os.fsync

    def fsync(fd):
        seen.append(os.readlink(f"/proc/self/fd/{fd}"))
        return real(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    return seen


def export_document(folder):
    path = folder / "o.json"
    try:
        orch_mod.Orchestration().export(str(path))
    finally:
        telemetry_historian.records.clear()
    return path


def rewrite_imports(folder):
    path = folder / "main.py"
    path.write_text("import brisklet\n")
    assert legacy_import_rewrite.rewrite_legacy_brisklet_imports_in_tree(str(folder)) == 1
    return path


@pytest.mark.parametrize("write", [export_document, rewrite_imports])
def test_a_writer_flushes_a_temporary_that_recovery_knows(tmp_path, fsynced, write):
    # The compiled modules' writers and the host layer's one follow the same scheme.
    final = write(tmp_path)
    [flushed] = fsynced
    assert os.path.dirname(flushed) == str(tmp_path) and os.path.basename(flushed).startswith(".")
    assert rt.temporary_target(flushed) == str(final)
    assert os.listdir(tmp_path) == [final.name]


# --- killed writers ---

# Writes an orchestration's document to `target` in a child process and stops when the write calls os.<hook>
# (opening the written file's object, or flushing the whole file to disk): it prints "paused" and waits for its stdin
# to close, so the test kills it at that very point.
PAUSED_WRITE = r"""
import os, sys
from orvia_core.orchestration import orchestration as orch_mod

target, hook = sys.argv[1:3]
real = getattr(os, hook)


def paused(*args, **kwargs):
    print("paused", flush=True)
    sys.stdin.read()
    return real(*args, **kwargs)


setattr(os, hook, paused)
orch_mod.Orchestration().export(target)
"""


class PausedWrite:
    """A child process paused in its write of `target` at os.<hook>, holding what it has made."""

    def __init__(self, target, hook):
        self.process = subprocess.Popen([sys.executable, "-c", PAUSED_WRITE, str(target), hook],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline() == "paused\n"

    def kill(self):
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


def hidden(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("."))


def plain(path, give_access_list):
    return {}


def with_attribute(path, give_access_list):
    try:
        os.setxattr(path, "user.note", b"kept")
    except OSError as e:
        pytest.skip(f"no extended attributes here: {e}")
    return {"user.note": b"kept"}


def with_access_list(path, give_access_list):
    return {"system.posix_acl_access": give_access_list(path)}


def attributes(path):
    return {name: os.getxattr(path, name) for name in os.listxattr(path)}


@pytest.mark.parametrize("hook", ["fdopen", "fsync"], ids=["opening", "flushing"])
@pytest.mark.parametrize("carrying", [plain, with_attribute, with_access_list], ids=lambda f: f.__name__)
def test_a_write_killed_midway_leaves_the_file_as_it_was(tmp_path, give_access_list, carrying, hook):
    # A file that carries extended attributes or an access list is written through a temporary like any other.
    target = tmp_path / "o.json"
    target.write_bytes(b"earlier")
    kept = carrying(target, give_access_list)
    before = os.stat(target)

    PausedWrite(target, hook).kill()

    after = os.stat(target)
    assert target.read_bytes() == b"earlier" and after.st_ino == before.st_ino
    assert attributes(target) == kept
    # The next write puts the document in place, with what the file carried.
    export_document(tmp_path)
    assert json.loads(target.read_text())["agents"] == [] and attributes(target) == kept
    assert stat.S_IMODE(os.stat(target).st_mode) == stat.S_IMODE(before.st_mode)
    assert hidden(tmp_path) == []


def test_the_next_write_removes_what_dead_writers_left_never_a_live_ones(tmp_path):
    target = tmp_path / "o.json"
    target.write_bytes(b"earlier")
    live = PausedWrite(target, "fsync")
    try:
        [held] = hidden(tmp_path)
        # A write killed with its whole content in its temporary: the live writer's is left alone meanwhile.
        PausedWrite(target, "fsync").kill()
        [dead] = set(hidden(tmp_path)) - {held}
        assert rt.temporary_target(dead) == "o.json" and os.path.getsize(tmp_path / dead) > 0
        # Not the target's: another file's temporary, a visible name. Being made: unlocked for a moment only, so
        # left alone while young and removed once old.
        others = [f".p.json.{HEX}.tmp", f"o.json.{HEX}.tmp", f".o.json.{HEX}.tmp.new"]
        old = f".o.json.{HEX[::-1]}.tmp.new"
        for name in others + [old]:
            (tmp_path / name).write_bytes(b"")
        os.utime(tmp_path / old, (0, 0))

        export_document(tmp_path)

        assert json.loads(target.read_text())["agents"] == []
        assert hidden(tmp_path) == sorted([held] + [name for name in others if name.startswith(".")])
    finally:
        live.kill()
    # Its writer killed now, the live one's goes with the next write.
    export_document(tmp_path)
    assert held not in os.listdir(tmp_path)


# --- the host layer's replace_file: the publisher's write ---

def test_replace_file_writes_through_a_link_and_keeps_what_the_file_carries(tmp_path, give_access_list):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    real, link = elsewhere / "main.py", tmp_path / "main.py"
    real.write_bytes(b"earlier")
    kept = {**with_attribute(real, give_access_list), **with_access_list(real, give_access_list)}
    os.symlink(real, link)

    replace_file(str(link), b"new")

    assert os.readlink(link) == str(real) and real.read_bytes() == b"new"
    assert attributes(real) == kept and stat.S_IMODE(os.stat(real).st_mode) == 0o640
    assert hidden(tmp_path) == hidden(elsewhere) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="another user's file needs root")
@pytest.mark.parametrize("write", ["document", "replace_file"])
def test_a_group_its_list_denies_stays_unable_to_read_the_file(shared_dir, as_nobody, give_access_list, write):
    target = shared_dir / "o.json"
    target.write_bytes(b"earlier")
    os.chown(target, 0, NOBODY)  # nobody's group owns it, and its list gives that group nothing
    give_access_list(target)
    assert as_nobody(target.read_bytes) == ("failed", ("PermissionError", errno.EACCES))

    if write == "document":
        export_document(shared_dir)
    else:
        replace_file(str(target), b"new")

    assert target.read_bytes() != b"earlier"
    assert as_nobody(target.read_bytes) == ("failed", ("PermissionError", errno.EACCES))


def test_replace_file_gives_only_its_name_of_a_linked_file_the_new_content(tmp_path):
    (tmp_path / "main.py").write_bytes(b"earlier")
    os.link(tmp_path / "main.py", tmp_path / "other.py")

    replace_file(str(tmp_path / "main.py"), b"new")

    assert (tmp_path / "main.py").read_bytes() == b"new" and (tmp_path / "other.py").read_bytes() == b"earlier"
