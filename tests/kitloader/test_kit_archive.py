"""Safe unpacking of plugin archives."""
import bz2
import gzip
import io
import lzma
import os
import random
import re
import tarfile
import zlib

import pytest

from kit_archives import chained_headers, long_link_chain, snapshot, special, tar_bytes
from orvia_core.utils import archive_util
from orvia_core.utils.archive_util import ArchiveLimitError, UnsafeArchiveError, extract_tar_gz_safely


def _listing(root):
    found = []
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def test_unpacks_files_folders_and_inner_links(tmp_path):
    archive = tmp_path / "p.tar.gz"
    archive.write_bytes(tar_bytes({
        "plugin": None,
        "plugin/pyproject.toml": b"[project]\n",
        "plugin/pkg/main.py": b"X = 1\n",
        "plugin/alias.py": special(tarfile.SYMTYPE, "pkg/main.py"),
        "plugin/here": special(tarfile.SYMTYPE, "."),
        "plugin/hard.py": special(tarfile.LNKTYPE, "plugin/pkg/main.py"),
    }))
    dest = tmp_path / "dest"
    dest.mkdir()
    extract_tar_gz_safely(str(archive), str(dest))
    assert (dest / "plugin" / "pyproject.toml").read_bytes() == b"[project]\n"
    assert os.readlink(dest / "plugin" / "alias.py") == "pkg/main.py"
    assert (dest / "plugin" / "hard.py").read_bytes() == b"X = 1\n"


@pytest.mark.parametrize("mode", ["w", "w:bz2"])
def test_unpacks_other_tar_compressions(tmp_path, mode):
    archive = tmp_path / "p.tar"
    archive.write_bytes(tar_bytes({"a/b.txt": b"b"}, mode=mode))
    extract_tar_gz_safely(str(archive), str(tmp_path / "dest"))
    assert (tmp_path / "dest" / "a" / "b.txt").read_bytes() == b"b"


@pytest.mark.parametrize("name, member, why", [
    ("/tmp/evil.txt", b"x", "absolute name"),
    ("C:evil.txt", b"x", "absolute name"),
    ("z:/evil.txt", b"x", "absolute name"),
    ("../evil.txt", b"x", "'..' component"),
    ("plugin/../../evil.txt", b"x", "'..' component"),
    ("plugin/link", special(tarfile.SYMTYPE, "/etc"), "points outside"),
    ("plugin/link", special(tarfile.SYMTYPE, "../../evil"), "points outside"),
    ("top", special(tarfile.SYMTYPE, ".."), "points outside"),
    ("plugin/hard", special(tarfile.LNKTYPE, "../evil.txt"), "points outside"),
    ("plugin/hard", special(tarfile.LNKTYPE, "/etc/passwd"), "points outside"),
    ("plugin/hard", special(tarfile.LNKTYPE, "plugin\\..\\..\\evil.txt"), "link 'plugin/hard' points outside"),
    ("plugin/hard", special(tarfile.LNKTYPE, "C:evil.txt"), "link 'plugin/hard' points outside"),
    ("plugin/dev", special(tarfile.CHRTYPE), "device, FIFO"),
    ("plugin/disk", special(tarfile.BLKTYPE), "device, FIFO"),
    ("plugin/pipe", special(tarfile.FIFOTYPE), "device, FIFO"),
])
def test_refuses_unsafe_members_and_writes_nothing(tmp_path, name, member, why):
    archive = tmp_path / "p.tar.gz"
    # a harmless member first: the refusal comes before anything is written
    archive.write_bytes(tar_bytes({"plugin/pyproject.toml": b"[project]\n", name: member}))
    dest = tmp_path / "box" / "dest"
    dest.mkdir(parents=True)
    with pytest.raises(UnsafeArchiveError, match=why):
        extract_tar_gz_safely(str(archive), str(dest))
    assert _listing(tmp_path / "box") == ["dest"]
    assert sorted(os.listdir(tmp_path)) == ["box", "p.tar.gz"]


