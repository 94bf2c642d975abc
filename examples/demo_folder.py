"""The demo's output folder: what it may remove and write there, and the lock that keeps one run at a time.

The folder holds `.orvia-demo`, the list of what a run makes there; the next run removes what it lists
of the demo's own outputs, and nothing else.  A run holds a lock on that file for as long as it runs."""
import fcntl
import os
import shutil
import stat

from demo_supervisor import WriteFailed

# What a run makes in the output folder; the next run removes those the list names, and nothing else.
OUTPUTS = ("pick.json", "bundle", "historian", "mean_reward_per_cycle.png")
MARKER = ".orvia-demo"


class UsageError(Exception):
    """The output folder cannot be used; the text says why."""


def _what_is(path):
    """What stands at `path`, in words: for a refusal."""
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        target = os.readlink(path)
        return f"a symbolic link to {target}" if os.path.exists(path) else f"a symbolic link to a missing {target}"
    for test, kind in ((stat.S_ISDIR, "a folder"), (stat.S_ISREG, "a file"), (stat.S_ISFIFO, "a named pipe"),
                       (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device")):
        if test(st.st_mode):
            return kind
    return "not a file"


def _not_a_list(marker, what):
    return UsageError(f"{marker} is {what}, not the list of an earlier demo run's results; the demo neither "
                      "follows nor replaces it: remove it, or give the demo another folder")


def _lock_holder(fd):
    """The process holding the lock on the open file `fd`, as the kernel lists it (None when it lists no
    holder it can show this process)."""
    st = os.fstat(fd)
    device = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    try:
        with open("/proc/locks") as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == device and fields[4] != "0":
                    return int(fields[4])
    except (OSError, ValueError):
        pass
    return None


def _open_and_lock(outdir, marker):
    """The marker file, opened (made, in an empty folder) and locked for this run: a descriptor that holds
    the lock until the process ends, however it ends.  A folder another run holds is refused, and so is
    one with other content and no marker, and a marker that is not a regular file (a link is never
    followed, and a named pipe not waited on), and one with other names than this one (a hard link to a
    file elsewhere, which the run would write through and read as its list)."""
    for _ in range(10):
        names = os.listdir(outdir)
        if MARKER in names:
            if not stat.S_ISREG(os.lstat(marker).st_mode):
                raise _not_a_list(marker, _what_is(marker))
            fd = os.open(marker, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        elif names:
            raise UsageError(f"{outdir} is not empty and holds no results of an earlier demo run; "
                             "the demo writes only into an empty or new folder, or one it wrote before")
        else:
            try:
                fd = os.open(marker, os.O_RDONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
            except FileExistsError:
                continue  # another run made it meanwhile: its lock decides
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_nlink > 1:
            os.close(fd)
            raise _not_a_list(marker, "not a regular file" if not stat.S_ISREG(st.st_mode) else
                              f"a file with {st.st_nlink} names (a hard link)")
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except BlockingIOError:
            holder = _lock_holder(fd)
            os.close(fd)
        if holder is not None:
            raise UsageError(f"{outdir} is in use by the demo run with pid {holder}; wait for it to end, or give "
                             "the demo another folder")
        # The holder ended meanwhile: try again.
    raise UsageError(f"{outdir} is in use by another demo run; wait for it to end, or give the demo another folder")


def _listed(fd):
    """The names of this run's outputs that the marker open at `fd` lists.  Any other line is left alone:
    a run lists only these, so another name (a path outside, the user's own file) was never its result."""
    data = b""
    while chunk := os.pread(fd, 1 << 16, len(data)):
        data += chunk
    lines = {line.strip() for line in data.decode().splitlines()}
    return [name for name in OUTPUTS if name in lines]


def _write_list(marker, fd):
    """Writes the list of this run's outputs into the marker open (and locked) at `fd`, in place: a new file
    would not be the one other runs find locked."""
    out = os.open(marker, os.O_WRONLY | os.O_NOFOLLOW)
    try:
        if os.path.sameopenfile(out, fd):
            os.ftruncate(out, 0)
            text = "# Written by examples/demo.py: what it makes in this folder; its next run here removes them.\n"
            data = (text + "".join(name + "\n" for name in OUTPUTS)).encode()
            while data:
                data = data[os.write(out, data):]
            return
    finally:
        os.close(out)
    raise _not_a_list(marker, "a file another process put there meanwhile")


def prepare_output(path):
    """Makes `path` ready for this run and holds it for as long as the run runs: created when missing;
    when it holds an earlier run's results (its marker file lists them), those are removed and anything
    else is left alone.  A file (or anything else that is not a folder), a folder with other content and
    no marker, a marker that is not a file of its own, a folder another run holds, and an output name
    that stands there as a file or folder the marker does not list are refused, before anything is
    removed.  A link standing where this run makes an output is removed (the link, never what it points
    to), so that the output replaces it and nothing is written through it.  Returns the folder's absolute
    path and the descriptor that holds its lock."""
    outdir = os.path.abspath(path)
    if os.path.lexists(outdir) and not os.path.isdir(outdir):
        raise UsageError(f"{path} is {_what_is(outdir)}, not a folder: give the demo a folder for its results")
    fd = None
    try:
        os.makedirs(outdir, exist_ok=True)
        marker = os.path.join(outdir, MARKER)
        fd = _open_and_lock(outdir, marker)
        listed = _listed(fd)
        for name in OUTPUTS:
            target = os.path.join(outdir, name)
            if name not in listed and os.path.lexists(target) and not os.path.islink(target):
                raise UsageError(f"{target} is {_what_is(target)} that {marker} does not list as an earlier demo "
                                 "run's result; the demo neither writes into it nor removes it: remove it, or "
                                 "give the demo another folder")
        for name in listed:
            target = os.path.join(outdir, name)
            if os.path.isdir(target) and not os.path.islink(target):
                shutil.rmtree(target)
            elif os.path.lexists(target):
                os.unlink(target)
        for name in OUTPUTS:
            if os.path.islink(os.path.join(outdir, name)):
                os.unlink(os.path.join(outdir, name))
        _write_list(marker, fd)
    except BaseException as exc:
        if fd is not None:
            os.close(fd)
        if isinstance(exc, (OSError, UnicodeDecodeError)) and WriteFailed.of(exc, outdir) is None:
            raise UsageError(f"cannot prepare the output folder {outdir}: {exc}") from None
        raise  # a write failure is named as any other of the run
    return outdir, fd
