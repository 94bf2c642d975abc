// Which stream entries a table file holds, kept with its data: the part a
// drain or a cycle row publishes carries its entries' ids in its Parquet
// key-value metadata (published by the same rename as its rows; not part of
// the Arrow schema).  Entries delivered again after a take-over that a
// published file already holds are acknowledged, never written twice.
// Readers of the columns never see the record.
//
// The record covers only what can still be delivered again: a part is
// written before its entries are acknowledged, so it records them all; and
// it tells ("rowkeep.acknowledged_below") which earlier parts of its folder
// held only acknowledged entries when it was written.  A merge keeps the
// records of the parts after that mark only, and the process that wrote the
// parts tells its merge the mark as its last acknowledgement left it, so a
// clean stop's merged file records nothing, and no record grows with the run.
//
// Entries taken over from another consumer are the exception: their former
// holder may still hold them in memory and, once the server has forgotten
// them, write them from there unless a table shows them written.  A part
// holding any records them again under "rowkeep.taken_over"; a merge keeps
// that record of every part, and the lookup reads it in parts below the
// mark too.  Take-overs are rare, so this record stays small.
//
// Form: {stream: ranges} as JSON, where ranges is one text of runs of ids
// in order, comma-separated, each "<ms>[-<seq>][+<more>]": the ms counted on
// from the run before (the first from 0), the first seq (0 when left out),
// and how many ids follow it with the same ms and the next seqs.  Files of
// earlier versions hold {stream: [id, ...]}; both are read.
#include "rowkeeper/rowkeeper.hpp"
#include "rowkeeper/stream_ids.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

using ull = unsigned long long;

nb::handle record_key() {
    static PyObject *key = PyBytes_FromString("rowkeep.entries");
    return key;
}

nb::handle taken_over_key() {
    static PyObject *key = PyBytes_FromString("rowkeep.taken_over");
    return key;
}

nb::handle mark_key() {
    static PyObject *key = PyBytes_FromString("rowkeep.acknowledged_below");
    return key;
}

// The acknowledged marks of the parts folders this process writes, by
// folder (read and set with the interpreter lock held).
std::map<std::string, long long> &marks() {
    static auto *m = new std::map<std::string, long long>();
    return *m;
}

// Text or bytes as UTF-8; false for anything else.
bool utf8_of(nb::handle v, std::string &out) {
    if (PyUnicode_Check(v.ptr())) {
        Py_ssize_t n;
        const char *p = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
        if (!p) throw nb::python_error();
        out.assign(p, (size_t) n);
        return true;
    }
    if (PyBytes_Check(v.ptr())) {
        out.assign(PyBytes_AS_STRING(v.ptr()), (size_t) PyBytes_GET_SIZE(v.ptr()));
        return true;
    }
    return false;
}

// A part's mark (0 when it has none).
long long part_mark(nb::handle metadata) {
    if (metadata.is_none()) return 0;
    nb::object raw = lookup(metadata, mark_key());
    std::string text;
    if (!raw.is_valid() || !utf8_of(raw, text)) return 0;
    long long below = 0;
    auto got = std::from_chars(text.data(), text.data() + text.size(), below);
    return got.ec == std::errc() && got.ptr == text.data() + text.size() && below > 0 ? below : 0;
}

// Ranges sorted by (ms, seq), overlapping and adjacent runs joined.
void normalize(EntryRanges &ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const IdRun &a, const IdRun &b) {
        return a.ms != b.ms ? a.ms < b.ms : a.seq < b.seq;
    });
    size_t w = 0;
    for (size_t r = 0; r < ranges.size(); ++r) {
        if (ranges[r].count == 0) continue;
        if (w > 0 && ranges[w - 1].ms == ranges[r].ms && ranges[w - 1].seq + ranges[w - 1].count >= ranges[r].seq) {
            IdRun &last = ranges[w - 1];
            last.count = std::max(last.seq + last.count, ranges[r].seq + ranges[r].count) - last.seq;
            continue;
        }
        ranges[w++] = ranges[r];
    }
    ranges.resize(w);
}

std::string encode(const EntryRanges &ranges) {
    std::string out;
    out.reserve(ranges.size() * 4);
    ull prev = 0;
    char buf[64];
    for (const IdRun &r : ranges) {
        if (!out.empty()) out.push_back(',');
        int n = std::snprintf(buf, sizeof buf, "%llu", r.ms - prev);
        out.append(buf, (size_t) n);
        if (r.seq != 0) {
            n = std::snprintf(buf, sizeof buf, "-%llu", r.seq);
            out.append(buf, (size_t) n);
        }
        if (r.count > 1) {
            n = std::snprintf(buf, sizeof buf, "+%llu", r.count - 1);
            out.append(buf, (size_t) n);
        }
        prev = r.ms;
    }
    return out;
}

