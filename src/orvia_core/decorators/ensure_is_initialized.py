"""Initialisation guards: refuse calls on objects that have not finished `init`."""
import functools


def ensure_is_initialized(fn):
    """Wraps a method so that it runs only once the instance's `_is_initialized` is true."""

    @functools.wraps(fn)
    def wrapper(self, *args, **kwargs):
        if not getattr(self, "_is_initialized", False):
            raise RuntimeError(f"{type(self).__name__}.{fn.__name__} called before init() completed")
        return fn(self, *args, **kwargs)

    return wrapper


def ensure_cls_is_initialized(cls):
    """Class-level guard; the class is returned as it is."""
    return cls
