// The cycle summary table: one metadata row, then one row per accepted
// training result, each written into a part file of its own.
#include "rowkeeper/rowkeeper.hpp"

#include <cstdio>
#include <string>

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

[[noreturn]] void not_initialized() {
    orv::raise(PyExc_RuntimeError, "Historian cycle schema not initialized");
}

nb::object cycle_schema() {
    nb::object pa = B->pa;
    nb::object field = pa.attr("field");
    nb::list fields;
    fields.append(field("cycle_index", pa.attr("int64")()));
    fields.append(field("average_reward", pa.attr("float64")()));
    fields.append(field("skill_name", pa.attr("utf8")()));
    fields.append(field("total_cycles", pa.attr("int64")()));
    fields.append(field("is_metadata", pa.attr("bool_")()));
    return pa.attr("schema")(fields);
}

// A one-row table of the cycle schema; fails without touching any writer
// when a value does not fit its column.
nb::object one_row(nb::handle schema, nb::handle cycle_index, nb::handle average_reward, nb::handle skill_name,
                   nb::handle total_cycles, bool is_metadata) {
    nb::object pa = B->pa;
    nb::object array = pa.attr("array");
    nb::list arrays;
    nb::handle values[] = {cycle_index, average_reward, skill_name, total_cycles};
    for (size_t i = 0; i < 4; ++i) {
        nb::list one;
        one.append(values[i]);
        arrays.append(array(one, nb::arg("type") = schema.attr("field")(i).attr("type")));
    }
    nb::list flag;
    flag.append(nb::bool_(is_metadata));
    arrays.append(array(flag, nb::arg("type") = pa.attr("bool_")()));
    return pa.attr("Table").attr("from_arrays")(arrays, nb::arg("schema") = schema);
}

// The skill name as the text column takes it: its text form, unencodable
// characters written as U+FFFD (with one warning); none stays none.
nb::object skill_text(nb::handle value) {
    if (value.is_none()) return nb::none();
    bool replaced = false;
    nb::object text = utf8_writable(orv::str(value), replaced);
    if (replaced) warn_unencodable("skill_name", 1);
    return text;
}

// Drops a cycle writer that failed while writing or closing, with its
// unfinished file, so no damaged part reaches the summary; a metadata row
// that was in it is written again into the next part.
void drop_failed_writer(nb::handle self, nb::handle writer, bool held_metadata) {
    self.attr("_cycle_writer") = nb::none();
    nb::object path = nb::none();
    try {
        path = writer.attr("where");
    } catch (...) {
        orv::ordinary_error();
    }
    try {
        writer.attr("close")();
    } catch (...) {
        orv::ordinary_error();
    }
    // A part gone from its hidden name was published: the metadata row it
    // holds is in the summary.
    bool published = false;
    if (PyUnicode_Check(path.ptr())) {
        try {
            if (orv::truthy(B->os_path.attr("lexists")(path))) B->os.attr("remove")(path);
            else published = true;
        } catch (...) {
            nb::object err = orv::ordinary_error();
            logger.warning("[Rowkeep] Could not remove failed cycle part %s: %s", path, err);
        }
    }
    if (held_metadata && !published) {
        self.attr("_cycle_metadata_written") = false;
        self.attr(K("_cycle_metadata_writer")) = nb::none();
    }
}

}  // namespace

std::string part_file_name(long n) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "part-%05ld.parquet", n);
    return buf;
}

nb::object open_hidden_part(nb::handle parts_dir, nb::handle index_attr, nb::handle self, nb::handle schema) {
    long index = nb::cast<long>(self.attr(index_attr));
    nb::object final_path;
    // A part number is used once: a part left by an earlier process stays.
    do {
        final_path = B->os_path.attr("join")(parts_dir, nb::str(part_file_name(index).c_str()));
        ++index;
        self.attr(index_attr) = index;  // moves before the open: a failed open uses up its number
    } while (orv::truthy(B->os_path.attr("lexists")(final_path)));
    return open_part_writer(final_path, schema, nb::handle());
}

namespace {

nb::object make_table_memory_pool() {
    nb::object pa = B->pa;
    // A default the process chose for itself is kept.
    if (orv::truthy(B->os.attr("environ").attr("get")("ARROW_DEFAULT_MEMORY_POOL")))
        return pa.attr("default_memory_pool")();
    try {
        return pa.attr("jemalloc_memory_pool")();
    } catch (nb::python_error &e) {
        // A pyarrow built without it.
        if (!e.matches(PyExc_Exception)) throw;
        return pa.attr("default_memory_pool")();
    }
}

}  // namespace

// jemalloc where pyarrow has it: it keeps the pages a batch freed for the
// next one for a moment, where pyarrow's default pool gives them back at
// once, so that every row group of a merge and every part of a drain paid
// again to have the system fault in and clear (huge) pages.
nb::handle table_memory_pool() { return ORV_ONCE(make_table_memory_pool()); }

nb::object open_part_writer(nb::handle part_path, nb::handle schema, nb::handle use_dictionary) {
    nb::object hidden = part_temporary_path(part_path);
    try {
        nb::handle pool = table_memory_pool();
        if (use_dictionary.is_valid())
            return B->pq.attr("ParquetWriter")(hidden, schema, nb::arg("use_dictionary") = use_dictionary,
                                               nb::arg("memory_pool") = pool);
        return B->pq.attr("ParquetWriter")(hidden, schema, nb::arg("memory_pool") = pool);
    } catch (...) {
        nb::object err = orv::ordinary_error();
        try {
            B->os.attr("remove")(hidden);
        } catch (...) {
            orv::ordinary_error();
        }
        raise_again(err);
    }
}

void seal_part(nb::handle writer, nb::handle fence_owner) {
    nb::object hidden = writer.attr("where");
    writer.attr("close")();
    publish_part(hidden, fence_owner);
}

