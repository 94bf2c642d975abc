"""Observation and action spaces (Box, Discrete, Dict) with JSON forms, flattening and shapes."""
import math


class Space:
    """Base of the spaces: `shape`, `flatten()`, `to_json()`."""

    shape = None

    def flatten(self):
        return Box(-math.inf, math.inf, (self.flat_dim(),))

    def flat_dim(self):
        return int(math.prod(self.shape)) if self.shape else 1

    # Action spaces: the space of an action mask and the mask that allows
    # every action.  Continuous spaces have no mask.
    def get_action_mask_space(self):
        return None

    def get_no_action_mask(self):
        return None

    def __eq__(self, other):
        return type(self) is type(other) and self.to_json() == other.to_json()

    def __repr__(self):
        return f"{type(self).__name__}({self.to_json()!r})"


class Box(Space):
    """A box of real values with a shape and scalar bounds."""

    def __init__(self, low=-math.inf, high=math.inf, shape=(1,)):
        self.low = float(low)
        self.high = float(high)
        self.shape = tuple(int(d) for d in shape)

    def flatten(self):
        return Box(self.low, self.high, (self.flat_dim(),))

    def to_json(self):
        return {"type": "Box", "low": _num(self.low), "high": _num(self.high), "shape": list(self.shape)}


class Discrete(Space):
    """One of `n` integer choices; flattens one-hot."""

    def __init__(self, n):
        self.n = int(n)
        self.shape = ()

    def flat_dim(self):
        return self.n

    def get_action_mask_space(self):
        return Box(0, 1, (self.n,))

    def get_no_action_mask(self):
        return [1] * self.n

    def to_json(self):
        return {"type": "Discrete", "n": self.n}


class Dict(Space):
    """Named sub-spaces, in insertion order."""

    def __init__(self, spaces=None, **kwargs):
        self.spaces = dict(spaces or {}, **kwargs)
        self.shape = None

    def __getitem__(self, key):
        return self.spaces[key]

    def __contains__(self, key):
        return key in self.spaces

    def __iter__(self):
        return iter(self.spaces)

    def __len__(self):
        return len(self.spaces)

    def keys(self):
        return self.spaces.keys()

    def items(self):
        return self.spaces.items()

    def flat_dim(self):
        return sum(s.flat_dim() for s in self.spaces.values())

    def to_json(self):
        return {"type": "Dict", "spaces": {k: s.to_json() for k, s in self.spaces.items()}}


def _num(v):
    return v if math.isfinite(v) else ("inf" if v > 0 else "-inf")


def from_json(data):
    """Builds a space from its JSON form (as `to_json` gives it)."""
    if not isinstance(data, dict) or "type" not in data:
        raise ValueError(f"Invalid space description: {data!r}")
    kind = data["type"]
    if kind == "Box":
        return Box(float(data.get("low", -math.inf)), float(data.get("high", math.inf)),
                   tuple(data.get("shape", (1,))))
    if kind == "Discrete":
        return Discrete(data["n"])
    if kind == "Dict":
        return Dict({k: from_json(v) for k, v in data.get("spaces", {}).items()})
    raise ValueError(f"Unknown space type: {kind!r}")


__all__ = ["Space", "Box", "Discrete", "Dict", "from_json"]
