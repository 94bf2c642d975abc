"""Merging part files into the final table: order, no parts, damaged parts, files that are not its own."""
import json
import logging
import os

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from orvia_core.networking.remote_historian.v2 import rowkeeper as rk
from rk_streams import recorded_entries

LOGGER = "orvia_core.networking.remote_historian.v2.rowkeeper"
compact = rk.Rowkeeper._compact_parts


def write_part(parts, name, values):
    os.makedirs(parts, exist_ok=True)
    pq.write_table(pa.table({"v": pa.array(values, pa.int64())}), os.path.join(parts, name))


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= logging.WARNING]


@pytest.mark.parametrize("names", [
    ["part-00000.parquet", "part-00001.parquet", "part-00003.parquet"],
    ["part-09999.parquet", "part-10000.parquet", "part-99999.parquet", "part-100000.parquet",
     "part-100001.parquet"],
])
def test_parts_merge_in_part_number_order(tmp_path, caplog, names):
    parts, final = str(tmp_path / "t.parquet.parts"), str(tmp_path / "t.parquet")
    for i, name in reversed(list(enumerate(names))):
        write_part(parts, name, [10 * i, 10 * i + 1])
    # A part still being written (hidden name) is not a part.
    write_part(parts, ".part-00002.parquet", [-1])
    compact(parts, final)
    assert pq.read_table(final).column("v").to_pylist() == [v for i in range(len(names)) for v in (10 * i, 10 * i + 1)]
    assert not os.path.exists(parts) and os.listdir(tmp_path) == ["t.parquet"]
    assert errors(caplog) == []


def test_many_row_groups_stream_into_one_file(tmp_path):
    parts, final = str(tmp_path / "p"), str(tmp_path / "f.parquet")
    os.makedirs(parts)
    table = pa.table({"v": pa.array(range(1000), pa.int64()), "s": [str(i) for i in range(1000)]})
    pq.write_table(table, os.path.join(parts, "part-00000.parquet"), row_group_size=100)
    compact(parts, final)
    assert pq.read_table(final).equals(table)


def test_no_parts_removes_the_directory(tmp_path, caplog):
    parts = tmp_path / "p"
    parts.mkdir()
    (parts / "notes.txt").write_text("x")
    (parts / ".part-00000.parquet").write_bytes(b"")
    compact(str(parts), str(tmp_path / "f.parquet"))
    assert os.listdir(tmp_path) == [] and errors(caplog) == []


@pytest.mark.parametrize("parts_dir, final", [(None, "f"), ("", "f"), ("absent", "f"), ("p", None), ("p", "")])
def test_nothing_to_do(tmp_path, caplog, parts_dir, final):
    write_part(str(tmp_path / "p"), "part-00000.parquet", [1])
    compact(parts_dir and str(tmp_path / parts_dir), final and str(tmp_path / final))
    assert os.listdir(tmp_path) == ["p"] and errors(caplog) == []


@pytest.mark.parametrize("spoil", ["damaged", "other schema", "a column more", "another type", "no final directory"])
def test_failures_leave_the_parts_and_no_final_file(tmp_path, caplog, spoil):
    parts, final = str(tmp_path / "p"), str(tmp_path / "out" / "f.parquet")
    os.makedirs(os.path.dirname(final))
    write_part(parts, "part-00000.parquet", [1])
    if spoil == "damaged":
        with open(os.path.join(parts, "part-00001.parquet"), "wb") as f:
            f.write(b"PAR1 not really")
    elif spoil == "other schema":
        pq.write_table(pa.table({"w": ["x"]}), os.path.join(parts, "part-00001.parquet"))
    elif spoil == "a column more":
        pq.write_table(pa.table({"v": pa.array([2], pa.int64()), "w": ["x"]}), os.path.join(parts, "part-00001.parquet"))
    elif spoil == "another type":
        pq.write_table(pa.table({"v": pa.array([2.5])}), os.path.join(parts, "part-00001.parquet"))
    else:
        write_part(parts, "part-00001.parquet", [2])
        os.rmdir(os.path.dirname(final))
    before = sorted(os.listdir(parts))
    compact(parts, final)
    assert sorted(os.listdir(parts)) == before
    assert not os.path.exists(final)
    if os.path.isdir(os.path.dirname(final)):
        assert os.listdir(os.path.dirname(final)) == []
    [line] = errors(caplog)
    head = f"[Rowkeep] Failed to compact 2 part file(s) from {parts} into {final}; leaving parts on disk: "
    assert line.startswith(head)
    # The cause names its kind, also where its text is only a path.
    kind, _, text = line[len(head):].partition(": ")
    assert kind.isidentifier() and text


