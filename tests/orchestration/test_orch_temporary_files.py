"""Writes through a temporary file: no other file of the folder is taken, overwritten or left behind."""
import errno
import os
import tarfile

import pytest

from orch_members import agent
from orch_writes import WRITES, run
from orvia_core.singletons.telemetry_historian import telemetry_historian


@pytest.fixture(autouse=True)
def no_telemetry_left():
    yield
    telemetry_historian.records.clear()


def listing(d):
    return {p: (d / p).read_bytes() for p in os.listdir(d) if (d / p).is_file()}


@pytest.mark.parametrize("write,output,others", list(WRITES.values()), ids=list(WRITES))
async def test_files_of_other_names_are_left_alone(orch, tmp_path, write, output, others):
    orch.add_agent(agent("a"))
    kept = {name: f"kept {name}".encode() for name in others}
    for name, content in kept.items():
        (tmp_path / name).write_bytes(content)

    await run(write(orch, tmp_path))

    files = listing(tmp_path)
    assert files.pop(output)
    assert files == kept
    # Created as any new file is: readable by others as the umask allows, not private to the owner.
    umask = os.umask(0o022)
    os.umask(umask)
    assert (tmp_path / output).stat().st_mode & 0o777 == 0o666 & ~umask


@pytest.mark.parametrize("write,output,others", list(WRITES.values()), ids=list(WRITES))
async def test_a_failed_write_leaves_the_folder_as_it_was(orch, tmp_path, monkeypatch, write, output, others):
    orch.add_agent(agent("a"))
    (tmp_path / output).write_bytes(b"earlier")

    def full_disk(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", full_disk)
    with pytest.raises(OSError, match="No space left"):
        await run(write(orch, tmp_path))
    assert listing(tmp_path) == {output: b"earlier"}


def test_members_named_like_a_temporary_file_get_their_own_packages(orch, tmp_path):
    names = [".x.partial", "x", ".x.partial.tar.gz", ".orvia-0000000000000000.tmp"]
    for name in names:
        orch.add_agent(agent(name))
    orch.export_as_controller(str(tmp_path))

    assert sorted(os.listdir(tmp_path)) == sorted(f"{name}.tar.gz" for name in names)
    for name in names:
        with tarfile.open(tmp_path / f"{name}.tar.gz", "r:gz") as tar:
            assert tar.extractfile("./agent_as_controller/agent.txt").read() == name.encode()


# The writes that replace a file of a name the caller gives.
REPLACING = {name: WRITES[name][:2] for name in ("document", "bundle manifest")}


@pytest.mark.parametrize("write,output", list(REPLACING.values()), ids=list(REPLACING))
@pytest.mark.parametrize("mode", [0o600, 0o640, 0o666], ids=oct)
async def test_a_replaced_file_keeps_its_mode(orch, tmp_path, write, output, mode):
    orch.add_agent(agent("a"))
    (tmp_path / output).write_bytes(b"earlier")
    os.chmod(tmp_path / output, mode)

    await run(write(orch, tmp_path))

    assert (tmp_path / output).read_bytes() != b"earlier"
    assert (tmp_path / output).stat().st_mode & 0o7777 == mode


@pytest.mark.parametrize("write,output", list(REPLACING.values()), ids=list(REPLACING))
@pytest.mark.parametrize("target_exists", [True, False], ids=["target", "dangling"])
async def test_a_link_stays_a_link_and_the_file_it_points_to_is_written(orch, tmp_path, write, output,
                                                                         target_exists):
    orch.add_agent(agent("a"))
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    target = elsewhere / "kept.json"
    if target_exists:
        target.write_bytes(b"earlier")
        os.chmod(target, 0o600)
    link = os.path.join("..", "elsewhere", "kept.json")
    os.symlink(link, out / output)

    await run(write(orch, out))

    assert os.readlink(out / output) == link
    assert os.listdir(elsewhere) == ["kept.json"]
    assert target.read_bytes() not in (b"", b"earlier")
    umask = os.umask(0o022)
    os.umask(umask)
    assert target.stat().st_mode & 0o7777 == (0o600 if target_exists else 0o666 & ~umask)


@pytest.mark.parametrize("write,output", list(REPLACING.values()), ids=list(REPLACING))
async def test_a_link_that_loops_fails_the_write_and_stays(orch, tmp_path, write, output):
    orch.add_agent(agent("a"))
    os.symlink(output, tmp_path / output)  # points to itself
    with pytest.raises(OSError) as failure:
        await run(write(orch, tmp_path))
    assert failure.value.errno == errno.ELOOP
    assert os.readlink(tmp_path / output) == output
    assert [name for name in os.listdir(tmp_path) if name.startswith(".")] == []
