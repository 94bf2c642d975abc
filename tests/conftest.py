"""Shared fixtures: a real redis-server for the session, clean for each test; test libraries to preload; a
folder another user can reach, a child process run as that user, and a file's access list."""
import os
import pickle
import shutil
import stat
import struct
import subprocess
import tempfile
from pathlib import Path

import pytest
import redis

from orvia_core._testing.redis_server import RedisServer


@pytest.fixture(scope="session")
def redis_server():
    """A redis-server on a free loopback port, persistence off; yields its URL."""
    try:
        server = RedisServer().start()
    except RuntimeError as exc:
        pytest.fail(str(exc))
    yield server.url
    server.stop()


@pytest.fixture
def redis_url(redis_server):
    """The session server's URL, emptied before the test."""
    client = redis.Redis.from_url(redis_server)
    client.flushall()
    client.close()
    return redis_server


@pytest.fixture
def redis_sync(redis_url):
    """A plain (blocking) client on the clean server, for arranging and inspecting streams."""
    client = redis.Redis.from_url(redis_url)
    yield client
    client.close()


@pytest.fixture(scope="session")
def build_preload(tmp_path_factory):
    """Builds a C source of the tests with the system's C compiler (or its C++ compiler, which builds the
    modules) into a library to preload: build(source) -> the LD_PRELOAD value for a child, the library after
    what the test run preloads already (a sanitizer's runtime has to come first)."""
    def build(source):
        cc = shutil.which("cc") or shutil.which("gcc")
        command = [cc] if cc else [shutil.which("c++") or "c++", "-x", "c"]
        name = os.path.splitext(os.path.basename(source))[0]
        lib = str(tmp_path_factory.mktemp("preload") / f"{name}.so")
        subprocess.run(command + ["-shared", "-fPIC", "-O1", "-o", lib, source, "-ldl"], check=True)
        return " ".join(filter(None, [os.environ.get("LD_PRELOAD"), lib]))
    return build


@pytest.fixture
def shared_dir():
    """A folder that another user can reach (tmp_path lies below a folder of root's only), removed afterwards."""
    folder = Path(tempfile.mkdtemp(prefix="orvia-write-"))
    try:
        os.chmod(folder, 0o755)
        for above in folder.parents:
            if not os.stat(above).st_mode & stat.S_IXOTH:
                pytest.skip(f"{above} cannot be passed by another user")
        yield folder
    finally:
        shutil.rmtree(folder)


NOBODY = 65534  # user and group nobody


@pytest.fixture
def as_nobody():
    """as_nobody(fn) runs fn() in a child process as user and group 65534 (nobody), without other groups: ("done",
    None) or ("failed", the OSError's class name and errno)."""
    def run(fn):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:  # pragma: no cover - the child
            code = 1
            try:
                os.close(r)
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                try:
                    fn()
                    result = ("done", None)
                except OSError as e:
                    result = ("failed", (type(e).__name__, e.errno))
                os.write(w, pickle.dumps(result))
                code = 0
            finally:
                os._exit(code)
        os.close(w)
        with os.fdopen(r, "rb") as f:
            data = f.read()
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        return pickle.loads(data)
    return run


@pytest.fixture
def give_access_list():
    """give_access_list(path) gives the file at `path` an access list (its owner may read and write, its own group
    nothing, group 4242 may read, others nothing: bits 0640, yet the file's group may not read it) and returns the
    list as its extended attribute holds it; skips where the file system keeps none."""
    def give(path):
        entries = [(0x01, 6, 0xFFFFFFFF),  # the owner: read, write
                   (0x04, 0, 0xFFFFFFFF),  # the owning group: nothing
                   (0x08, 4, 4242),        # group 4242: read
                   (0x10, 4, 0xFFFFFFFF),  # the mask: read
                   (0x20, 0, 0xFFFFFFFF)]  # others: nothing
        acl = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)
        try:
            os.setxattr(path, "system.posix_acl_access", acl)
        except OSError as e:
            pytest.skip(f"no access lists here: {e}")
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
        return acl
    return give
