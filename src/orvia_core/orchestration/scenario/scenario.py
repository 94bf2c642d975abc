"""`Scenario`: one training scenario, a mapping of settings."""


class Scenario:
    def __init__(self, config=None):
        self.config = {} if config is None else config

    def to_json(self) -> dict:
        return dict(self.config)

    @classmethod
    def from_json(cls, data):
        return cls(dict(data))

    def __repr__(self):
        return f"Scenario({self.config!r})"
