"""An agent node answering info requests over Redis until a signal ends it:
`python info_child.py REDIS_URL HOW HELD`.

The schema is locked, so every info request is answered at once, except
those whose `request_id` starts with "held": their replies wait inside
`publish_message` for good.  The child prints "held" once HELD of them wait.
HOW says what ends it: "sigint" (the interpreter's own Ctrl-C handling
cancels the main task) or "cancel" (SIGUSR1 cancels the read loop's task).
It prints "done" once the event loop has closed."""
import asyncio
import signal
import sys

import stepgate_standins as si
from orvia_core.networking.remote_agent.v2.stepgate import Stepgate


async def main(url, how, held_count):
    node = Stepgate(si.make_context(), si.component_class(), redis_url=url)
    node.STOP_GRACE_PERIOD = 0.5
    await node.init()
    node._lock_schema(si.locked_bundle())
    publish = node.publish_message
    held = []

    async def holding_publish(reply, correlation_id=None, unique_id=None):
        if str(reply.get("request_id")).startswith("held"):
            held.append(reply["request_id"])
            if len(held) == held_count:
                print("held", flush=True)
            await asyncio.Event().wait()
        return await publish(reply, correlation_id=correlation_id, unique_id=unique_id)

    node.publish_message = holding_publish
    if how == "sigint":
        await node.start()
        return
    loop_task = asyncio.create_task(node.start())
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, loop_task.cancel)
    try:
        await loop_task
    except asyncio.CancelledError:
        pass


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3])))
    except KeyboardInterrupt:
        pass
    print("done", flush=True)
