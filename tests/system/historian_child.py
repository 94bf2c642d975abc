"""A historian node as its own process: runs until SIGTERM, then shuts down in order.

    python historian_child.py REDIS_URL OUTPUT_PATH [GRACE_S]

Prints "ready" and its consumer name once it runs. GRACE_S sets how long its
heartbeat outlives it when it is killed.
"""
import asyncio
import signal
import sys

from orvia_core.networking.remote_historian.v2.rowkeeper import Rowkeeper


async def main(url, output_path, grace_s=None):
    keeper = Rowkeeper(redis_url=url, output_path=output_path, skill_name="reach", training_results_start_id="0")
    if grace_s is not None:
        keeper.CONSUMER_GRACE_S = float(grace_s)
    await keeper.init()
    task = asyncio.create_task(keeper.start())
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    print("ready", keeper.consumer_name, flush=True)
    await stop.wait()
    await keeper.disconnect()
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:4]))