# only an ASCII letter before the ":" makes a drive form
@pytest.mark.parametrize("name", ["1:2.txt", "_:x.txt", "\u00e9:x.txt"])
def test_names_with_a_colon_that_is_no_drive_unpack(tmp_path, name):
    archive = tmp_path / "p.tar.gz"
    archive.write_bytes(tar_bytes({name: b"x"}))
    extract_tar_gz_safely(str(archive), str(tmp_path / "dest"))
    assert (tmp_path / "dest" / name).read_bytes() == b"x"


def test_link_then_write_through_it_is_refused(tmp_path):
    # a link to an outside folder followed by a member written below the link's name
    outside = tmp_path / "outside"
    outside.mkdir()
    archive = tmp_path / "p.tar.gz"
    archive.write_bytes(tar_bytes({"escape": special(tarfile.SYMTYPE, str(outside)), "escape/owned.txt": b"x"}))
    with pytest.raises(UnsafeArchiveError):
        extract_tar_gz_safely(str(archive), str(tmp_path / "dest"))
    assert os.listdir(outside) == []


def test_link_chain_that_only_escapes_once_written_is_refused(tmp_path):
    # each link looks harmless by its name, but "p/q/x" points at the top, so "p/q/x/l" lands at
    # the top and its "../../.." leads outside; a member written below it would escape
    archive = tmp_path / "p.tar.gz"
    archive.write_bytes(tar_bytes({
        "p/q/x": special(tarfile.SYMTYPE, "../.."),
        "p/q/x/l": special(tarfile.SYMTYPE, "../../.."),
        "p/q/x/l/escaped.txt": b"x",
    }))
    dest = tmp_path / "box" / "dest"
    dest.mkdir(parents=True)
    with pytest.raises(UnsafeArchiveError):
        extract_tar_gz_safely(str(archive), str(dest))
    assert not any((folder / "escaped.txt").exists() for folder in (tmp_path.parent, tmp_path, tmp_path / "box"))
    assert sorted(os.listdir(tmp_path)) == ["box", "p.tar.gz"]


def test_modes_lose_set_id_bits(tmp_path):
    info = tarfile.TarInfo("tool")
    info.size, info.mode = 1, 0o6777
    archive = tmp_path / "p.tar.gz"
    import io
    with tarfile.open(archive, "w:gz") as tar:
        tar.addfile(info, io.BytesIO(b"x"))
    extract_tar_gz_safely(str(archive), str(tmp_path / "dest"))
    assert os.stat(tmp_path / "dest" / "tool").st_mode & 0o7000 == 0


def _damaged(raw, at):
    """`raw` with 64 bytes from `at` (a fraction of its length) flipped."""
    raw = bytearray(raw)
    start = int(len(raw) * at)
    for i in range(start, start + 64):
        raw[i] ^= 0x55
    return bytes(raw)


_NOISE = random.Random(7).randbytes(300_000)  # does not compress: damage lands in the member's data
_PLAIN_TAR = tar_bytes({"a/one.bin": _NOISE, "a/two.txt": b"x"}, mode="w")

# Files the tar reader or a decompressor cannot read, and where each fails: opening, reading the
# headers, or reading a member's data while it is written.
UNREADABLE = {
    "an error page": b"<html>error</html>",
    "an empty file": b"",
    "a gzip archive cut short": tar_bytes({"a/one.bin": _NOISE, "a/two.txt": b"x"})[:150_000],
    "a tar cut short": _PLAIN_TAR[:150_000],
    "damaged xz data": _damaged(tar_bytes({"a/one.bin": _NOISE}, mode="w:xz"), 0.5),
    "damaged bz2 data in a later block": _damaged(bz2.compress(_PLAIN_TAR, 1), 0.5),
}


