"""Initialisation guards: refuse calls on objects whose init() has not completed."""
import asyncio
import functools


def _refuse(obj, name):
    raise RuntimeError(f"{type(obj).__name__}.{name}() called before init() completed")


def ensure_is_initialized(func):
    """Wraps a method so that it runs only once `self._is_initialized` is true."""
    name = getattr(func, "__name__", "method")

    # asyncio also recognises coroutine functions written in C++.
    if asyncio.iscoroutinefunction(func):
        @functools.wraps(func)
        async def async_guard(self, *args, **kwargs):
            if not getattr(self, "_is_initialized", False):
                _refuse(self, name)
            return await func(self, *args, **kwargs)
        return async_guard

    @functools.wraps(func)
    def guard(self, *args, **kwargs):
        if not getattr(self, "_is_initialized", False):
            _refuse(self, name)
        return func(self, *args, **kwargs)
    return guard


def ensure_cls_is_initialized(cls):
    """Class decorator: marks the class as guarded and returns it unchanged."""
    cls.__orvia_guarded__ = True
    return cls
