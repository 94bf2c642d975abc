"""Shared fixtures: a real redis-server for the session, clean for each test."""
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