@pytest.mark.parametrize("raw", list(UNREADABLE.values()), ids=list(UNREADABLE))
def test_unreadable_archives_are_refused_with_one_error_type(tmp_path, raw):
    path = tmp_path / "p.tar.gz"
    path.write_bytes(raw)
    with pytest.raises(UnsafeArchiveError, match="^archive cannot be read: "):
        extract_tar_gz_safely(str(path), str(tmp_path / "dest"))
    assert os.listdir(tmp_path / "dest") == []


def test_a_file_system_error_stays_what_it_is(tmp_path):
    (tmp_path / "p.tar.gz").mkdir()
    with pytest.raises(IsADirectoryError):
        extract_tar_gz_safely(str(tmp_path / "p.tar.gz"), str(tmp_path / "dest"))


@pytest.fixture
def box(tmp_path):
    """A destination folder with a canary file beside it, and a check that nothing outside the
    destination was created, changed or removed (the canary's folder and the two above it)."""
    (tmp_path / "box" / "dest").mkdir(parents=True)
    (tmp_path / "box" / "canary.txt").write_bytes(b"canary")
    (tmp_path / "archives").mkdir()
    before = snapshot(tmp_path)
    parents = [tmp_path.parent, tmp_path.parent.parent]

    def listing(folder):
        # the folder above the session's own holds every pytest session's base folder, which
        # other sessions make and prune at any time: those are not the archive's doing
        return sorted(n for n in os.listdir(folder) if not re.fullmatch(r"pytest-\d+", n)
                      or folder / n == tmp_path.parent)

    listed = [listing(p) for p in parents]

    def unchanged_outside():
        after = snapshot(tmp_path)
        inside = (os.path.join("box", "dest") + os.sep, "archives" + os.sep)
        assert {k: v for k, v in after.items() if not k.startswith(inside)} == before
        assert [listing(p) for p in parents] == listed
        assert not os.path.lexists("/outside.txt") or b"pwned" not in open("/outside.txt", "rb").read()

    yield tmp_path / "box" / "dest", unchanged_outside


def _write(tmp_path, data):
    archive = tmp_path / "archives" / "in.tar.gz"
    archive.write_bytes(data)
    return str(archive)


def _flipped(raw, at):
    """`raw` with one bit of the byte at `at` flipped."""
    raw = bytearray(raw)
    raw[at] ^= 0x01
    return bytes(raw)


def _read_by_tar_reader(raw):
    """The file data that the tar reader alone reads from `raw`, or None where it raises."""
    try:
        with tarfile.open(fileobj=io.BytesIO(raw)) as tar:
            return [tar.extractfile(member).read() for member in tar if member.isreg()]
    except (tarfile.TarError, EOFError, OSError, zlib.error, lzma.LZMAError):
        return None


def _silently_damaged(raw, start):
    """`raw` with one bit flipped: the first byte from `start` (a fraction of the length) where the
    tar reader still reads every member without an error, and reads other data."""
    good = _read_by_tar_reader(raw)
    for at in range(int(len(raw) * start), len(raw)):
        damaged = _flipped(raw, at)
        found = _read_by_tar_reader(damaged)
        if found is not None and found != good:
            return damaged
    raise AssertionError("no damage that the tar reader misses")


_TEXT = b"".join(b"value_%d = compute(observation, %d)\n" % (i, i * 7) for i in range(5000))

# Damage that only the compression's own check shows: the tar reader stops at the end-of-archive
# blocks, before the check is read.
DAMAGED = {
    "gzip, stored data": lambda: _silently_damaged(tar_bytes({"a/one.bin": _NOISE}), 0.5),
    "gzip, deflated data": lambda: _silently_damaged(tar_bytes({"a/text.py": _TEXT}), 0.5),
    "gzip, the trailer's CRC": lambda: _flipped(tar_bytes({"a/one.bin": _NOISE}), -8),
    "gzip, the trailer's length": lambda: _flipped(tar_bytes({"a/one.bin": _NOISE}), -1),
    "bzip2 data": lambda: _silently_damaged(tar_bytes({"a/one.bin": _NOISE[:100_000]}, mode="w:bz2"), 0.2),
}


