"""The server forgets what a historian holds (its data flushed, restarted without persistence, the
stream deleted, the group lost twice): the steps held in memory are the only copy, and are written."""
import glob
import os
import signal

import pytest
import redis

from orvia_core._testing.redis_server import RedisServer
from rk_messages import step
from rk_peers import kill, log_of, spawn, stop_and_cut_off, wait_stopped
from rk_streams import EPISODES, GROUP, RESULTS, clock_past, pending, reader_of, send, table_rows, wait_until
from test_rk_group import EAGER_CLAIMS, RESULT, all_delivered, group_exists, held_by, stood_by

WRITTEN_FROM_MEMORY = (f"[Rowkeep] 30 entries of '{EPISODES}' held here are no longer in the stream nor in a "
                       "published table; written from what this historian holds")


@pytest.fixture
def own_server():
    """A redis-server of the test's own, which it may restart: (server, client)."""
    server = RedisServer().start()
    client = redis.Redis.from_url(server.url)
    yield server, client
    client.close()
    server.stop()


def stop_in_order(proc):
    proc.send_signal(signal.SIGCONT)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(60) == 0


@pytest.mark.parametrize("forget", ["flushall", "stream deleted", "restarted without persistence"])
async def test_steps_held_when_the_server_forgets_them_are_written(own_server, tmp_path, forget):
    server, client = own_server
    out = str(tmp_path / "out")
    child = spawn(server.url, out, attrs={"CLAIM_INTERVAL_S": 0.05})
    try:
        ids = [send(client, step(step_number=n)) for n in range(30)]
        await wait_until(lambda: all_delivered(client, EPISODES) and pending(client) == 30)
        if forget == "flushall":
            client.flushall()
        elif forget == "stream deleted":
            client.delete(EPISODES)
        else:
            server.restart()
        await clock_past(client, ids[-1])
        # The historian makes its group again and reads on.
        for n in range(30, 35):
            send(client, step(step_number=n))
        await wait_until(lambda: group_exists(client) and all_delivered(client, EPISODES) and pending(client) == 5,
                         timeout=30)
        stop_in_order(child)
    finally:
        kill(child)
    assert sorted(r["step_number"] for r in table_rows(out)) == list(range(35))
    assert pending(client) == 0
    log = open(log_of(out)).read()
    assert WRITTEN_FROM_MEMORY in log and "not written" not in log


async def test_steps_held_by_a_paused_historian_across_two_losses_are_written(redis_sync, redis_url, running,
                                                                              tmp_path):
    outs = [str(tmp_path / "paused"), str(tmp_path / "other")]
    paused = spawn(redis_url, outs[0], consumer="paused", attrs={"CLAIM_INTERVAL_S": 0.05})
    try:
        ids = [send(redis_sync, step(step_number=n)) for n in range(30)]
        await wait_until(lambda: all_delivered(redis_sync, EPISODES) and pending(redis_sync) == 30)
        await clock_past(redis_sync, ids[-1])
        # The first loss: the historian makes the group again, sees its new generation, and reads on.
        generation = redis_sync.get(f"{GROUP}:generation")
        redis_sync.flushall()
        await wait_until(lambda: group_exists(redis_sync) and redis_sync.get(f"{GROUP}:generation") != generation)
        await wait_until(lambda: "was made again" in open(log_of(outs[0])).read()
                         or "created it again" in open(log_of(outs[0])).read())
        await wait_until(lambda: reader_of(redis_sync) == "paused")
        other, _ = await running(output_path=outs[1], attrs=EAGER_CLAIMS)
        await stood_by(other)
        # The second, while it is stopped: the other one takes the group, forgotten with its reader, over.
        paused.send_signal(signal.SIGSTOP)
        wait_stopped(paused)
        redis_sync.flushall()
        await wait_until(lambda: group_exists(redis_sync) and redis_sync.get(f"{GROUP}:generation") is not None)
        for n in range(30, 35):
            send(redis_sync, step(step_number=n))
        await wait_until(lambda: len(other._pending_rows) == 5)
        stop_in_order(paused)
    finally:
        kill(paused)
    await other.disconnect()
    assert sorted(r["step_number"] for out in outs for r in table_rows(out)) == list(range(35))
    assert WRITTEN_FROM_MEMORY in open(log_of(outs[0])).read()
    assert pending(redis_sync) == 0



def step_parts(out):
    return [p for p in glob.glob(os.path.join(out, "*.parquet.parts", "part-*.parquet")) if "_cycle_summary" not in p]


@pytest.mark.parametrize("peer_then", ["stopped (its table merged)", "wrote on (a later part)"])
async def test_steps_a_peer_took_over_and_wrote_are_not_written_again_when_the_server_forgets(own_server, tmp_path,
                                                                                            peer_then):
    """A historian paused past the grace still holds the steps a peer of the same output folder took over,
    wrote and acknowledged (nothing older pending in the group: the records of such parts are otherwise
    left out).  Back, it finds the server has forgotten them: the peer's table shows them written, so it
    does not write them from memory again."""
    server, client = own_server
    out = str(tmp_path / "out")
    attrs = {"CONSUMER_GRACE_S": 1.0, "CLAIM_INTERVAL_S": 0.05}
    logs = {name: str(tmp_path / f"{name}.log") for name in ("paused", "peer")}
    paused = spawn(server.url, out, consumer="paused", attrs=attrs, log_path=logs["paused"])
    peer = None
    try:
        for n in range(50):
            send(client, step(step_number=n))
        await wait_until(lambda: all_delivered(client, EPISODES) and held_by(client, "paused") == 50)
        # Nor does a read the paused one left waiting on the server take the peer's steps.
        stop_and_cut_off(paused, client, "paused")
        peer = spawn(server.url, out, consumer="peer", attrs=attrs, log_path=logs["peer"])
        await wait_until(lambda: held_by(client, "peer") == 50, timeout=30)
        send(client, RESULT, stream=RESULTS)
        await wait_until(lambda: pending(client) == 0 and pending(client, RESULTS) == 0 and len(table_rows(out)) == 50)
        # Five steps of its own in a later part, which tells that the first holds only acknowledged entries.
        for n in range(50, 55):
            send(client, step(step_number=n))
        await wait_until(lambda: all_delivered(client, EPISODES) and held_by(client, "peer") == 5)
        send(client, RESULT, stream=RESULTS)
        await wait_until(lambda: pending(client) == 0 and pending(client, RESULTS) == 0
                         and len(table_rows(out)) == 55 and len(step_parts(out)) == 2)
        if peer_then.startswith("stopped"):
            stop_in_order(peer)
            assert not step_parts(out)
        client.flushall()
        # Back, the paused one makes the group again (or sees it made again) before it stops.
        paused.send_signal(signal.SIGCONT)
        await wait_until(lambda: group_exists(client), timeout=30)
        stop_in_order(paused)
        if peer.poll() is None:
            stop_in_order(peer)
    finally:
        for proc in (paused, peer):
            if proc:
                proc.send_signal(signal.SIGCONT)
                kill(proc)
    assert sorted(r["step_number"] for r in table_rows(out)) == list(range(55))
    log = open(logs["paused"]).read()
    assert "written from what this historian holds" not in log
    assert f"50 entries delivered again or held from a lost group on '{EPISODES}' are in tables written before" in log
