"""Two historians in one process: `python rk_pair_child.py OUTPUT_PATH...`.

One historian per output path, all in this process and on one event loop; each writes steps 0-2
(each followed by a training result), then all shut down together, so their merges run at once on
worker threads, the first merges of this process."""
import asyncio
import sys

from rk_runs import started, write


async def main(outs):
    keepers = [await started(out) for out in outs]
    for keeper in keepers:
        for number in range(3):
            await write(keeper, number)
    await asyncio.gather(*(keeper.disconnect() for keeper in keepers))


if __name__ == "__main__":
    # The lock changes hands as often as it can, so a thread that waits while it holds it is met.
    sys.setswitchinterval(1e-6)
    asyncio.run(main(sys.argv[1:]))
