"""An agent node answering steps over Redis until SIGTERM ends it:
`python node_child.py REDIS_URL CONSUMER FLAG_DIR`.

The schema is locked, so every step is answered at once, except one whose
`info` names `slow`: its step prints "stepping NAME" and waits until the file
NAME exists in FLAG_DIR.  The node logs at info level on the standard error
stream and prints "done" once its loop has ended."""
import asyncio
import logging
import os
import signal
import sys

import stepgate_standins as si
from orvia_core.networking.remote_agent.v2.stepgate import Stepgate


def component_class(flag_dir):
    base = si.component_class()

    class Component(base):
        async def compute_step(self, **kwargs):
            slow = kwargs["info"].get("slow")
            if slow:
                print("stepping", slow, flush=True)
                while not os.path.exists(os.path.join(flag_dir, slow)):
                    await asyncio.sleep(0.01)
            return await super().compute_step(**kwargs)

    return Component


async def main(url, consumer, flag_dir):
    node = Stepgate(si.make_context(), component_class(flag_dir), redis_url=url, consumer_name=consumer)
    await node.init()
    node._lock_schema(si.locked_bundle())
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, node.stop)
    try:
        await node.start()
    finally:
        await node.disconnect()


if __name__ == "__main__":
    logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(levelname)s %(name)s: %(message)s")
    asyncio.run(main(*sys.argv[1:4]))
    print("done", flush=True)