@pytest.mark.parametrize("case", DAMAGED)
def test_damaged_data_is_refused_before_anything_is_written(tmp_path, box, case):
    dest, unchanged_outside = box
    raw = DAMAGED[case]()
    assert _read_by_tar_reader(raw) is not None
    with pytest.raises(UnsafeArchiveError, match="^archive cannot be read: "):
        extract_tar_gz_safely(_write(tmp_path, raw), str(dest))
    assert os.listdir(dest) == []
    unchanged_outside()


_PLAIN_TWO = tar_bytes({"a/one.bin": _NOISE, "b.txt": b"b"}, mode="w")


@pytest.mark.parametrize("replacement, why", [
    (lambda raw: _silently_damaged(raw, 0.5), "CRC check failed"),
    # the same members, and a stream that runs on past where the check saw it end
    (lambda raw: gzip.compress(_PLAIN_TWO + b"\0" * 20_000), "it changed while it was unpacked"),
], ids=["damaged", "longer"])
def test_an_archive_changed_after_the_check_leaves_nothing_written(tmp_path, box, monkeypatch, replacement, why):
    # the member list is read in one pass, the data written in another: the stream is checked in both
    dest, unchanged_outside = box
    (dest / "keep.txt").write_bytes(b"keep")
    raw = gzip.compress(_PLAIN_TWO)
    path = _write(tmp_path, raw)
    real_plan = archive_util._plan

    def plan(tar, directory):
        planned = real_plan(tar, directory)
        with open(path, "r+b") as f:  # the open archive's own file, changed in place
            f.write(replacement(raw))
        return planned

    monkeypatch.setattr(archive_util, "_plan", plan)
    with pytest.raises(UnsafeArchiveError, match=f"^archive cannot be read: {why}"):
        extract_tar_gz_safely(path, str(dest))
    assert os.listdir(dest) == ["keep.txt"]
    unchanged_outside()


HOSTILE = {
    # the long chain: members written below the linked steps and below "escape"
    "long chain": (lambda: long_link_chain(), "lies below the link"),
    # the same chain with every member at its real path: only link targets pass through links
    "long chain, targets only": (lambda: long_link_chain(escape_member=False, deep_below_links=False),
                                 "link 'escape' points outside"),
    "long chain, deep link at its real path": (lambda: long_link_chain(deep_below_links=False),
                                               "link 'escape' points outside"),
    # "up" names the top, so "p/q/x/.." is the top's parent, though it reads as "p/q" as text
    "link through a link": (lambda: tar_bytes({"p/q/x": special(tarfile.SYMTYPE, "../.."),
                                               "y": special(tarfile.SYMTYPE, "p/q/x/..")}),
                            "link 'y' points outside"),
    "link to a link that leaves": (lambda: tar_bytes({"a/b": special(tarfile.SYMTYPE, "../c"),
                                                      "c": special(tarfile.SYMTYPE, "d/../../canary.txt")}),
                                   "link 'a/b' points outside"),
    "links that loop": (lambda: tar_bytes({"a": special(tarfile.SYMTYPE, "b"), "b": special(tarfile.SYMTYPE, "a")}),
                        "link 'a' passes through more than 40 links"),
    # a member below a link of the archive is refused even where the link stays inside
    "member below an inner link": (lambda: tar_bytes({"plugin/x.txt": b"x", "in": special(tarfile.SYMTYPE, "plugin"),
                                                      "in/y.txt": b"y"}), "'in/y.txt' lies below the link 'in'"),
    "link named later than the member below it": (
        lambda: tar_bytes({"up/x.txt": b"x", "up": special(tarfile.SYMTYPE, "..")}), "lies below the link 'up'"),
    # a hard link to a symlink would carry the symlink's relative target into another folder
    "hard link to a symlink": (lambda: tar_bytes({"a/b/f": special(tarfile.SYMTYPE, "../../x"),
                                                  "h": special(tarfile.LNKTYPE, "a/b/f")}),
                               "not a file earlier in the archive"),
    "hard link to a file the archive does not hold": (
        lambda: tar_bytes({"h": special(tarfile.LNKTYPE, "x.txt")}), "not a file earlier in the archive"),
    "hard link before its file": (lambda: tar_bytes({"h": special(tarfile.LNKTYPE, "x.txt"), "x.txt": b"x"}),
                                  "not a file earlier in the archive"),
    # the tar reader follows each extended header to the next by recursion
    "3,000 chained pax headers": (lambda: chained_headers(3000), "extended headers chained too deeply"),
}


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_archives_write_nothing(tmp_path, box, case):
    dest, unchanged_outside = box
    make, why = HOSTILE[case]
    with pytest.raises(UnsafeArchiveError, match=why):
        extract_tar_gz_safely(_write(tmp_path, make()), str(dest))
    assert os.listdir(dest) == []  # refused from the member list, before anything was written
    unchanged_outside()


