// Merging a table's part files into its final Parquet file, written under a
// hidden name and published whole.
#include "rowkeeper/rowkeeper.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace rowkeeper {

namespace {

// Rows and bytes gathered before they are written as one row group: the
// merge holds at most this much besides the part being read.
constexpr Py_ssize_t kGroupRows = 1 << 17;
constexpr Py_ssize_t kGroupBytes = 16 << 20;

// Part number of "part-<digits>.parquet", or -1 for any other name.
long long part_number(const std::string &name) {
    if (name.size() < 14 || name.compare(0, 5, "part-") != 0) return -1;
    std::string digits = name.substr(5, name.size() - 13);
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(digits);
}

struct PartName {
    long long number;  // -1: not a numbered part (these go last, in text order)
    std::string name;
    nb::object text;
};

// The part files of `parts_dir` in the order they were written: numbered
// parts by number, then any other ".parquet" file by name. Hidden names
// ("." or "_" first) are files still being written, never parts.
std::vector<PartName> list_parts(nb::handle parts_dir) {
    std::vector<PartName> parts;
    for (nb::handle entry : B->os.attr("listdir")(parts_dir)) {
        if (!PyUnicode_Check(entry.ptr())) continue;
        std::string name = orv::to_string(entry);
        if (name.size() < 8 || name.compare(name.size() - 8, 8, ".parquet") != 0) continue;
        if (name[0] == '.' || name[0] == '_') continue;
        parts.push_back({part_number(name), name, nb::borrow(entry)});
    }
    std::sort(parts.begin(), parts.end(), [](const PartName &a, const PartName &b) {
        bool an = a.number < 0, bn = b.number < 0;
        if (an != bn) return bn;
        if (!an && a.number != b.number) return a.number < b.number;
        return a.name < b.name;
    });
    return parts;
}

void remove_quietly(nb::handle path) {
    try {
        if (orv::truthy(B->os_path.attr("lexists")(path))) B->os.attr("remove")(path);
    } catch (...) {
        orv::ordinary_error();
    }
}

// Parts scanned as one dataset: the scanner keeps each part's footer until
// the dataset goes, so it holds this many at most.
constexpr size_t kPartsPerScan = 64;

// Streams the parts, in their order, into one writer on `tmp_path`: the
// dataset scanner reads the parts ahead on pyarrow's own threads.  Every
// part must have the first part's schema (the scanner would fill in or drop
// the columns of another one), which each part's footer, read by the scan,
// tells.
void merge_into(const std::vector<nb::object> &paths, nb::handle tmp_path) {
    nb::object pq = B->pq, pa = B->pa;
    // Kept for the process, as the module's other bound objects.
    static nb::handle ds = nb::module_::import_("pyarrow.dataset").release();
    static nb::handle local_fs = nb::object(nb::module_::import_("pyarrow.fs").attr("LocalFileSystem")).release();
    nb::object filesystem = local_fs();
    nb::object from_batches = pa.attr("Table").attr("from_batches");
    nb::object schema = nb::none(), writer;
    nb::list pending;
    Py_ssize_t rows = 0, bytes = 0;
    auto write_pending = [&]() {
        if (pending.size() == 0) return;
        writer.attr("write_table")(from_batches(pending, schema), nb::arg("row_group_size") = kGroupRows);
        pending = nb::list();
        rows = bytes = 0;
    };
    try {
        for (size_t at = 0; at < paths.size(); at += kPartsPerScan) {
            nb::list files;
            for (size_t i = at; i < paths.size() && i < at + kPartsPerScan; ++i)
                files.append(B->os_path.attr("abspath")(paths[i]));
            nb::object dataset = ds.attr("dataset")(files, nb::arg("schema") = schema, nb::arg("format") = "parquet",
                                                    nb::arg("filesystem") = filesystem);
            if (schema.is_none()) {
                schema = dataset.attr("schema");
                writer = pq.attr("ParquetWriter")(tmp_path, schema);
            }
            for (nb::handle batch : dataset.attr("to_batches")()) {
                rows += nb::cast<Py_ssize_t>(batch.attr("num_rows"));
                bytes += nb::cast<Py_ssize_t>(batch.attr("nbytes"));
                pending.append(batch);
                if (rows >= kGroupRows || bytes >= kGroupBytes) write_pending();
            }
            for (nb::handle fragment : dataset.attr("get_fragments")()) {
                if (!orv::truthy(fragment.attr("physical_schema").attr("equals")(schema)))
                    orv::raise(PyExc_ValueError, "part %s does not have the schema of the first part",
                               orv::to_string(fragment.attr("path")).c_str());
            }
        }
        write_pending();
    } catch (...) {
        if (writer.is_valid()) {
            try {
                writer.attr("close")();
            } catch (...) {
                orv::ordinary_error();
            }
        }
        throw;
    }
    writer.attr("close")();
}

}  // namespace

void compact_parts(nb::object parts_dir, nb::object final_path) {
    if (parts_dir.is_none() || !orv::truthy(parts_dir) || final_path.is_none() || !orv::truthy(final_path)) return;
    if (!orv::truthy(B->os_path.attr("isdir")(parts_dir))) return;
    std::vector<PartName> parts = list_parts(parts_dir);
    if (parts.empty()) {
        B->shutil.attr("rmtree")(parts_dir, nb::arg("ignore_errors") = true);
        return;
    }
    std::vector<nb::object> paths;
    paths.reserve(parts.size());
    for (const PartName &p : parts) paths.push_back(B->os_path.attr("join")(parts_dir, p.text));

    nb::object tmp_path = part_temporary_path(final_path);
    try {
        merge_into(paths, tmp_path);
        publish_part(tmp_path);
        B->shutil.attr("rmtree")(parts_dir);
    } catch (...) {
        nb::object err = orv::ordinary_error();
        remove_quietly(tmp_path);
        logger.error("[Rowkeep] Failed to compact %d part file(s) from %s into %s; leaving parts on disk: %s",
                     (Py_ssize_t) parts.size(), parts_dir, final_path, err);
    }
}

}  // namespace rowkeeper
