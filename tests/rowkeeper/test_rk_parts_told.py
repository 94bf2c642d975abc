"""Historians of one consumer group, each writing a folder of its own: one killed around publishing a part
leaves the peer that takes its entries over nothing to write twice and nothing to lose, since the group
is told what a part holds before it is published."""
import os
import shutil

import pytest

from rk_messages import step
from rk_peers import kill, spawn, wait_stopped
from rk_streams import (EPISODES, GROUP, LOGGER, RESULTS, cycle_rows, pending, send, table_rows, wait_until)
from test_rk_group import EAGER_CLAIMS

RESULT = {"type": "ppo_training_result", "mean_reward": 1.0}
# The cycle row's part is published first, then the drain's part of the steps.
PARTS = {"cycle part": "*_cycle_summary.parquet.parts/part-*.parquet",
         "step part": "*_reach.parquet.parts/part-*.parquet"}
GRACE = {"CONSUMER_GRACE_S": 1.0}


def held_by(client, consumer):
    """How many entries of either stream `consumer` holds in the group."""
    return sum(c["pending"] for stream in (EPISODES, RESULTS) for c in client.xpending(stream, GROUP)["consumers"]
               if c["name"] == consumer.encode())


async def killed_at_a_part(redis_sync, redis_url, running, outs, disk_shim, stop_at, part, hide=False):
    """A historian writing outs[0] reads ten steps and a training result, stops itself at the rename of the
    `part` (`stop_at`: RK_STOP_AFTER_RENAME or RK_STOP_BEFORE_RENAME) and is killed there, while a peer
    writing outs[1] runs; returns the peer once it has taken over all the killed one held.  With `hide`,
    the stopped one's folder is moved away before the peer starts (to outs[0] + ".elsewhere"), as
    another machine's folder would be out of reach."""
    child = spawn(redis_url, outs[0], consumer="killed", env={"LD_PRELOAD": disk_shim, stop_at: PARTS[part]},
                  attrs=GRACE)
    try:
        for i in range(10):
            send(redis_sync, step(step_number=i))
        send(redis_sync, RESULT, stream=RESULTS)
        wait_stopped(child)
        if hide:
            shutil.move(outs[0], outs[0] + ".elsewhere")
        peer, _ = await running(output_path=outs[1], attrs={**GRACE, **EAGER_CLAIMS})
    finally:
        kill(child)
    await wait_until(lambda: held_by(redis_sync, "killed") == 0, timeout=60)
    return peer


def parts_recorded(client):
    return client.hgetall(f"{GROUP}:parts")


@pytest.mark.parametrize("part", ["cycle part", "step part"])
async def test_a_part_published_in_a_dead_peers_folder_is_not_written_again(redis_sync, redis_url, running,
                                                                             tmp_path, disk_shim, part, caplog):
    caplog.set_level("INFO", logger=LOGGER)
    outs = [str(tmp_path / "killed"), str(tmp_path / "peer")]
    peer = await killed_at_a_part(redis_sync, redis_url, running, outs, disk_shim, "RK_STOP_AFTER_RENAME", part)
    await peer.disconnect()
    assert sorted(r["step_number"] for out in outs for r in table_rows(out)) == list(range(10))
    assert len(cycle_rows(outs[0]) + cycle_rows(outs[1])) == 1
    assert pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0
    # What the group was told of the parts goes once their entries are handled.
    assert parts_recorded(redis_sync) == {}
    assert any("in a part another historian published" in m for m in caplog.messages)


@pytest.mark.parametrize("folder", ["reachable", "out of reach"])
@pytest.mark.parametrize("part", ["cycle part", "step part"])
async def test_a_part_a_dead_peer_did_not_publish_is_written_by_the_taker(redis_sync, redis_url, running,
                                                                          tmp_path, disk_shim, part, folder,
                                                                          caplog):
    caplog.set_level("INFO", logger=LOGGER)
    outs = [str(tmp_path / "killed"), str(tmp_path / "peer")]
    peer = await killed_at_a_part(redis_sync, redis_url, running, outs, disk_shim, "RK_STOP_BEFORE_RENAME", part,
                                  hide=folder == "out of reach")
    await peer.disconnect()
    killed_out = outs[0] + (".elsewhere" if folder == "out of reach" else "")
    assert sorted(r["step_number"] for out in (killed_out, outs[1]) for r in table_rows(out)) == list(range(10))
    assert len(cycle_rows(killed_out) + cycle_rows(outs[1])) == 1
    assert pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0
    assert parts_recorded(redis_sync) == {}
    warnings = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == "WARNING"]
    unknown = [m for m in warnings if "whose folder cannot be reached from here" in m]
    if folder == "reachable":
        assert any("was not published; written here" in m for m in caplog.messages)
        assert unknown == []
    else:
        assert len(unknown) == 1 and os.path.basename(outs[0]) in unknown[0]


async def test_the_records_a_killed_historian_left_of_acknowledged_parts_go(redis_sync, redis_url, running, tmp_path):
    outs = [str(tmp_path / "killed"), str(tmp_path / "peer")]
    # Its own periodic round, which removes the records of its acknowledged parts, never comes.
    child = spawn(redis_url, outs[0], consumer="killed", attrs={**GRACE, "CLAIM_INTERVAL_S": 3600.0})
    try:
        for i in range(10):
            send(redis_sync, step(step_number=i))
        send(redis_sync, RESULT, stream=RESULTS)
        await wait_until(lambda: pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0 and
                         len(parts_recorded(redis_sync)) == 2, timeout=30)
    finally:
        kill(child)
    peer, _ = await running(output_path=outs[1], attrs={**GRACE, **EAGER_CLAIMS})
    await wait_until(lambda: parts_recorded(redis_sync) == {}, timeout=30)
    await peer.disconnect()
    assert sorted(r["step_number"] for out in outs for r in table_rows(out)) == list(range(10))
    assert len(cycle_rows(outs[0]) + cycle_rows(outs[1])) == 1
