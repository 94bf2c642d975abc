"""A historian process whose drain is cancelled at one moment of its write:
`python rk_drain_child.py REDIS_URL OUTPUT_PATH STEPS MOMENT`.

It reads STEPS steps from the stream, starts a drain, cancels it at MOMENT and shuts down; it prints
one JSON line: whether the cancelled drain ended while its write was still running on its thread.
Moments: "inside" (the write under way), "twice" (two cancels while it is under way), "end" (the write
done on its thread, the drain not yet resumed), "pause" (between a failed attempt and the next)."""
import asyncio
import json
import logging
import sys
import threading

from orvia_core.networking.remote_historian.v2 import rowkeeper as rk


async def until(predicate, timeout=60.0):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not predicate():
        if loop.time() > deadline:
            raise TimeoutError("condition not reached")
        await asyncio.sleep(0.005)


class FirstFailure(logging.Handler):
    """Sets an event at the drain's warning for a failed attempt: its pause comes next, with no await between."""

    def __init__(self, event):
        super().__init__()
        self.event = event

    def emit(self, record):
        if "failed (attempt 1/" in record.getMessage():
            self.event.set()


async def main(url, out, steps, moment):
    keeper = rk.Rowkeeper(redis_url=url, output_path=out)
    keeper.FLUSH_RETRY_DELAY_S = 30.0
    await keeper.init()
    loop_task = asyncio.create_task(keeper.start())
    await until(lambda: len(keeper._pending_rows) == steps)

    loop = asyncio.get_running_loop()
    real_flush = keeper._flush_rows
    entered, release, failed = asyncio.Event(), threading.Event(), asyncio.Event()
    state = {"inside": False, "calls": 0}

    def flush(rows):
        state["calls"] += 1
        state["inside"] = True
        try:
            if moment == "pause" and state["calls"] == 1:
                raise OSError(5, "Input/output error")
            if moment != "end":
                loop.call_soon_threadsafe(entered.set)
                release.wait(60)
            real_flush(rows)
            if moment == "end":
                loop.call_soon_threadsafe(entered.set)
                release.wait(60)
        finally:
            state["inside"] = False

    keeper._flush_rows = flush
    rk.logger.addHandler(FirstFailure(failed))
    drain = asyncio.create_task(keeper._drain_pending())
    await (failed if moment == "pause" else entered).wait()
    drain.cancel()
    if moment == "twice":
        await asyncio.sleep(0)
        drain.cancel()
    ended_inside = []
    drain.add_done_callback(lambda _: ended_inside.append(state["inside"]))
    await asyncio.sleep(0.05)  # the cancelled drain may end here only if it leaves its write behind
    release.set()
    outcome = (await asyncio.gather(drain, return_exceptions=True))[0]
    keeper._flush_rows = real_flush
    loop_task.cancel()
    await asyncio.gather(loop_task, return_exceptions=True)
    print(json.dumps({"ended_inside_write": ended_inside[0], "cancelled": isinstance(outcome, asyncio.CancelledError),
                      "left_in_buffer": len(keeper._pending_rows)}))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]))
