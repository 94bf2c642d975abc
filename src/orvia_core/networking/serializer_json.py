"""JSON-ready forms of platform objects (the orchestration's dependency graph)."""


class SerializerJson:
    @staticmethod
    def serialize_graph(graph) -> dict:
        """The graph as a mapping: its nodes and its edges in the graph's own order."""
        return {
            "nodes": [node for node in graph.nodes],
            "edges": [[u, v] for u, v in graph.edges],
        }
