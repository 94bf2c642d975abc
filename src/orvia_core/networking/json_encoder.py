"""JSON encoder for values plain JSON cannot hold (arrays, sets, bytes, records, enums, dates, paths)."""
import dataclasses
import datetime
import enum
import json
import pathlib
import uuid


class JsonEncoder(json.JSONEncoder):
    def default(self, o):
        if hasattr(o, "tolist"):  # array-likes and their scalars
            return o.tolist()
        if hasattr(o, "model_dump"):
            return o.model_dump(mode="json")
        if dataclasses.is_dataclass(o) and not isinstance(o, type):
            return dataclasses.asdict(o)
        if isinstance(o, enum.Enum):
            return o.value
        if isinstance(o, (set, frozenset, tuple)):
            return list(o)
        if isinstance(o, (bytes, bytearray)):
            return o.decode("utf-8", errors="replace")
        if isinstance(o, (datetime.datetime, datetime.date, datetime.time)):
            return o.isoformat()
        if isinstance(o, (uuid.UUID, pathlib.PurePath)):
            return str(o)
        return super().default(o)
