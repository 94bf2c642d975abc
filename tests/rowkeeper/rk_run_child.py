"""A historian run that is killed while it writes: `python rk_run_child.py OUTPUT_PATH SKILL STEP MARKER`.

It handles one step (numbered STEP) and one training result, which put a part file into each parts
folder, then creates MARKER and waits there to be killed."""
import asyncio
import sys
import time

from orvia_core.networking.remote_historian.v2 import rowkeeper as rk
from rk_messages import message, step


async def main(out, skill, number, marker):
    keeper = rk.Rowkeeper(output_path=out, skill_name=skill, total_cycles=3)
    await keeper.init()
    await keeper.process_message(message(step(step_number=number)))
    await keeper.process_message(message({"type": "ppo_training_result", "cycle": 0, "mean_reward": float(number)}))
    open(marker, "w").close()
    time.sleep(120)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]))