def test_an_existing_final_file_is_never_replaced(tmp_path, caplog):
    parts, final = str(tmp_path / "p"), str(tmp_path / "f.parquet")
    write_part(str(tmp_path), "f.parquet", [7, 7, 7])
    # The next name is taken too (a final file, then a parts folder of another run).
    write_part(str(tmp_path), "f_1.parquet", [8])
    os.makedirs(tmp_path / "f_2.parquet.parts")
    write_part(parts, "part-00000.parquet", [1])
    compact(parts, final)
    assert pq.read_table(final).column("v").to_pylist() == [7, 7, 7]
    assert pq.read_table(str(tmp_path / "f_1.parquet")).column("v").to_pylist() == [8]
    assert pq.read_table(str(tmp_path / "f_3.parquet")).column("v").to_pylist() == [1]
    assert sorted(os.listdir(tmp_path)) == ["f.parquet", "f_1.parquet", "f_2.parquet.parts", "f_3.parquet"]
    assert errors(caplog) == [f"[Rowkeep] {final} already exists; the parts of {parts} were written to "
                              f"{tmp_path / 'f_3.parquet'} instead"]


def test_files_of_other_writes_are_left_alone(tmp_path):
    """Hidden files beside the final file, named as a derived temporary name would be, stay as they were."""
    parts, final = str(tmp_path / "f.parquet.parts"), str(tmp_path / "f.parquet")
    write_part(parts, "part-00000.parquet", [1])
    for name in (".f.parquet", ".f.parquet.tmp", "_f.parquet"):
        (tmp_path / name).write_bytes(b"another writer's")
    compact(parts, final)
    assert pq.read_table(final).column("v").to_pylist() == [1]
    assert sorted(os.listdir(tmp_path)) == [".f.parquet", ".f.parquet.tmp", "_f.parquet", "f.parquet"]
    assert all((tmp_path / n).read_bytes() == b"another writer's" for n in (".f.parquet", ".f.parquet.tmp", "_f.parquet"))


def test_a_directory_that_cannot_be_listed_raises(tmp_path, monkeypatch):
    parts = tmp_path / "p"
    write_part(str(parts), "part-00000.parquet", [1])
    real_listdir = os.listdir

    def listdir(path="."):
        if os.fspath(path) == str(parts):
            raise PermissionError(13, "Permission denied", str(parts))
        return real_listdir(path)

    # Root reads any directory whatever its mode: the listing itself fails here.
    monkeypatch.setattr(rk.os, "listdir", listdir)
    with pytest.raises(PermissionError):
        compact(str(parts), str(tmp_path / "f.parquet"))
    monkeypatch.undo()
    assert os.listdir(parts) == ["part-00000.parquet"] and not (tmp_path / "f.parquet").exists()


@pytest.mark.parametrize("spoiled", [None, 0, 63, 64, 129])
def test_many_parts_merge_in_order_and_any_other_schema_fails(tmp_path, caplog, spoiled):
    parts, final = str(tmp_path / "p"), str(tmp_path / "f.parquet")
    os.makedirs(parts)
    for i in range(130):
        if i == spoiled:
            pq.write_table(pa.table({"v": pa.array([float(i)])}), os.path.join(parts, f"part-{i:05d}.parquet"))
        else:
            write_part(parts, f"part-{i:05d}.parquet", [2 * i, 2 * i + 1])
    compact(parts, final)
    if spoiled is None:
        assert pq.read_table(final).column("v").to_pylist() == list(range(260))
        assert not os.path.exists(parts) and errors(caplog) == []
    else:
        assert not os.path.exists(final) and len(os.listdir(parts)) == 130
        [line] = errors(caplog)
        assert line.startswith(f"[Rowkeep] Failed to compact 130 part file(s) from {parts}")