// The runs of an encoded text; false when it is not one.
bool decode(const char *p, const char *end, EntryRanges &into) {
    ull prev = 0;
    while (p < end) {
        IdRun r{0, 0, 1};
        ull delta;
        auto got = std::from_chars(p, end, delta);
        if (got.ec != std::errc()) return false;
        p = got.ptr;
        r.ms = prev + delta;
        if (r.ms < prev) return false;
        if (p < end && *p == '-') {
            got = std::from_chars(p + 1, end, r.seq);
            if (got.ec != std::errc()) return false;
            p = got.ptr;
        }
        if (p < end && *p == '+') {
            ull more;
            got = std::from_chars(p + 1, end, more);
            if (got.ec != std::errc() || more == ~0ULL) return false;
            p = got.ptr;
            r.count = more + 1;
        }
        if (p < end) {
            if (*p != ',') return false;
            ++p;
        }
        prev = r.ms;
        into.push_back(r);
    }
    return true;
}

bool covers(const EntryRanges &ranges, ull ms, ull seq) {
    auto after = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(ms, seq),
                                  [](const std::pair<ull, ull> &k, const IdRun &r) {
                                      return k.first != r.ms ? k.first < r.ms : k.second < r.seq;
                                  });
    if (after == ranges.begin()) return false;
    const IdRun &r = *(after - 1);
    return r.ms == ms && seq - r.seq < r.count;
}

EntryRanges &ranges_of(EntryRecord &record, const std::string &stream) {
    for (StreamRanges &s : record)
        if (s.stream == stream) return s.ranges;
    record.push_back({stream, {}});
    return record.back().ranges;
}

const EntryRanges *find_ranges(const EntryRecord &record, const std::string &stream) {
    for (const StreamRanges &s : record)
        if (s.stream == stream) return &s.ranges;
    return nullptr;
}

enum class Read { ok, unreadable };

Read parse_streams(nb::handle parsed, EntryRecord &record);

// The record under `key` (the record of entries by default) in a file's
// key-value metadata (a mapping of bytes, or none); empty when there is
// none.  Either form is read.
Read parse_record(nb::handle metadata, EntryRecord &record, nb::handle key = record_key()) {
    if (metadata.is_none()) return Read::ok;
    nb::object raw = lookup(metadata, key);
    if (!raw.is_valid()) return Read::ok;
    nb::object parsed;
    try {
        parsed = B->json_loads(raw);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return Read::unreadable;
    }
    return parse_streams(parsed, record);
}

// The record a parsed {stream: ranges} holds, added to `record`.
Read parse_streams(nb::handle parsed, EntryRecord &record) {
    if (!PyDict_Check(parsed.ptr())) return Read::unreadable;
    for (auto [stream, value] : nb::borrow<nb::dict>(parsed)) {
        std::string name;
        if (!PyUnicode_Check(stream.ptr()) || !utf8_of(stream, name)) return Read::unreadable;
        EntryRanges &ranges = ranges_of(record, name);
        if (PyUnicode_Check(value.ptr())) {
            Py_ssize_t n;
            const char *p = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
            if (!p) throw nb::python_error();
            if (!decode(p, p + n, ranges)) return Read::unreadable;
        } else if (PyList_Check(value.ptr())) {
            // The form of earlier versions: every id in full.
            for (nb::handle id : value) {
                ull ms, seq;
                if (!parse_stream_id(id, ms, seq)) return Read::unreadable;
                ranges.push_back({ms, seq, 1});
            }
        } else {
            return Read::unreadable;
        }
        normalize(ranges);
    }
    return Read::ok;
}

// {stream: ranges} of a record.
nb::dict streams_of(const EntryRecord &record) {
    nb::dict by_stream;
    for (const StreamRanges &s : record) {
        if (s.ranges.empty()) continue;
        std::string text = encode(s.ranges);
        by_stream[nb::str(s.stream.data(), s.stream.size())] = nb::str(text.data(), text.size());
    }
    return by_stream;
}

void add_record(nb::handle writer, const EntryRecord &record, nb::handle key = record_key()) {
    nb::dict by_stream = streams_of(record);
    if (length(by_stream) == 0) return;
    nb::object text = B->json_dumps(by_stream, nb::arg("separators") = nb::make_tuple(",", ":"));
    PyObject *b = PyUnicode_AsUTF8String(text.ptr());
    if (!b) throw nb::python_error();
    nb::dict metadata;
    metadata[key] = nb::steal(b);
    writer.attr("add_key_value_metadata")(metadata);
}

