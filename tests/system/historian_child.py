"""A historian node as its own process: runs until SIGTERM, then shuts down in order.

    python historian_child.py REDIS_URL OUTPUT_PATH
"""
import asyncio
import signal
import sys

from orvia_core.networking.remote_historian.v2.rowkeeper import Rowkeeper


async def main(url, output_path):
    keeper = Rowkeeper(redis_url=url, output_path=output_path, skill_name="reach", training_results_start_id="0")
    await keeper.init()
    task = asyncio.create_task(keeper.start())
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    print("ready", flush=True)
    await stop.wait()
    await keeper.disconnect()
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2]))