@pytest.mark.parametrize("existing, entries, why", [
    # a link already in the destination that leads out: neither written through nor linked through
    ({"old": ".."}, {"old/new.txt": b"x"}, "'old' in the destination is a link"),
    ({"old": ".."}, {"x": special(tarfile.SYMTYPE, "old/canary.txt")}, "link 'x' points outside"),
    ({"old": "/"}, {"x": special(tarfile.SYMTYPE, "old/etc")}, "link 'x' points outside"),
])
def test_links_already_in_the_destination(tmp_path, box, existing, entries, why):
    dest, unchanged_outside = box
    for name, target in existing.items():
        os.symlink(target, dest / name)
    with pytest.raises(UnsafeArchiveError, match=why):
        extract_tar_gz_safely(_write(tmp_path, tar_bytes(entries)), str(dest))
    assert sorted(os.listdir(dest)) == sorted(existing)
    unchanged_outside()


def test_links_already_in_the_destination_that_stay_inside(tmp_path, box):
    dest, unchanged_outside = box
    (dest / "real").mkdir()
    os.symlink("real", dest / "rel")
    os.symlink(str(dest / "real"), dest / "abs")
    # a file member over a link already there replaces the link, never writes through it
    os.symlink("../canary.txt", dest / "over.txt")
    extract_tar_gz_safely(_write(tmp_path, tar_bytes({
        "a": special(tarfile.SYMTYPE, "rel/x"),
        "b": special(tarfile.SYMTYPE, "abs/../real/x"),
        "over.txt": b"mine",
    })), str(dest))
    assert os.readlink(dest / "a") == "rel/x" and os.readlink(dest / "b") == "abs/../real/x"
    assert not os.path.islink(dest / "over.txt") and (dest / "over.txt").read_bytes() == b"mine"
    unchanged_outside()


@pytest.mark.parametrize("make, why", [
    (long_link_chain, "lies below the link"),
    # the local file's tar test reads the headers too
    (lambda: chained_headers(3000), "extended headers chained too deeply"),
    (DAMAGED["gzip, stored data"], "CRC check failed"),
])
async def test_load_from_file_refuses_hostile_archives(tmp_path, temp_root, installer, make, why):
    from orvia_core.utils import kitloader

    # the unpack folder is made in temp_root: the canary lies beside it
    (temp_root / "canary.txt").write_bytes(b"canary")
    archive = tmp_path / "in.tar.gz"
    archive.write_bytes(make())
    before = snapshot(tmp_path)
    with pytest.raises(UnsafeArchiveError, match=why):
        await kitloader.load_from_file(str(archive))
    assert snapshot(tmp_path) == before  # the unpack folder is removed again


