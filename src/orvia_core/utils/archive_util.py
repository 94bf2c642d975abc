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


# The standard library's extraction filters (3.11.4 and later, and security updates of older 3.11s).
_HAS_FILTERS = hasattr(tarfile, "data_filter")


def _extract_checked(tar: tarfile.TarFile, members, directory: str) -> None:
    """Member-by-member extraction for an interpreter without extraction filters: each member's
    path, and a link's target, is resolved through the links already written and must stay
    inside the destination; permission bits lose set-id and write bits for group and others."""
    base = os.path.realpath(directory)

    def inside(path):
        return os.path.commonpath([base, path]) == base

    for member in members:
        target = os.path.realpath(os.path.join(base, member.name))
        if not inside(target):
            raise UnsafeArchiveError(f"archive member {member.name!r} would be written outside the destination")
        if member.issym():
            linked = os.path.realpath(os.path.join(os.path.dirname(target), member.linkname))
        elif member.islnk():
            linked = os.path.realpath(os.path.join(base, member.linkname))
        else:
            linked = target
        if not inside(linked):
            raise UnsafeArchiveError(f"link {member.name!r} points outside the destination ({member.linkname!r})")
        if member.isfile() or member.isdir():
            member.mode &= 0o755
        # ownership is the extracting user's, never the archive's
        member.uid, member.gid, member.uname, member.gname = os.getuid(), os.getgid(), "", ""
        tar.extract(member, base, set_attrs=not member.issym())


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
        if _HAS_FILTERS:
            tar.extractall(directory, members=members, filter="data")
        else:
            _extract_checked(tar, members, directory)
