"""`Perceptor`: a named plugin that derives further observations from the sensors."""


class Perceptor:
    def __init__(self, name, impl=None, impl_cls=None, config=None):
        self.name = name
        self.impl = impl
        self.impl_cls = impl_cls
        self.json_impl = None
        self.config = config
        self.initialized = False

    def get_name(self):
        return self.name

    async def init(self):
        self.initialized = True

    def to_json(self) -> dict:
        return {"name": self.name, "impl": {"url": self.impl}, "config": self.config}

    @classmethod
    def from_json(cls, data):
        return cls(data["name"], impl=(data.get("impl") or {}).get("url"), config=data.get("config"))