@pytest.mark.parametrize("limit, value, entries", [
    ("MAX_MEMBERS", 3, {"a": None, "a/1": b"", "a/2": b"", "a/3": b""}),
    ("MAX_UNPACKED_BYTES", 1000, {"a/1": b"x" * 600, "a/2": b"y" * 401}),
])
def test_limits_refuse_before_writing(tmp_path, box, monkeypatch, limit, value, entries):
    dest, unchanged_outside = box
    monkeypatch.setattr(archive_util, limit, value)
    with pytest.raises(ArchiveLimitError, match=f"more than {value} .*over the limit"):
        extract_tar_gz_safely(_write(tmp_path, tar_bytes(entries)), str(dest))
    assert os.listdir(dest) == []
    unchanged_outside()
    # at the limit itself the archive unpacks
    monkeypatch.setattr(archive_util, limit, value + 1)  # 4 members, 1001 bytes
    extract_tar_gz_safely(_write(tmp_path, tar_bytes(entries)), str(dest))
    assert os.path.isfile(dest / "a" / "1")


def test_data_after_the_members_is_bounded(tmp_path, box, monkeypatch):
    # the stream is read to its end: what follows the end-of-archive blocks is bounded too
    dest, _ = box
    monkeypatch.setattr(archive_util, "MAX_TRAILING_BYTES", 64 * 1024)
    plain = tar_bytes({"a/1.txt": b"1"}, mode="w")
    with pytest.raises(ArchiveLimitError, match="more than 65536 bytes after its members"):
        extract_tar_gz_safely(_write(tmp_path, gzip.compress(plain + b"\0" * 128 * 1024)), str(dest))
    assert os.listdir(dest) == []
    extract_tar_gz_safely(_write(tmp_path, gzip.compress(plain + b"\0" * 32 * 1024)), str(dest))
    assert (dest / "a" / "1.txt").read_bytes() == b"1"


def test_a_small_archive_that_unpacks_large_is_refused(tmp_path, box, monkeypatch):
    dest, _ = box
    monkeypatch.setattr(archive_util, "MAX_UNPACKED_BYTES", 64 * 1024**2)
    data = tar_bytes({f"p/{i}": b"\0" * (8 * 1024**2) for i in range(9)})
    assert len(data) < 1024**2
    with pytest.raises(ArchiveLimitError, match="more than 67108864 bytes"):
        extract_tar_gz_safely(_write(tmp_path, data), str(dest))
    assert os.listdir(dest) == []


def test_bytes_written_are_counted_and_removed_on_refusal(tmp_path, box, monkeypatch):
    # a member that yields more data than its header declares still meets the limit as it is written
    dest, unchanged_outside = box
    (dest / "keep.txt").write_bytes(b"keep")
    (dest / "shared").mkdir()
    monkeypatch.setattr(archive_util, "MAX_UNPACKED_BYTES", 1000)
    real = tarfile.TarFile.extractfile

    def longer(self, member):
        import io
        data = real(self, member).read()
        return io.BytesIO(data * 100 if member.name.endswith("big") else data)

    monkeypatch.setattr(tarfile.TarFile, "extractfile", longer)
    with pytest.raises(ArchiveLimitError, match="more than 1000 bytes"):
        extract_tar_gz_safely(_write(tmp_path, tar_bytes({
            "plugin/a.txt": b"a", "shared/new.txt": b"n", "plugin/big": b"b" * 100})), str(dest))
    assert snapshot(dest) == {"keep.txt": ("file", b"keep", os.stat(dest / "keep.txt").st_mtime_ns),
                              "shared": ("dir", None, None)}
    unchanged_outside()


def test_failed_write_removes_what_was_written(tmp_path, box):
    dest, _ = box
    (dest / "shared").mkdir()
    with pytest.raises(UnsafeArchiveError, match="'plugin/a.txt' in the destination is a link or not a folder"):
        extract_tar_gz_safely(_write(tmp_path, tar_bytes({
            "plugin/a.txt": b"a", "shared/new.txt": b"n", "top.txt": b"t", "plugin/a.txt/c": b"c"})), str(dest))
    assert snapshot(dest) == {"shared": ("dir", None, None)}
