"""SensorSchema: the JSON-described shape of one sensor."""


class SensorSchema:
    """A sensor's name and its space description (the space's JSON form)."""

    def __init__(self, name, space=None, **extra):
        self.name = name
        self.space = space
        self.extra = extra

    @classmethod
    def from_json(cls, data):
        if not isinstance(data, dict) or "name" not in data:
            raise ValueError(f"Invalid sensor schema: {data!r}")
        fields = dict(data)
        return cls(fields.pop("name"), fields.pop("space", None), **fields)

    def to_json(self):
        return {"name": self.name, "space": self.space, **self.extra}

    def __eq__(self, other):
        return isinstance(other, SensorSchema) and self.to_json() == other.to_json()

    def __repr__(self):
        return f"SensorSchema(name={self.name!r})"
