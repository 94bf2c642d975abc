"""Unpacking tar archives without letting a member write outside the destination."""
import contextlib
import errno
import lzma
import os
import re
import shutil
import tarfile
import zlib

# Limits on what one archive may unpack to; module constants so a deployment (or a test) can change them.
MAX_UNPACKED_BYTES = 16 * 1024**3  # bytes of file data, summed over the members
MAX_MEMBERS = 100_000
MAX_LINK_HOPS = 40  # links followed while resolving one link target, as the kernel allows
# bytes of the stream after the end-of-archive blocks (a tar pads its last record with zeros), read
# only so that the compression's own checks at the stream's end are read too
MAX_TRAILING_BYTES = 16 * 1024**2
_CHUNK = 1 << 20

_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_NEW_FILE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
_DRIVE = re.compile(r"[A-Za-z]:")  # a drive letter; "1:2.txt" is a plain name


class UnsafeArchiveError(Exception):
    """An archive that cannot be read (a file that is no tar archive, damaged data), or an archive member
    that would land outside the destination, or is not a plain file, directory or link."""


class ArchiveLimitError(UnsafeArchiveError):
    """An archive with more members, or more unpacked bytes, than the module's limits allow."""


class _Node:
    """One path of the archive's member tree."""
    __slots__ = ("children", "link", "member")

    def __init__(self):
        self.children = {}
        self.link = None  # the target text when a symlink member has this path
        self.member = None  # the last member written at this path so far (planning walks in archive order)


def _parts(name: str) -> tuple:
    """The path components of a member name; absolute names (a drive form "C:..." included) and '..'
    components are refused."""
    if name.startswith("/") or os.path.isabs(name) or _DRIVE.match(name):
        raise UnsafeArchiveError(f"archive member {name!r} has an absolute name")
    parts = name.split("/")
    if ".." in parts or ("\\" in name and ".." in name.replace("\\", "/").split("/")):
        raise UnsafeArchiveError(f"archive member {name!r} has a '..' component")
    return tuple([p for p in parts if p and p != "."])


def _child(node, part):
    """The child `part` of a tree node, or None (also below a path the archive does not hold)."""
    return node.children.get(part) if node is not None else None


def _check_bytes(total: int) -> None:
    if total > MAX_UNPACKED_BYTES:
        raise ArchiveLimitError(f"archive unpacks to more than {MAX_UNPACKED_BYTES} bytes, over the limit")


def _too_deep() -> UnsafeArchiveError:
    # the tar reader follows each extended header (pax, long name) to the next one by recursion
    return UnsafeArchiveError("archive holds extended headers chained too deeply to be read")


@contextlib.contextmanager
def _reading():
    """Reads of the archive: what the tar reader and its decompressors raise for data they cannot read
    becomes UnsafeArchiveError. An OSError that carries an error number is the file system's, not the
    data's, and goes on as it is."""
    try:
        yield
    except RecursionError:
        raise _too_deep() from None
    except (tarfile.TarError, EOFError, zlib.error, lzma.LZMAError) as exc:
        raise UnsafeArchiveError(f"archive cannot be read: {exc}") from exc
    except OSError as exc:
        if exc.errno is not None:
            raise
        raise UnsafeArchiveError(f"archive cannot be read: {exc}") from exc


def _open(tar_gz_path) -> tarfile.TarFile:
    """The archive opened for reading (its first header is read here)."""
    with _reading():
        return tarfile.open(tar_gz_path, "r:*")


def _on_disk(directory, path: list):
    """What the destination already holds at `path`: None (nothing), "link" with its target, or "other".
    A destination of None is a new, empty one."""
    if directory is None:
        return None, None
    full = os.path.join(directory, *path)
    try:
        return "link", os.readlink(full)
    except (FileNotFoundError, NotADirectoryError):
        return None, None
    except OSError as exc:
        if exc.errno == errno.EINVAL:  # there, and not a link
            return "other", None
        raise UnsafeArchiveError(f"'{'/'.join(path)}' in the destination cannot be checked: {exc}") from None


