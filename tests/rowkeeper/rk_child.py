"""A historian process for crash tests: `python rk_child.py REDIS_URL OUTPUT_PATH MARKER`.

It writes the first 10 steps it reads into a part file, then stops inside the write of the next
5 (its part open) after creating MARKER, and waits there to be killed."""
import asyncio
import sys
import time

from orvia_core.networking.remote_historian.v2 import rowkeeper as rk


async def until(predicate):
    while not predicate():
        await asyncio.sleep(0.01)


async def main(url, out, marker):
    keeper = rk.Rowkeeper(redis_url=url, output_path=out)
    keeper.CONSUMER_GRACE_S = 1.0  # killed by the test: its entries are taken over once its heartbeat lapses
    await keeper.init()
    task = asyncio.create_task(keeper.start())
    await until(lambda: len(keeper._pending_rows) >= 10)
    await keeper._drain_pending()
    await until(lambda: len(keeper._pending_rows) >= 5)
    open_part = keeper._ensure_writer

    def stop_inside_the_write():
        open_part()
        open(marker, "w").close()
        time.sleep(120)

    keeper._ensure_writer = stop_inside_the_write
    await keeper._drain_pending()
    await task


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:4]))
