// Which stream entries a table file holds, kept with its data: the part a
// drain or a cycle row publishes carries its entries' ids in its Parquet
// key-value metadata (published by the same rename as its rows; not part of
// the Arrow schema), and a merged final file carries those of all its parts.  Entries delivered again
// after a take-over that a published file already holds are acknowledged,
// never written twice.  Readers of the columns never see the record.
#include "rowkeeper/rowkeeper.hpp"

#include <string>
#include <vector>

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

nb::handle record_key() {
    static PyObject *key = PyBytes_FromString("rowkeep.entries");
    return key;
}

// {stream: [id, ...]} of entry keys ((stream, id) pairs; none skipped), in
// their order.
nb::dict group_by_stream(nb::handle keys) {
    nb::dict by_stream;
    for (nb::handle key : keys) {
        if (!PyTuple_Check(key.ptr()) && !PyList_Check(key.ptr())) continue;
        if (PySequence_Size(key.ptr()) != 2) continue;
        nb::object stream = key[0], id = key[1];
        nb::object ids = lookup(by_stream, stream);
        if (!ids.is_valid()) {
            ids = nb::list();
            by_stream[stream] = ids;
        }
        if (PyList_Append(ids.ptr(), id.ptr()) < 0) throw nb::python_error();
    }
    return by_stream;
}

// The record (JSON as bytes) of a {stream: [ids]} mapping.
nb::object record_bytes(nb::handle by_stream) {
    nb::object text = B->json_dumps(by_stream, nb::arg("separators") = nb::make_tuple(",", ":"));
    PyObject *b = PyUnicode_AsUTF8String(text.ptr());
    if (!b) throw nb::python_error();
    return nb::steal(b);
}

void add_record(nb::handle writer, nb::handle by_stream) {
    if (length(by_stream) == 0) return;
    nb::dict metadata;
    metadata[record_key()] = record_bytes(by_stream);
    writer.attr("add_key_value_metadata")(metadata);
}

// The {stream: [ids]} recorded in a file's key-value metadata (a mapping of
// bytes, or none); empty when there is no readable record.
nb::dict parse_record(nb::handle metadata) {
    nb::dict by_stream;
    if (metadata.is_none()) return by_stream;
    nb::object raw = lookup(metadata, record_key());
    if (!raw.is_valid()) return by_stream;
    nb::object parsed;
    try {
        parsed = B->json_loads(raw);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return by_stream;
    }
    if (!PyDict_Check(parsed.ptr())) return by_stream;
    for (auto [stream, ids] : nb::borrow<nb::dict>(parsed)) {
        if (PyUnicode_Check(stream.ptr()) && PyList_Check(ids.ptr())) by_stream[stream] = ids;
    }
    return by_stream;
}

// The names in a folder; none (an invalid object) when it cannot be listed.
nb::object names_in(nb::handle folder) {
    try {
        return B->os.attr("listdir")(folder);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return nb::object();
    }
}

bool ends_with(const std::string &s, const char *end) {
    const std::size_t n = std::char_traits<char>::length(end);
    return s.size() > n && s.compare(s.size() - n, n, end) == 0;
}

// The table files of an output folder: final files and published parts
// (hidden names are files still being written).
void table_files(nb::handle output_path, nb::list &into) {
    nb::object join = B->os_path.attr("join"), isdir = B->os_path.attr("isdir");
    nb::object names = names_in(output_path);
    if (!names.is_valid()) return;
    for (nb::handle name : names) {
        if (!PyUnicode_Check(name.ptr())) continue;
        std::string n = orv::to_string(name);
        if (n.empty() || n[0] == '.' || n[0] == '_') continue;
        nb::object path = join(output_path, name);
        if (ends_with(n, ".parquet")) {
            into.append(path);
        } else if (ends_with(n, ".parquet.parts") && orv::truthy(isdir(path))) {
            nb::object parts = names_in(path);
            if (!parts.is_valid()) continue;
            for (nb::handle part : parts) {
                if (!PyUnicode_Check(part.ptr())) continue;
                std::string p = orv::to_string(part);
                if (p.compare(0, 5, "part-") == 0 && ends_with(p, ".parquet")) into.append(join(path, part));
            }
        }
    }
}

}  // namespace

void record_entries(nb::handle writer, nb::handle keys) {
    if (keys.is_none()) return;
    add_record(writer, group_by_stream(keys));
}

void MergedRecord::add(nb::handle file_metadata) {
    nb::dict part = parse_record(file_metadata);
    if (!by_stream.is_valid()) by_stream = nb::dict();
    for (auto [stream, ids] : part) {
        nb::object have = lookup(by_stream, stream);
        if (!have.is_valid()) by_stream[stream] = nb::steal(PySequence_List(ids.ptr()));
        else nb::borrow<nb::list>(have).extend(ids);
    }
}

void MergedRecord::write(nb::handle writer) const {
    if (by_stream.is_valid()) add_record(writer, by_stream);
}

nb::object published_entries(nb::handle self) {
    nb::object output_path = self.attr(K("output_path"));
    nb::object cache = self.attr(K("_published_index"));
    nb::dict fresh;
    nb::object keys = nb::steal(PySet_New(nullptr));
    if (!keys.is_valid()) throw nb::python_error();
    nb::list files;
    if (!output_path.is_none()) table_files(output_path, files);
    for (nb::handle path : files) {
        nb::object st;
        try {
            st = B->os.attr("stat")(path);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError)) throw;
            continue;
        }
        nb::object sig = nb::make_tuple(st.attr("st_ino"), st.attr("st_size"), st.attr("st_mtime_ns"));
        nb::object known = lookup(cache, path);
        nb::object held;
        if (known.is_valid() && nb::object(known[0]).equal(sig)) {
            held = known[1];
        } else {
            held = nb::steal(PySet_New(nullptr));
            try {
                nb::object metadata = B->pq.attr("read_metadata")(path).attr("metadata");
                for (auto [stream, ids] : parse_record(metadata))
                    for (nb::handle id : ids)
                        if (PySet_Add(held.ptr(), nb::make_tuple(stream, id).ptr()) < 0) throw nb::python_error();
            } catch (nb::python_error &e) {
                // A file being removed or not a table: it holds nothing known.
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
        fresh[path] = nb::make_tuple(sig, held);
        if (_PySet_Update(keys.ptr(), held.ptr()) < 0) throw nb::python_error();
    }
    self.attr(K("_published_index")) = fresh;
    return keys;
}

}  // namespace rowkeeper