// The record of entry keys ((stream, id) pairs; anything else skipped).
EntryRecord record_of_keys(nb::handle keys) {
    struct Ids {
        nb::object stream;
        EntryRanges ranges;
    };
    std::vector<Ids> groups;
    for (nb::handle key : keys) {
        if (!is_pair(key)) continue;
        nb::object stream = key[0];
        ull ms, seq;
        if (!PyUnicode_Check(stream.ptr()) || !parse_stream_id(nb::object(key[1]), ms, seq)) continue;
        Ids &g = group_of(groups, stream, [&] { return Ids{stream, {}}; });
        g.ranges.push_back({ms, seq, 1});
    }
    EntryRecord record;
    for (Ids &g : groups) {
        normalize(g.ranges);
        record.push_back({orv::to_string(g.stream), std::move(g.ranges)});
    }
    return record;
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

// A table file of an output folder: a final file, or a published part
// (hidden names are files still being written).
struct TableFile {
    nb::object path;
    nb::object folder;      // a part's parts folder, else none
    long long number = -1;  // a part's number
};

// The table files of an output folder, each folder's parts newest first.
std::vector<TableFile> table_files(nb::handle output_path) {
    std::vector<TableFile> files;
    nb::object join = B->os_path.attr("join"), isdir = B->os_path.attr("isdir");
    nb::object names = names_in(output_path);
    if (!names.is_valid()) return files;
    for (nb::handle name : names) {
        if (!PyUnicode_Check(name.ptr())) continue;
        std::string n = orv::to_string(name);
        if (n.empty() || n[0] == '.' || n[0] == '_') continue;
        nb::object path = join(output_path, name);
        if (ends_with(n, ".parquet")) {
            files.push_back({path, nb::none(), -1});
        } else if (ends_with(n, ".parquet.parts") && orv::truthy(isdir(path))) {
            nb::object parts = names_in(path);
            if (!parts.is_valid()) continue;
            size_t first = files.size();
            for (nb::handle part : parts) {
                if (!PyUnicode_Check(part.ptr())) continue;
                std::string p = orv::to_string(part);
                if (p.compare(0, 5, "part-") == 0 && ends_with(p, ".parquet"))
                    files.push_back({join(path, part), path, part_number(p)});
            }
            std::sort(files.begin() + (std::ptrdiff_t) first, files.end(),
                      [](const TableFile &x, const TableFile &y) { return x.number > y.number; });
        }
    }
    return files;
}

// Parquet's own default bound on a footer's strings and lists (100 MB).
constexpr long long kDefaultFooterLimit = 100'000'000;

// The length a Parquet file gives its footer (the four bytes before its
// closing magic), or -1.
long long footer_length(const std::string &path) {
    FdClose fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) return -1;
    off_t size = ::lseek(fd.get(), 0, SEEK_END);
    unsigned char tail[8];
    if (size < 12 || ::pread(fd.get(), tail, 8, size - 8) != 8 || std::string((char *) tail + 4, 4) != "PAR1")
        return -1;
    return (long long) tail[0] | ((long long) tail[1] << 8) | ((long long) tail[2] << 16) | ((long long) tail[3] << 24);
}

// A file's key-value metadata.  A footer past Parquet's default bound (a
// long run's table of an earlier version, recording every entry it held)
// is read with the bound raised to the footer's own length.
nb::object key_value_metadata(nb::handle path) {
    long long footer = -1;
    try {
        return B->pq.attr("read_metadata")(path).attr("metadata");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_FileNotFoundError)) throw;
        footer = footer_length(fs_path(path));
        if (footer < kDefaultFooterLimit) throw;
    }
    nb::object file = B->pq.attr("ParquetFile")(path, nb::arg("thrift_string_size_limit") = footer,
                                                nb::arg("thrift_container_size_limit") = footer);
    nb::object metadata = file.attr("metadata").attr("metadata");
    file.attr("close")();
    return metadata;
}

// A file's record held for the index of published entries (owned by a capsule).
constexpr const char *kCapsule = "rowkeeper.entry_record";

void drop_capsule(PyObject *capsule) {
    delete static_cast<EntryRecord *>(PyCapsule_GetPointer(capsule, kCapsule));
}

const EntryRecord *capsule_record(nb::handle capsule) {
    if (!PyCapsule_IsValid(capsule.ptr(), kCapsule)) return nullptr;
    return static_cast<const EntryRecord *>(PyCapsule_GetPointer(capsule.ptr(), kCapsule));
}