void ensure_cycle_writer(nb::object self) {
    if (!self.attr("_cycle_writer").is_none()) return;
    nb::object parts_dir = self.attr("_cycle_parts_dir");
    if (parts_dir.is_none() || !orv::truthy(parts_dir)) not_initialized();
    if (self.attr("_cycle_schema").is_none()) self.attr("_cycle_schema") = cycle_schema();
    // The parts folder is this run's alone (made with its lock held); a new
    // one starts a new cycle summary, with its metadata row.
    claim_parts_dir(self, true);
    parts_dir = self.attr("_cycle_parts_dir");
    self.attr("_cycle_writer") = open_hidden_part(parts_dir, K("_cycle_part_index"), self, self.attr("_cycle_schema"));
    self.attr("_write_cycle_metadata")();
}

void write_cycle_metadata(nb::object self) {
    if (orv::truthy(self.attr("_cycle_metadata_written"))) return;
    nb::object writer = self.attr("_cycle_writer"), schema = self.attr("_cycle_schema");
    if (writer.is_none() || schema.is_none()) not_initialized();
    nb::object skill = self.attr("skill_name"), total = self.attr("total_cycles");
    nb::object skill_cell = skill_text(skill);
    nb::object total_int = nb::none();
    if (!total.is_none()) {
        PyObject *t = PyNumber_Long(total.ptr());
        if (!t) throw nb::python_error();
        total_int = nb::steal(t);
    }
    nb::object table = one_row(schema, nb::int_(0), nb::none(), skill_cell, total_int, true);
    try {
        writer.attr("write_table")(table);
    } catch (...) {
        nb::object err = orv::ordinary_error();
        drop_failed_writer(self, writer, false);
        raise_again(err);
    }
    self.attr("_cycle_metadata_written") = true;
    self.attr(K("_cycle_metadata_writer")) = writer;
}

void write_cycle_summary(nb::object self, nb::object average_reward, nb::object skill_name) {
    self.attr("_ensure_cycle_writer")();
    nb::object indices = self.attr("_cycle_indices");
    nb::object index = lookup(indices, skill_name);
    if (!index.is_valid()) index = nb::int_(0);
    nb::object skill = orv::truthy(skill_name) ? skill_text(skill_name) : nb::none();
    nb::object table = one_row(self.attr("_cycle_schema"), index, average_reward, skill, nb::none(), false);
    nb::object writer = self.attr("_cycle_writer");
    if (writer.is_none()) not_initialized();
    try {
        writer.attr("write_table")(table);
        // The training result's entry goes with its row (see written_entries.cpp).
        nb::object token = self.attr(K("_result_entry"));
        if (PyList_Check(token.ptr()) && PyList_GET_SIZE(token.ptr()) == 2) {
            nb::list one;
            one.append(nb::handle(PyList_GET_ITEM(token.ptr(), 0)));
            record_entries(writer, one);
        }
        seal_part(writer, self);
        note_part_published(self, writer.attr("where"));
        self.attr(K("_cycle_metadata_writer")) = nb::none();
    } catch (...) {
        nb::object err = orv::ordinary_error();
        // The metadata row goes again into the next part when this one held it.
        bool held_metadata = self.attr(K("_cycle_metadata_writer")).is(writer);
        drop_failed_writer(self, writer, held_metadata);
        raise_again(err);
    }
    self.attr("_cycle_writer") = nb::none();
}

namespace {

// The stream entry id of the training result being handled, as text, or none.
nb::object result_entry_id(nb::handle token) {
    nb::object id = entry_id_of(token);
    return id.is_valid() && PyUnicode_Check(id.ptr()) ? id : nb::none();
}

}  // namespace

nb::object advance_cycle_index(nb::object self, nb::object cycle) {
    nb::object token = self.attr(K("_result_entry"));
    nb::object current = skill_at_entry(self, token, true);
    nb::object key = (!current.is_none() && orv::truthy(current)) ? current : nb::object(nb::str(""));
    nb::object indices = self.attr("_cycle_indices");
    nb::object id = result_entry_id(token);
    // The index already moved on for this very result (saved before its row
    // was published, by this process or one that died before acknowledging
    // it): it is that result's index still, not the next one.
    nb::object owner = self.attr(K("_cycle_entry"));
    if (!id.is_none() && PyList_Check(owner.ptr()) && PyList_GET_SIZE(owner.ptr()) == 2 &&
        nb::handle(PyList_GET_ITEM(owner.ptr(), 0)).equal(id) &&
        nb::handle(PyList_GET_ITEM(owner.ptr(), 1)).equal(key) &&
        has_key(indices, key))
        return key;
    nb::object next;
    if (PyLong_Check(cycle.ptr()) && !PyBool_Check(cycle.ptr()) && PyObject_RichCompareBool(cycle.ptr(), nb::int_(0).ptr(), Py_GE) == 1) {
        next = cycle + nb::int_(1);
    } else {
        nb::object present = lookup(indices, key);
        next = (present.is_valid() ? present : nb::object(nb::int_(0))) + nb::int_(1);
    }
    indices[key] = next;
    if (id.is_none()) {
        self.attr(K("_cycle_entry")) = nb::none();
    } else {
        nb::list pair;
        pair.append(id);
        pair.append(key);
        self.attr(K("_cycle_entry")) = pair;
    }
    return key;
}

void finalize_cycle_summary(nb::object self, nb::object average_reward, nb::object cycle) {
    nb::object key = advance_cycle_index(self, cycle);
    if (!average_reward.is_none()) self.attr("_last_cycle_average_reward")[key] = average_reward;
    self.attr("_write_cycle_summary")(average_reward, key);
}

}  // namespace rowkeeper
