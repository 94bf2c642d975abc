"""Temporaries of published files: one naming scheme, read the same by every writer and every recovery."""
import os

import pytest

from orvia_core._testing import _rtprobe as rt
from orvia_core.orchestration import orchestration as orch_mod
from orvia_core.singletons.telemetry_historian import telemetry_historian
from orvia_core.utils import legacy_import_rewrite

HEX = "0123456789ab"


@pytest.mark.parametrize("path,target", [
    (f".x.parquet.{HEX}.tmp", "x.parquet"),
    (f"/out/.x.parquet.parts.{HEX}.tmp", "/out/x.parquet.parts"),
    (f"/out/..x.{HEX}.tmp", "/out/.x"),
    # Being made: it takes its name only once locked, so no recovery may take it.
    (f".x.parquet.{HEX}.tmp.new", ""),
    # Another's: visible, too short or long a random part, not lower-case hexadecimal, no name.
    (f"x.parquet.{HEX}.tmp", ""),
    (f".x.parquet.{HEX[:-1]}.tmp", ""),
    (f".x.parquet.f{HEX}.tmp", ""),
    (f".x.parquet.{HEX.upper()}.tmp", ""),
    (f"..{HEX}.tmp", ""),
    (".x.parquet.tmp", ""),
])
def test_the_name_recovery_reads(path, target):
    assert rt.temporary_target(path) == target


@pytest.fixture
def fsynced(monkeypatch):
    """The paths of the files flushed to disk through os.fsync."""
    seen, real = [], os.fsync

    def fsync(fd):
        seen.append(os.readlink(f"/proc/self/fd/{fd}"))
        return real(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    return seen


def export_document(folder):
    path = folder / "o.json"
    try:
        orch_mod.Orchestration().export(str(path))
    finally:
        telemetry_historian.records.clear()
    return path


def rewrite_imports(folder):
    path = folder / "main.py"
    path.write_text("import brisklet\n")
    assert legacy_import_rewrite.rewrite_legacy_brisklet_imports_in_tree(str(folder)) == 1
    return path


@pytest.mark.parametrize("write", [export_document, rewrite_imports])
def test_a_writer_flushes_a_temporary_that_recovery_knows(tmp_path, fsynced, write):
    # The compiled modules' writers and the host layer's one follow the same scheme.
    final = write(tmp_path)
    [flushed] = fsynced
    assert os.path.dirname(flushed) == str(tmp_path) and os.path.basename(flushed).startswith(".")
    assert rt.temporary_target(flushed) == str(final)
    assert os.listdir(tmp_path) == [final.name]
