"""The record of written stream entries that table files keep: a long run's final table records only
what can still be delivered again and reads with pyarrow's defaults; a table file whose footer is past
pyarrow's default bound is still read for its record, and one whose record cannot be read is said."""
import glob
import json
import logging
import os

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from rk_messages import step
from rk_streams import EPISODES, GROUP, LOGGER, RESULTS, pending, table_rows, wait_until
from test_rk_group import EAGER_CLAIMS

RESULT = {"type": "ppo_training_result", "mean_reward": 1.0}


async def test_a_long_runs_final_table_records_nothing_left_to_deliver(redis_sync, redis_url, running, tmp_path):
    steps, per_cycle = 300_000, 50_000
    data = json.dumps(step())
    pipe = redis_sync.pipeline(transaction=False)
    for n in range(steps):
        pipe.xadd(EPISODES, {"data": data})
        if (n + 1) % per_cycle == 0:
            pipe.xadd(RESULTS, {"data": json.dumps(RESULT)})
        if len(pipe) >= 10_000:
            pipe.execute()
    pipe.execute()
    out = str(tmp_path / "out")
    k, _ = await running(output_path=out, skill_name="reach", training_results_start_id="0")
    await wait_until(lambda: pending(redis_sync) == 0 and pending(redis_sync, RESULTS) == 0 and
                     redis_sync.xinfo_groups(EPISODES)[0]["entries-read"] == steps, timeout=300)
    # Each cycle's steps went into a part of their own.
    assert len(glob.glob(os.path.join(out, "*_reach.parquet.parts", "part-*.parquet"))) == steps // per_cycle
    await k.disconnect()
    final = os.path.join(out, "v2_rowkeep_unknown_reach.parquet")
    footer = pq.read_metadata(final)
    assert footer.num_rows == steps
    # Every entry was acknowledged before the merge: nothing is left to record, and the footer stays small.
    assert b"rowkeep.entries" not in (footer.metadata or {})
    assert footer.serialized_size < 256 * 1024
    assert pq.read_table(final, columns=["step_number"]).num_rows == steps


def stand_in_table(path, ids, footer):
    """A table file as an earlier version wrote it: its record lists every entry id in full.  With
    `footer` "oversized", blanks inside the record's JSON take the footer past pyarrow's default
    100 MB bound; with "damaged", the file ends before its footer."""
    record = '{"%s":[%s' % (EPISODES, ",".join(f'"{i}"' for i in ids))
    record += " " * (101_000_000 if footer == "oversized" else 0) + "]}"
    writer = pq.ParquetWriter(path, pa.schema([("step_number", pa.int64())]))
    writer.write_table(pa.table({"step_number": list(range(len(ids)))}))
    writer.add_key_value_metadata({b"rowkeep.entries": record.encode()})
    writer.close()
    if footer == "damaged":
        os.truncate(path, os.path.getsize(path) - 16)


@pytest.mark.parametrize("footer", ["oversized", "damaged"])
async def test_entries_taken_over_are_checked_against_a_table_past_the_footer_bound(
        redis_sync, redis_url, running, tmp_path, caplog, footer):
    out = tmp_path / "out"
    out.mkdir()
    redis_sync.xgroup_create(EPISODES, GROUP, id="0", mkstream=True)
    ids = [redis_sync.xadd(EPISODES, {"data": json.dumps(step(step_number=i))}).decode() for i in range(5)]
    # A consumer gone without a trace read them and wrote them into a table before it died.
    redis_sync.xreadgroup(GROUP, "gone", {EPISODES: ">"}, count=5)
    stand_in = str(out / "v2_rowkeep_earlier.parquet")
    stand_in_table(stand_in, ids, footer)
    if footer == "oversized":
        with pytest.raises(OSError, match="size limit"):
            pq.read_metadata(stand_in)
    caplog.set_level(logging.INFO, logger=LOGGER)
    k, _ = await running(output_path=str(out), skill_name="reach", attrs=EAGER_CLAIMS)
    if footer == "oversized":
        # Its record was read: the entries are acknowledged, not written again.
        await wait_until(lambda: any(r.getMessage() == "[Rowkeep] 5 entries taken over on 'orvia.episodes' are in "
                                     "tables written before; acknowledged them" for r in caplog.records), timeout=30)
        assert pending(redis_sync) == 0 and k._pending_rows == []
    else:
        # A record that cannot be read is said, and the entries are written rather than lost.
        await wait_until(lambda: len(k._pending_rows) == 5, timeout=30)
        assert any(r.levelname == "WARNING" and f"Could not read which stream entries {stand_in} holds" in r.getMessage()
                   for r in caplog.records)
    await k.disconnect()
    os.remove(stand_in)
    assert len(table_rows(str(out))) == (0 if footer == "oversized" else 5)
    assert pending(redis_sync) == 0