def _link_fault(root: _Node, parts: tuple, target: str, directory, real_directory):
    """Resolves a symlink member's target as the kernel would once everything is written: through
    the archive's own links (each resolved in turn), then through links already in the
    destination. None when it stays inside the destination, else what is wrong with it."""
    outside = "points outside the destination"
    path = list(parts[:-1])
    nodes = [root]
    for part in path:  # the link's own folders: members of the tree, none of them a link
        nodes.append(_child(nodes[-1], part))
    if target.startswith("/"):
        return outside
    pending = list(reversed(target.split("/")))
    hops = 0
    while pending:
        part = pending.pop()
        if part in ("", "."):
            continue
        if part == "..":
            if not path:
                return outside
            path.pop()
            nodes.pop()
            continue
        node = _child(nodes[-1], part)
        link = node.link if node is not None else None
        if node is None:
            kind, link = _on_disk(directory, path + [part])
            if kind != "link":
                link = None
            elif link.startswith("/"):
                # an absolute link in the destination: only one that points back into it is followed
                for base in (real_directory, os.path.abspath(directory)):
                    if link == base or link.startswith(base.rstrip("/") + "/"):
                        link = link[len(base):].lstrip("/")
                        del path[:], nodes[1:]
                        break
                else:
                    return outside
        if link is not None:
            hops += 1
            if hops > MAX_LINK_HOPS:
                return f"passes through more than {MAX_LINK_HOPS} links"
            if link.startswith("/"):
                return outside
            pending.extend(reversed(link.split("/")))
            continue
        path.append(part)
        nodes.append(node)
    return None


class MemberCheck:
    """The unpack's rules on one archive's member list, met member by member: `add` each member as it
    is read (or, on the packing side, just before it is written), then `finish` once with the whole
    list. Packing runs the same check, so an archive it writes is one the unpack accepts.

    `add` refuses, at once: a member past MAX_MEMBERS, file data past MAX_UNPACKED_BYTES (by the
    headers), a member that is not a file, folder, symbolic or hard link, and absolute names or '..'
    components. `finish` refuses what only the whole list shows: a member below a link of the archive,
    a symbolic link leaving the destination (resolved through the archive's links and those already
    in the destination), a hard link to anything but a file written before it."""

    def __init__(self):
        self._root = _Node()
        self._planned = []
        self._count = 0
        self._total = 0

    def add(self, member: tarfile.TarInfo) -> None:
        if self._count >= MAX_MEMBERS:
            raise ArchiveLimitError(f"archive holds more than {MAX_MEMBERS} members, over the limit")
        self._count += 1
        if not (member.isreg() or member.isdir() or member.issym() or member.islnk()):
            raise UnsafeArchiveError(f"archive member {member.name!r} is a device, FIFO or other special file")
        parts = _parts(member.name)
        if not parts:
            if member.isdir():  # "./": the destination itself
                return
            raise UnsafeArchiveError(f"archive member {member.name!r} names the destination itself")
        if member.isreg():
            self._total += member.size
            _check_bytes(self._total)
        node = self._root
        for part in parts:
            child = node.children.get(part)
            if child is None:
                child = node.children[part] = _Node()
            node = child
        if member.issym():
            node.link = member.linkname
        self._planned.append((member, parts))

    def finish(self, directory=None) -> list:
        """The (member, path components) pairs to write into `directory` (None: a new, empty
        destination, as a plugin load unpacks into), or UnsafeArchiveError."""
        root = self._root
        real_directory = os.path.realpath(directory) if directory is not None else None
        for member, parts in self._planned:
            # a member never lies below a link of the archive: whatever the link points at, the member
            # would be written there, and a link may point anywhere once other links are written
            node = root
            for depth, part in enumerate(parts[:-1], 1):
                node = node.children[part]
                if node.link is not None:
                    raise UnsafeArchiveError(
                        f"archive member {member.name!r} lies below the link {'/'.join(parts[:depth])!r}")
            node = node.children[parts[-1]]
            if member.issym():
                fault = _link_fault(root, parts, member.linkname, directory, real_directory)
                if fault is not None:
                    raise UnsafeArchiveError(f"link {member.name!r} {fault} ({member.linkname!r})")
            elif member.islnk():
                # a hard link names a file the archive wrote before it (as tar writes them)
                target = member.linkname
                try:
                    target_parts = _parts(target)
                except UnsafeArchiveError:
                    raise UnsafeArchiveError(
                        f"link {member.name!r} points outside the destination ({target!r})") from None
                found = root
                for part in target_parts:
                    found = _child(found, part)
                earlier = found.member if found is not None else None
                if earlier is None or not (earlier.isreg() or earlier.islnk()):
                    raise UnsafeArchiveError(
                        f"link {member.name!r} points to {target!r}, which is not a file earlier in the archive")
            node.member = member
        return self._planned


