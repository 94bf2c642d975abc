"""Safe unpacking of plugin archives."""
import os
import tarfile

import pytest

from kit_archives import special, tar_bytes
from orvia_core.utils import archive_util
from orvia_core.utils.archive_util import UnsafeArchiveError, extract_tar_gz_safely


@pytest.fixture(params=["filters", "checked"], autouse=True)
def extraction(request, monkeypatch):
    """Every test runs with the standard library's filters and with the member-by-member fallback."""
    if request.param == "checked":
        monkeypatch.setattr(archive_util, "_HAS_FILTERS", False)
    return request.param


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
    ("../evil.txt", b"x", "'..' component"),
    ("plugin/../../evil.txt", b"x", "'..' component"),
    ("plugin/link", special(tarfile.SYMTYPE, "/etc"), "points outside"),
    ("plugin/link", special(tarfile.SYMTYPE, "../../evil"), "points outside"),
    ("top", special(tarfile.SYMTYPE, ".."), "points outside"),
    ("plugin/hard", special(tarfile.LNKTYPE, "../evil.txt"), "points outside"),
    ("plugin/hard", special(tarfile.LNKTYPE, "/etc/passwd"), "points outside"),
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
    with pytest.raises((UnsafeArchiveError, tarfile.FilterError)):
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


def test_not_an_archive(tmp_path):
    path = tmp_path / "page.tar.gz"
    path.write_text("<html>error</html>")
    with pytest.raises(tarfile.ReadError):
        extract_tar_gz_safely(str(path), str(tmp_path / "dest"))
