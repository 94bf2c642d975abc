"""An agent node in a child process, its server or streams disturbed under it:
every request is answered exactly once, counted by its correlation id."""
import collections
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest
import redis

from orvia_core._testing.redis_server import RedisServer

HERE = os.path.dirname(os.path.abspath(__file__))
INPUT, OUTPUT = "orvia.agent.input", "orvia.agent.output"
GROUP = "orvia-agent-consumer-group"
CONSUMER = "node-under-test"
SEND_FAILED = f"Could not send replies to {OUTPUT}"


def wait_for(predicate, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"{what}: not reached in {timeout} s"
        time.sleep(0.01)


class Node:
    """The child process; its standard output and error lines are collected as they come."""

    def __init__(self, url, flag_dir):
        self.flag_dir = flag_dir
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "node_child.py"), url, CONSUMER, flag_dir],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out, self.err = [], []
        self._readers = [threading.Thread(target=self._collect, args=(stream, lines), daemon=True)
                         for stream, lines in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for reader in self._readers:
            reader.start()

    @staticmethod
    def _collect(stream, lines):
        for line in stream:
            lines.append(line.rstrip("\n"))

    def errors_with(self, text):
        return [line for line in self.err if text in line]

    def wait_out(self, line):
        wait_for(lambda: line in self.out, f"the node printing {line!r}")

    def release(self, name):
        open(os.path.join(self.flag_dir, name), "w").close()

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for reader in self._readers:
            reader.join(5)


@pytest.fixture
def start_node(tmp_path):
    nodes = []

    def start(url):
        nodes.append(Node(url, str(tmp_path)))
        return nodes[-1]

    yield start
    for node in nodes:
        node.stop()
        assert node.out[-1:] == ["done"] and node.proc.returncode == 0, "\n".join(node.err)


def send(client, names, unique_id="sim-1", slow=None, transaction=False):
    """Step requests, one per correlation id in `names`; `slow` names the one whose step waits for its flag."""
    pipe = client.pipeline(transaction=transaction)
    for name in names:
        result = {"sim_sensors": {"x": [0.1]}, "info": {"slow": name} if name == slow else {}}
        data = {"type": "step", "result": result, "sim_id": "sim-1", "episode_id": "ep-1"}
        pipe.xadd(INPUT, {"data": json.dumps(data), "correlation_id": name,
                          "unique_id": unique_id(name) if callable(unique_id) else unique_id})
    return pipe.execute()


def replies(client):
    """The replies on the output stream, in order: (correlation id, reply data)."""
    return [(fields[b"correlation_id"].decode(), json.loads(fields[b"data"])) for _, fields in client.xrange(OUTPUT)]


def answered(client):
    return collections.Counter(name for name, _ in replies(client))


def wait_for_replies(client, names, timeout=30.0):
    wait_for(lambda: set(names) <= set(answered(client)), f"replies to {len(names)} requests", timeout)


def assert_answered_once_and_acknowledged(client, names):
    counts = answered(client)
    assert {name: n for name, n in counts.items() if n != 1} == {}
    assert set(counts) == set(names)
    wait_for(lambda: client.xpending(INPUT, GROUP)["pending"] == 0, "every entry acknowledged", 10)


def test_a_destroyed_group_is_made_again_after_what_the_node_read(redis_url, redis_sync, start_node):
    """Nothing read before the group was destroyed is answered again (a
    second answer would also move the unique id's step count on), and the
    step in hand when it went is answered once."""
    node = start_node(redis_url)
    first = [f"a-{i}" for i in range(50)]
    send(redis_sync, first)
    wait_for_replies(redis_sync, first)
    send(redis_sync, ["slow"], slow="slow")
    node.wait_out("stepping slow")
    redis_sync.xgroup_destroy(INPUT, GROUP)
    wait_for(lambda: any(g["name"] == GROUP.encode() for g in redis_sync.xinfo_groups(INPUT)),
             "the group made again")
    node.release("slow")
    later = [f"b-{i}" for i in range(50)]
    send(redis_sync, later)
    # One unique id: its requests are answered in stream order, so an entry
    # read again would be answered before the last one.
    wait_for_replies(redis_sync, later)
    names = first + ["slow"] + later
    assert_answered_once_and_acknowledged(redis_sync, names)
    assert [reply["episode_step"] for _, reply in replies(redis_sync)] == list(range(1, len(names) + 1))


def test_replies_wait_while_the_reply_stream_key_holds_a_string(redis_url, redis_sync, start_node):
    """No request is acknowledged unanswered: each reply waits until the key
    can take it again, with one error line that names the key."""
    redis_sync.set(OUTPUT, "not a stream")
    node = start_node(redis_url)
    names = [f"r-{i}" for i in range(40)]
    ids = send(redis_sync, names, unique_id=lambda name: f"sim-{name}")
    wait_for(lambda: node.errors_with(SEND_FAILED), "the send error")
    wait_for(lambda: redis_sync.xinfo_groups(INPUT)[0]["last-delivered-id"] == ids[-1], "every request read")
    assert redis_sync.xpending(INPUT, GROUP)["pending"] == len(names)
    redis_sync.delete(OUTPUT)
    wait_for_replies(redis_sync, names)
    assert_answered_once_and_acknowledged(redis_sync, names)
    (line,) = node.errors_with(SEND_FAILED)
    assert "WRONGTYPE" in line and f"(key '{OUTPUT}')" in line
    assert len(node.errors_with(f"Replies to {OUTPUT} are sent again")) == 1
    assert not node.errors_with("Traceback")


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGKILL], ids=["sigterm", "sigkill"])
def test_a_step_in_hand_while_a_persisting_server_is_down_is_answered_once_it_is_back(start_node, signum):
    with RedisServer(persistent=True) as server:
        client = redis.Redis.from_url(server.url)
        node = start_node(server.url)
        send(client, ["before"])
        wait_for_replies(client, ["before"])
        send(client, ["slow"], slow="slow")
        node.wait_out("stepping slow")
        client.close()
        server.halt(signum)
        node.release("slow")
        wait_for(lambda: node.errors_with(SEND_FAILED), "the send error")
        server.start(server.port)
        client = redis.Redis.from_url(server.url)
        try:
            send(client, ["after"])
            wait_for_replies(client, ["before", "slow", "after"])
            assert_answered_once_and_acknowledged(client, ["before", "slow", "after"])
        finally:
            client.close()
        # Said once each: the server gone, back, and the reply kept meanwhile.
        assert [len(node.errors_with(text)) for text in (
            "Redis server unreachable", "Redis server reachable again", SEND_FAILED)] == [1, 1, 1]
        node.stop()


