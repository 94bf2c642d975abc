"""The telemetry sink; records what it is given (the platform would ship it to its service)."""


class TelemetryHistorian:
    def __init__(self):
        self.records = []

    def sink(self, category=None, data=None):
        self.records.append({"category": category, "data": data})


telemetry_historian = TelemetryHistorian()