def _plan(tar: tarfile.TarFile, directory: str) -> tuple:
    """Decides on the member list alone, before anything is written: the (member, path components)
    pairs to write and the length of the whole stream, or UnsafeArchiveError / ArchiveLimitError."""
    check = MemberCheck()
    with _reading():
        for member in tar:  # headers are read one by one: the count is refused before all are read
            check.add(member)
    end = _read_to_end(tar, MAX_TRAILING_BYTES)
    if end is None:
        raise ArchiveLimitError(f"archive holds more than {MAX_TRAILING_BYTES} bytes after its members, "
                                "over the limit")
    return check.finish(directory), end


def _read_to_end(tar: tarfile.TarFile, at_most: int):
    """Reads the archive's stream from where the tar reader stands to its end, and returns the
    stream's length; None when more than `at_most` bytes are left. The tar reader stops at the
    end-of-archive blocks, before the compression's own checks (gzip's CRC and length, the checks
    of bzip2 and xz) are read: only a stream read to its end has had its data checked."""
    left = at_most
    with _reading():
        while chunk := tar.fileobj.read(min(_CHUNK, left + 1)):
            left -= len(chunk)
            if left < 0:
                return None
        return tar.fileobj.tell()


def check_links_moved(tree, directory) -> None:
    """Checks the links below `tree`, a folder this module unpacked, as they will stand once the
    entries of `tree` are moved into `directory`: a link whose target, resolved there (through the
    tree's own links and those already in `directory`), leaves `directory` raises
    UnsafeArchiveError, as unpacking into `directory` itself refuses it."""
    check = MemberCheck()

    def unreadable(exc):
        raise exc

    for folder, dirs, files in os.walk(tree, onerror=unreadable):  # links are listed, never entered
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = tarfile.TarInfo(os.path.relpath(path, tree))
            if os.path.islink(path):
                info.type, info.linkname = tarfile.SYMTYPE, os.readlink(path)
            elif name in dirs:
                info.type = tarfile.DIRTYPE
            check.add(info)
    check.finish(os.fspath(directory))


