"""`Sensor`, one named observation the simulator provides, and `SensorSchema`, its JSON-described shape."""


class Sensor:
    def __init__(self, name, space=None):
        self.name = name
        self.space = space

    def get_name(self):
        return self.name

    def to_json(self) -> dict:
        return {"name": self.name, "space": self.space}

    @classmethod
    def from_json(cls, data):
        return cls(data["name"], data.get("space"))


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