def write_recorded_part(parts, name, values, ids, acknowledged_below=None):
    """A part as the historian writes it: a dictionary on its text column only, its entries' ids in its
    key-value metadata (as every version reads them), and the parts before it that held only acknowledged
    entries when it was written."""
    os.makedirs(parts, exist_ok=True)
    table = pa.table({"v": pa.array(values, pa.int64()), "s": [f"t{v % 3}" for v in values],
                      "x": pa.array([v / 8 for v in values])})
    with pq.ParquetWriter(os.path.join(parts, name), table.schema, use_dictionary=["s"]) as writer:
        writer.write_table(table)
        writer.add_key_value_metadata({"rowkeep.entries": json.dumps({"orvia.episodes": ids})})
        if acknowledged_below is not None:
            writer.add_key_value_metadata({"rowkeep.acknowledged_below": acknowledged_below})
    return table


def dictionary_columns(path):
    columns = pq.ParquetFile(path).metadata.row_group(0)
    return sorted(columns.column(i).path_in_schema for i in range(columns.num_columns)
                  if {"PLAIN_DICTIONARY", "RLE_DICTIONARY"} & set(columns.column(i).encodings))


@pytest.mark.parametrize("count, marks, recorded", [(1, {}, [0]), (3, {}, [0, 1, 2]), (3, {2: "2"}, [2]),
                                                     (3, {1: "1", 2: "1"}, [1, 2]), (3, {2: "2x"}, [0, 1, 2])])
def test_the_final_file_holds_the_parts_rows_and_their_entries(tmp_path, caplog, count, marks, recorded):
    """One part becomes the final file itself (nothing read or written again); several are merged with a
    dictionary on the text columns only. Either way the file shows its readers the same table and records
    the entries of the parts after the last acknowledged mark a part carries (a damaged one counts as none)."""
    parts, final = str(tmp_path / "f.parquet.parts"), str(tmp_path / "f.parquet")
    tables = [write_recorded_part(parts, f"part-{i:05d}.parquet", [10 * i, 10 * i + 1], [f"{i}-0", f"{i}-1"],
                                  marks.get(i)) for i in range(count)]
    first = os.stat(os.path.join(parts, "part-00000.parquet")).st_ino
    compact(parts, final)
    assert os.listdir(tmp_path) == ["f.parquet"] and errors(caplog) == []
    merged = pa.concat_tables(tables)
    assert pq.read_table(final).equals(merged) and pq.read_table(final).schema.metadata is None
    assert recorded_entries(final) == {"orvia.episodes": [f"{i}-{n}" for i in recorded for n in (0, 1)]}
    assert dictionary_columns(final) == ["s"]
    assert (os.stat(final).st_ino == first) == (count == 1)


@pytest.mark.parametrize("part", ["hard link", "symbolic link", "damaged"])
def test_a_single_part_that_cannot_become_the_final_file_as_it_is(tmp_path, caplog, part):
    """A part with another name elsewhere is merged into a file of its own (what the other name shows stays
    as it was); a damaged one fails the compaction as any damaged part does."""
    parts, final = str(tmp_path / "f.parquet.parts"), str(tmp_path / "f.parquet")
    elsewhere = str(tmp_path / "kept" / "elsewhere.parquet")
    table = write_recorded_part(os.path.dirname(elsewhere), "elsewhere.parquet", [1, 2], ["1-0", "2-0"])
    os.makedirs(parts)
    name = os.path.join(parts, "part-00000.parquet")
    if part == "hard link":
        os.link(elsewhere, name)
    elif part == "symbolic link":
        os.symlink(elsewhere, name)
    else:
        with open(name, "wb") as f:
            f.write(b"PAR1 not really")
    before = open(elsewhere, "rb").read()
    compact(parts, final)
    assert open(elsewhere, "rb").read() == before and os.stat(elsewhere).st_nlink == 1
    if part == "damaged":
        assert os.listdir(parts) == ["part-00000.parquet"] and not os.path.exists(final)
        [line] = errors(caplog)
        assert line.startswith(f"[Rowkeep] Failed to compact 1 part file(s) from {parts} into {final}; ")
    else:
        assert not os.path.exists(parts) and errors(caplog) == []
        assert not os.path.islink(final) and os.stat(final).st_ino != os.stat(elsewhere).st_ino
        assert pq.read_table(final).equals(table)