// A record held by a capsule, or none when it is empty.
nb::object record_capsule(std::unique_ptr<EntryRecord> record) {
    if (record->empty()) return nb::none();
    PyObject *c = PyCapsule_New(record.get(), kCapsule, drop_capsule);
    if (!c) throw nb::python_error();
    record.release();
    return nb::steal(c);
}

// (signature, record capsule or none, acknowledged mark, capsule of the
// record of entries taken over or none) of a table file; a record that
// cannot be read is said.
nb::object read_published(nb::handle path, nb::handle sig) {
    auto record = std::make_unique<EntryRecord>();
    auto taken = std::make_unique<EntryRecord>();
    Read read = Read::ok;
    long long mark = 0;
    nb::object err;
    try {
        nb::object metadata = key_value_metadata(path);
        read = parse_record(metadata, *record);
        if (parse_record(metadata, *taken, taken_over_key()) == Read::unreadable) read = Read::unreadable;
        mark = part_mark(metadata);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A file removed meanwhile holds nothing; any other failure is said.
        if (!e.matches(PyExc_FileNotFoundError)) {
            read = Read::unreadable;
            err = nb::borrow(e.value());
        }
    }
    if (read == Read::unreadable)
        logger.warning("[Rowkeep] Could not read which stream entries %s holds (%s); entries taken over "
                       "are written even where it holds them",
                       path, err.is_valid() ? err : nb::object(nb::str("damaged record")));
    return nb::make_tuple(sig, record_capsule(std::move(record)), mark, record_capsule(std::move(taken)));
}

// The records of the table files of the processor's output folder: each
// file read once while it stays the same; files that record nothing keep
// nothing, and of parts older than their folder's acknowledged mark only
// the entries taken over count.  A record that cannot be read is said once
// for that file.
std::vector<const EntryRecord *> published_records(nb::handle self, nb::object &keep) {
    nb::object output_path = self.attr(K("output_path"));
    nb::object cache = self.attr(K("_published_index"));
    nb::dict fresh;
    std::vector<TableFile> files;
    if (!output_path.is_none()) files = table_files(output_path);
    std::vector<const EntryRecord *> records;
    // The acknowledged mark of the parts folder being read: older parts
    // than the mark hold nothing that can be delivered again, and nothing
    // another consumer may still hold but what they took over.
    nb::object folder = nb::none();
    long long below = 0;
    for (const TableFile &file : files) {
        if (!file.folder.is(folder)) {
            folder = file.folder;
            below = parts_acknowledged(folder);
        }
        const bool acknowledged = file.number >= 0 && file.number < below;
        nb::object st;
        try {
            st = B->os.attr("stat")(file.path);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError)) throw;
            continue;
        }
        nb::object sig = nb::make_tuple(st.attr("st_ino"), st.attr("st_size"), st.attr("st_mtime_ns"));
        nb::object known = lookup(cache, file.path);
        if (!known.is_valid() || !nb::object(known[0]).equal(sig)) known = read_published(file.path, sig);
        fresh[file.path] = known;
        if (const EntryRecord *r = capsule_record(known[acknowledged ? 3 : 1])) records.push_back(r);
        below = std::max(below, nb::cast<long long>(known[2]));
    }
    self.attr(K("_published_index")) = fresh;
    keep = fresh;
    return records;
}

}  // namespace

void record_entries(nb::handle writer, nb::handle keys) {
    if (keys.is_none()) return;
    add_record(writer, record_of_keys(keys));
}

MergedRecord::MergedRecord(nb::handle parts_dir) : acknowledged_below(parts_acknowledged(parts_dir)) {}

void MergedRecord::add(long long part_number, nb::handle file_metadata) {
    acknowledged_below = std::max(acknowledged_below, part_mark(file_metadata));
    // Parts whose entries are all acknowledged are never delivered again.
    auto acknowledged = [&](const PartRecord &p) { return p.number >= 0 && p.number < acknowledged_below; };
    parts.erase(std::remove_if(parts.begin(), parts.end(), acknowledged), parts.end());
    PartRecord part{part_number, {}};
    if (parse_record(file_metadata, part.record) == Read::unreadable) unreadable = true;
    if (parse_record(file_metadata, taken_over, taken_over_key()) == Read::unreadable) unreadable = true;
    if (!part.record.empty() && !acknowledged(part)) parts.push_back(std::move(part));
}

