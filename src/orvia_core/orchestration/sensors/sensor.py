"""`Sensor`: one named observation the simulator provides."""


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
