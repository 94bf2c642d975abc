"""A historian run in a process of its own: `python rk_run_child.py OUTPUT_PATH FIRST COUNT END`.

It starts (finishing what earlier runs left in OUTPUT_PATH), handles COUNT steps numbered from FIRST,
each followed by a training result (so each puts a part file into both parts folders), then shuts
down (END "disconnect") or stops itself with SIGSTOP to be killed there (END "stop"). Its log lines
go to stderr as "LEVEL message"."""
import asyncio
import logging
import os
import signal
import sys

from orvia_core.networking.remote_historian.v2 import rowkeeper as rk
from rk_messages import message, step


async def main(out, first, count, end):
    keeper = rk.Rowkeeper(output_path=out, skill_name="s", total_cycles=3)
    await keeper.init()
    for number in range(first, first + count):
        await keeper.process_message(message(step(step_number=number)))
        await keeper.process_message(
            message({"type": "ppo_training_result", "cycle": 0, "mean_reward": float(number)}))
    if end == "stop":
        os.kill(os.getpid(), signal.SIGSTOP)
    await keeper.disconnect()


if __name__ == "__main__":
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s")
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]))
