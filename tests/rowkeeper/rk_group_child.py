"""A historian of a consumer group in a process of its own:
`python rk_group_child.py REDIS_URL OUTPUT_PATH [CONSUMER_NAME]`.

RK_ATTRS (JSON) sets attributes of the processor before it starts. RK_KILL_AT_CYCLE_ROW="before:N" or
"after:N" has the process SIGKILL itself just before (or just after) its Nth cycle row is published. It prints "ready" once its loop
runs, then runs until SIGTERM and shuts down in order; its log lines go to stderr."""
import asyncio
import json
import logging
import os
import signal
import sys

from orvia_core.networking.remote_historian.v2.rowkeeper import Rowkeeper


def kill_at_cycle_row(keeper, where):
    if not where:
        return
    point, nth = where.split(":")
    write, rows = keeper._write_cycle_summary, []

    def write_then_maybe_die(average_reward, skill_name):
        rows.append(average_reward)
        last = len(rows) == int(nth)
        if last and point == "before":
            os.kill(os.getpid(), signal.SIGKILL)
        write(average_reward, skill_name)
        if last and point == "after":
            os.kill(os.getpid(), signal.SIGKILL)

    keeper._write_cycle_summary = write_then_maybe_die


async def main(url, output_path, consumer=None):
    keeper = Rowkeeper(redis_url=url, output_path=output_path, skill_name="reach", training_results_start_id="0")
    if consumer:
        keeper.consumer_name = consumer
    for name, value in json.loads(os.environ.get("RK_ATTRS", "{}")).items():
        setattr(keeper, name, value)
    kill_at_cycle_row(keeper, os.environ.get("RK_KILL_AT_CYCLE_ROW"))
    await keeper.init()
    task = asyncio.create_task(keeper.start())
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    while not keeper._is_running and not task.done():
        await asyncio.sleep(0.01)
    print("ready" if keeper._is_running else "ended", flush=True)
    await stop.wait()
    await keeper.disconnect()
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)


if __name__ == "__main__":
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s")
    asyncio.run(main(*sys.argv[1:4]))