void MergedRecord::write(nb::handle writer) {
    if (unreadable)
        logger.warning("[Rowkeep] A part's record of stream entries could not be read; the merged file records "
                       "the others");
    EntryRecord merged;
    for (const PartRecord &p : parts) {
        if (p.number >= 0 && p.number < acknowledged_below) continue;
        for (const StreamRanges &s : p.record) {
            EntryRanges &have = ranges_of(merged, s.stream);
            have.insert(have.end(), s.ranges.begin(), s.ranges.end());
        }
    }
    for (const StreamRanges &s : taken_over) {
        EntryRanges &have = ranges_of(merged, s.stream);
        have.insert(have.end(), s.ranges.begin(), s.ranges.end());
    }
    for (StreamRanges &s : merged) normalize(s.ranges);
    add_record(writer, merged);
    add_record(writer, taken_over, taken_over_key());
}

void record_taken_over(nb::handle self, nb::handle writer, nb::handle keys) {
    nb::object taken = self.attr(K("_taken_over_entries"));
    if (PySet_GET_SIZE(taken.ptr()) == 0 || keys.is_none()) return;
    nb::list held;
    for (nb::handle key : keys) {
        int r = key.is_none() ? 0 : PySet_Contains(taken.ptr(), key.ptr());
        if (r < 0) throw nb::python_error();
        if (r) held.append(key);
    }
    add_record(writer, record_of_keys(held), taken_over_key());
}

void forget_taken_over(nb::handle self, nb::handle keys) {
    nb::object taken = self.attr(K("_taken_over_entries"));
    if (PySet_GET_SIZE(taken.ptr()) == 0) return;
    for (nb::handle key : keys)
        if (!key.is_none() && PySet_Discard(taken.ptr(), key.ptr()) < 0) throw nb::python_error();
}

long long parts_acknowledged(nb::handle parts_dir) {
    if (parts_dir.is_none()) return 0;
    auto found = marks().find(fs_path(parts_dir));
    return found == marks().end() ? 0 : found->second;
}

void note_parts_acknowledged(nb::handle parts_dir, long long below) {
    if (parts_dir.is_none()) return;
    long long &mark = marks()[fs_path(parts_dir)];
    mark = std::max(mark, below);
}

void record_acknowledged_parts(nb::handle writer, nb::handle parts_dir) {
    long long below = parts_acknowledged(parts_dir);
    if (below <= 0) return;
    nb::dict metadata;
    metadata[mark_key()] = nb::bytes(std::to_string(below).c_str());
    writer.attr("add_key_value_metadata")(metadata);
}

nb::object published_among(nb::handle self, nb::handle keys) {
    nb::object found = nb::steal(PySet_New(nullptr));
    if (!found.is_valid()) throw nb::python_error();
    if (length(keys) == 0) return found;
    nb::object keep;
    std::vector<const EntryRecord *> records = published_records(self, keep);
    if (records.empty()) return found;
    std::string stream;
    for (nb::handle key : keys) {
        ull ms, seq;
        if (!is_pair(key) || !utf8_of(nb::object(key[0]), stream) || !parse_stream_id(nb::object(key[1]), ms, seq))
            continue;
        for (const EntryRecord *r : records) {
            const EntryRanges *ranges = find_ranges(*r, stream);
            if (ranges && covers(*ranges, ms, seq)) {
                if (PySet_Add(found.ptr(), key.ptr()) < 0) throw nb::python_error();
                break;
            }
        }
    }
    return found;
}

nb::object published_entries(nb::handle self) {
    nb::object keys = nb::steal(PySet_New(nullptr));
    if (!keys.is_valid()) throw nb::python_error();
    nb::object keep;
    for (const EntryRecord *r : published_records(self, keep)) add_keys_of(*r, keys);
    return keys;
}

void add_keys_of(const EntryRecord &record, nb::handle keys) {
    char id[48];
    for (const StreamRanges &s : record) {
        nb::str stream(s.stream.data(), s.stream.size());
        for (const IdRun &run : s.ranges)
            for (ull i = 0; i < run.count; ++i) {
                std::snprintf(id, sizeof id, "%llu-%llu", run.ms, run.seq + i);
                if (PySet_Add(keys.ptr(), nb::make_tuple(stream, nb::str(id)).ptr()) < 0) throw nb::python_error();
            }
    }
}

nb::dict entries_by_stream_text(nb::handle keys) { return streams_of(record_of_keys(keys)); }

bool read_entries_by_stream(nb::handle parsed, EntryRecord &record) {
    return parse_streams(parsed, record) == Read::ok;
}

bool record_holds(const EntryRecord &record, nb::handle key) {
    ull ms, seq;
    std::string stream;
    if (!is_pair(key) || !utf8_of(nb::object(key[0]), stream) || !parse_stream_id(nb::object(key[1]), ms, seq))
        return false;
    const EntryRanges *ranges = find_ranges(record, stream);
    return ranges && covers(*ranges, ms, seq);
}

}  // namespace rowkeeper
