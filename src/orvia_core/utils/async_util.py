"""Running coroutine functions from plain, synchronous code."""
import asyncio
import functools
import threading


def async_to_sync(fn):
    """A plain callable that runs `fn(*args, **kwargs)` to its end and returns its result."""

    @functools.wraps(fn)
    def run(*args, **kwargs):
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            return asyncio.run(fn(*args, **kwargs))
        # A loop runs on this thread: drive the coroutine on a loop of its own.
        box = {}

        def worker():
            try:
                box["result"] = asyncio.run(fn(*args, **kwargs))
            except BaseException as exc:  # handed back to the caller below
                box["error"] = exc

        thread = threading.Thread(target=worker)
        thread.start()
        thread.join()
        if "error" in box:
            raise box["error"]
        return box.get("result")

    return run