class _Writer:
    """Writes planned members below one open destination folder, never following a link, and
    remembers what it made so that a failed unpack can remove it again."""

    def __init__(self, directory: str):
        self.fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        self.made_dirs = set()  # folders this unpack created (path components)
        self.made = []  # what this unpack created whose folder it did not create: removed on failure
        self.written = 0

    def _made(self, parts):
        if parts[:-1] not in self.made_dirs:
            self.made.append(parts)

    def folder(self, parts, create=True):
        """An open descriptor of the folder `parts` (made where missing)."""
        fd = os.dup(self.fd)
        try:
            for depth, part in enumerate(parts, 1):
                try:
                    inner = os.open(part, _DIR_FLAGS, dir_fd=fd)
                except FileNotFoundError:
                    if not create:
                        raise
                    os.mkdir(part, dir_fd=fd)
                    self._made(parts[:depth])
                    self.made_dirs.add(parts[:depth])
                    inner = os.open(part, _DIR_FLAGS, dir_fd=fd)
                except OSError as exc:
                    if exc.errno in (errno.ELOOP, errno.ENOTDIR):
                        raise UnsafeArchiveError(
                            f"'{'/'.join(parts[:depth])}' in the destination is a link or not a folder") from None
                    raise
                os.close(fd)
                fd = inner
            return fd
        except BaseException:
            os.close(fd)
            raise

    def _clear(self, name, fd):
        """Removes what stands at `name` (not a folder) so that a member can take its place."""
        try:
            os.unlink(name, dir_fd=fd)
        except FileNotFoundError:
            pass

    def write(self, tar, member, parts):
        if member.isdir():
            os.close(self.folder(parts))
            return
        fd = self.folder(parts[:-1])
        try:
            name = parts[-1]
            self._clear(name, fd)
            if member.issym():
                os.symlink(member.linkname, name, dir_fd=fd)
                self._made(parts)
            elif member.islnk():
                target = _parts(member.linkname)
                source = self.folder(target[:-1], create=False)
                try:
                    os.link(target[-1], name, src_dir_fd=source, dst_dir_fd=fd, follow_symlinks=False)
                finally:
                    os.close(source)
                self._made(parts)
            else:
                self._file(tar, member, parts, fd)
        finally:
            os.close(fd)

    def _file(self, tar, member, parts, fd):
        out_fd = os.open(parts[-1], _NEW_FILE_FLAGS, 0o600, dir_fd=fd)
        self._made(parts)
        with os.fdopen(out_fd, "wb") as out:
            with _reading():
                source = tar.extractfile(member)
            while True:
                with _reading():
                    chunk = source.read(_CHUNK)
                if not chunk:
                    break
                self.written += len(chunk)
                _check_bytes(self.written)
                out.write(chunk)
            out.flush()
            # permissions without set-id bits or write access for others, readable and writable
            # by the owner; ownership stays the extracting user's
            mode = member.mode & 0o755
            if not mode & 0o100:
                mode &= ~0o111
            os.fchmod(out.fileno(), mode | 0o600)
            try:
                os.utime(out.fileno(), (member.mtime, member.mtime))
            except (OSError, OverflowError, ValueError):
                pass  # a time the file system cannot hold: the file keeps the time of writing

    def remove_made(self):
        """Removes, newest first, what this unpack created."""
        failures = []
        for parts in reversed(self.made):
            try:
                fd = self.folder(parts[:-1], create=False)
            except (OSError, UnsafeArchiveError):
                continue  # its folder is gone already
            try:
                if parts in self.made_dirs:
                    shutil.rmtree(parts[-1], dir_fd=fd)
                else:
                    os.unlink(parts[-1], dir_fd=fd)
            except FileNotFoundError:
                pass
            except OSError as exc:
                failures.append(f"{'/'.join(parts)}: {exc}")
            finally:
                os.close(fd)
        return failures

    def close(self):
        os.close(self.fd)


def extract_tar_gz_safely(tar_gz_path, directory) -> None:
    """Unpacks the tar archive at `tar_gz_path` (gzip or other compression) into `directory`.

    The whole member list is checked before anything is written, and refused with
    UnsafeArchiveError for: absolute names, '..' components, devices and FIFOs, a member below a
    link of the archive, a symbolic link whose target (resolved through the archive's links and
    those already in the destination) leaves the destination, a hard link to anything but a file
    written earlier by the archive, and extended headers chained deeper than the tar reader can
    follow. More than MAX_MEMBERS members, more than MAX_UNPACKED_BYTES bytes of file data (by
    the headers, and as written), or more than MAX_TRAILING_BYTES after the end-of-archive blocks,
    raise ArchiveLimitError. The compressed stream is read to its end, so that its own checks are
    met, before anything is written, and again once the members are written. Members are written
    below the destination without following any link; permission bits lose set-id bits and write
    access for others, ownership is not restored. A file that is no tar archive, or whose data
    cannot be read (truncated, damaged, failing its compression's check), raises
    UnsafeArchiveError too. When anything fails, what this call wrote is removed before the error
    propagates."""
    directory = os.fspath(directory)
    os.makedirs(directory, exist_ok=True)
    with _open(tar_gz_path) as tar:
        planned, end = _plan(tar, directory)
        writer = _Writer(directory)
        try:
            for member, parts in planned:
                writer.write(tar, member, parts)
            # the data written was read anew: the stream is checked again, and must end where it did
            if _read_to_end(tar, end - tar.fileobj.tell()) != end:
                raise UnsafeArchiveError("archive cannot be read: it changed while it was unpacked")
        except BaseException as exc:
            failures = writer.remove_made()
            if failures:
                exc.add_note("could not remove what was unpacked: " + "; ".join(failures))
            raise
        finally:
            writer.close()
