"""The orchestration's writes of a file whose name the caller gives or knows, for the tests of how they write."""
import inspect
import io
import json
import tarfile


async def run(result):
    return await result if inspect.isawaitable(result) else result


# Each write: how it is made into folder `d` (an orchestration with the member "a"), the file it writes there, and
# files that the write must leave alone (hidden names that belong to someone else, among them ones a fixed
# temporary name would have taken).
WRITES = {
    "document": (lambda o, d: o.export(str(d / "x.json")), "x.json", [".x.json.partial", ".x.json"]),
    "bundle manifest": (lambda o, d: o.export_local(str(d)), "the_agent.json",
                        [".the_agent.json.partial", ".the_agent.json"]),
    "controller package": (lambda o, d: o.export_as_controller(str(d)), "a.tar.gz",
                           [".a.partial.tar.gz", ".a.partial", ".a.tar.gz"]),
}


def is_whole(write, data, member="a"):
    """Whether `data` is all that `write` writes for an orchestration of the one member `member`: its document, or
    the member's package."""
    if write == "controller package":
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
            return tar.extractfile("./agent_as_controller/agent.txt").read() == member.encode()
    return [a["name"] for a in json.loads(data)["agents"]] == [member]
