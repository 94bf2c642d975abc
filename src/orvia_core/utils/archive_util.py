"""Unpacking tar archives without letting a member write outside the destination."""
import os
import posixpath
import tarfile


class UnsafeArchiveError(Exception):
    """An archive member that would land outside the destination, or is not a plain file, directory or link."""


def _inside(path: str) -> bool:
    """True when a relative, already normalised POSIX path stays below its base."""
    return path != ".." and not path.startswith("../") and not posixpath.isabs(path)


def _check_member(member: tarfile.TarInfo) -> None:
    name = member.name
    if posixpath.isabs(name) or os.path.isabs(name) or (len(name) > 1 and name[1] == ":"):
        raise UnsafeArchiveError(f"archive member {name!r} has an absolute name")
    if ".." in name.replace("\\", "/").split("/"):
        raise UnsafeArchiveError(f"archive member {name!r} has a '..' component")
    if not (member.isfile() or member.isdir() or member.issym() or member.islnk()):
        raise UnsafeArchiveError(f"archive member {name!r} is a device, FIFO or other special file")
    if member.issym():
        target = member.linkname
        if posixpath.isabs(target):
            raise UnsafeArchiveError(f"link {name!r} points outside the destination ({target!r})")
        resolved = posixpath.normpath(posixpath.join(posixpath.dirname(name), target))
        if not _inside(resolved):
            raise UnsafeArchiveError(f"link {name!r} points outside the destination ({target!r})")
    elif member.islnk():
        target = member.linkname
        if posixpath.isabs(target) or not _inside(posixpath.normpath(target)):
            raise UnsafeArchiveError(f"link {name!r} points outside the destination ({target!r})")


def extract_tar_gz_safely(tar_gz_path, directory) -> None:
    """Unpacks the tar archive at `tar_gz_path` (gzip or other compression) into `directory`.

    Every member is checked before anything is written: absolute names, '..' components, links
    that resolve outside the destination, devices and FIFOs are refused with UnsafeArchiveError.
    The extraction itself then runs under the standard library's 'data' filter, which checks each
    path against the real (link-resolved) destination again as it writes."""
    os.makedirs(directory, exist_ok=True)
    with tarfile.open(tar_gz_path, "r:*") as tar:
        members = tar.getmembers()
        for member in members:
            _check_member(member)
        tar.extractall(directory, members=members, filter="data")