def _read_blocked(client):
    return any(c["name"] == CONSUMER and "b" in c["flags"] and c["cmd"] == "xreadgroup" for c in client.client_list())


def test_requests_handed_to_a_read_the_pause_cut_short_are_answered(redis_server, redis_sync, start_node):
    """The node stopped (SIGSTOP) inside its blocked read, past its client's
    socket time-out, while requests arrive: the read handed them to the node
    but times out on resume; the node answers them from its pending entries."""
    node = start_node(f"{redis_server}?socket_timeout=0.5")
    send(redis_sync, ["warm-up"])
    wait_for_replies(redis_sync, ["warm-up"])
    names = ["warm-up"]
    for paused in range(3):
        for attempt in range(100):
            os.kill(node.proc.pid, signal.SIGSTOP)
            batch = [f"p{paused}-{attempt}-{i}" for i in range(5)]
            names += batch
            blocked = _read_blocked(redis_sync)
            ids = send(redis_sync, batch, transaction=True)
            handed = {p["message_id"] for p in redis_sync.xpending_range(INPUT, GROUP, "-", "+", 100, CONSUMER)}
            if blocked and set(ids) <= handed:
                break
            # The read was not blocked (or its block ran out first): try again.
            os.kill(node.proc.pid, signal.SIGCONT)
            wait_for_replies(redis_sync, names)
        else:
            pytest.fail("the node was never stopped inside a read")
        time.sleep(1.0)  # past the client's socket time-out
        os.kill(node.proc.pid, signal.SIGCONT)
        wait_for_replies(redis_sync, names)
    assert_answered_once_and_acknowledged(redis_sync, names)
