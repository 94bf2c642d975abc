"""Shared fixtures: a real redis-server for the session, clean for each test; test libraries to preload."""
import os
import shutil
import subprocess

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
