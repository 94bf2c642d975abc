// Merging a table's part files into its final Parquet file, written under a
// hidden name and published whole; a table of one part has that part
// published as its final file.
#include "rowkeeper/rowkeeper.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rowkeeper {

namespace {

// Rows and bytes gathered before they are written as one row group: the
// merge holds at most this much besides the part being read.
constexpr Py_ssize_t kGroupRows = 1 << 17;
constexpr Py_ssize_t kGroupBytes = 16 << 20;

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

bool exists_path(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The top-level text columns of `schema`: the merged file encodes these
// with a dictionary, as the parts do, and no other (numbers seldom repeat,
// and trying a dictionary on every float column costs much of the write).
nb::list text_columns(nb::handle schema) {
    nb::handle types = ORV_ONCE(nb::module_::import_("pyarrow.types"));
    nb::object is_string = types.attr("is_string"), is_large_string = types.attr("is_large_string");
    nb::list names;
    for (nb::handle field : schema) {
        nb::object type = field.attr("type");
        if (orv::truthy(is_string(type)) || orv::truthy(is_large_string(type))) names.append(field.attr("name"));
    }
    return names;
}

// Parts scanned as one dataset: the scanner keeps each part's footer until
// the dataset goes, so it holds this many at most.
constexpr size_t kPartsPerScan = 64;
constexpr int kPartsReadAhead = 8;

// Streams the parts, in their order, into one writer on `tmp_path`: the
// dataset scanner reads the parts ahead on pyarrow's own threads.  Every
// part must have the first part's schema (the scanner would fill in or drop
// the columns of another one), which each part's footer, read by the scan,
// tells.
void merge_into(nb::handle parts_dir, const std::vector<nb::object> &paths, const std::vector<PartName> &parts,
                nb::handle tmp_path) {
    nb::object pq = B->pq, pa = B->pa;
    // Kept for the process, as the module's other bound objects.
    nb::handle ds = ORV_ONCE(nb::module_::import_("pyarrow.dataset"));
    nb::handle local_fs = ORV_ONCE(nb::module_::import_("pyarrow.fs").attr("LocalFileSystem"));
    nb::object filesystem = local_fs();
    nb::object from_batches = pa.attr("Table").attr("from_batches");
    nb::object schema = nb::none(), writer;
    nb::list pending;
    Py_ssize_t rows = 0, bytes = 0;
    // The stream entries the parts hold that can still be delivered again
    // go with their rows.
    MergedRecord record(parts_dir);
    nb::dict numbers;  // part path (as the scan names it) to its number
    auto write_pending = [&]() {
        if (pending.size() == 0) return;
        writer.attr("write_table")(from_batches(pending, schema), nb::arg("row_group_size") = kGroupRows);
        pending = nb::list();
        rows = bytes = 0;
    };
    try {
        for (size_t at = 0; at < paths.size(); at += kPartsPerScan) {
            nb::list files;
            for (size_t i = at; i < paths.size() && i < at + kPartsPerScan; ++i) {
                nb::object file = B->os_path.attr("abspath")(paths[i]);
                numbers[file] = parts[i].number;
                files.append(file);
            }
            nb::object dataset = ds.attr("dataset")(files, nb::arg("schema") = schema, nb::arg("format") = "parquet",
                                                    nb::arg("filesystem") = filesystem);
            if (schema.is_none()) {
                schema = dataset.attr("schema");
                writer = pq.attr("ParquetWriter")(tmp_path, schema, nb::arg("use_dictionary") = text_columns(schema),
                                                  nb::arg("memory_pool") = table_memory_pool());
            }
            // Eight parts read ahead at a time (four by default): the parts
            // are small, so that their reading, not their size, sets the pace.
            nb::object batches = dataset.attr("to_batches")(nb::arg("fragment_readahead") = kPartsReadAhead,
                                                            nb::arg("memory_pool") = table_memory_pool());
            for (nb::handle batch : batches) {
                rows += nb::cast<Py_ssize_t>(batch.attr("num_rows"));
                bytes += nb::cast<Py_ssize_t>(batch.attr("nbytes"));
                pending.append(batch);
                if (rows >= kGroupRows || bytes >= kGroupBytes) write_pending();
            }
            for (nb::handle fragment : dataset.attr("get_fragments")()) {
                if (!orv::truthy(fragment.attr("physical_schema").attr("equals")(schema)))
                    orv::raise(PyExc_ValueError, "part %s does not have the schema of the first part",
                               orv::to_string(fragment.attr("path")).c_str());
                nb::object number = lookup(numbers, fragment.attr("path"));
                record.add(number.is_valid() ? nb::cast<long long>(number) : -1,
                           fragment.attr("metadata").attr("metadata"));
            }
        }
        write_pending();
        if (writer.is_valid()) record.write(writer);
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

long long part_number(const std::string &name) {
    if (name.size() < 14 || name.compare(0, 5, "part-") != 0) return -1;
    std::string digits = name.substr(5, name.size() - 13);
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(digits);
}

namespace {

constexpr const char *kMarkerName = ".compacted";

// The marker a merge leaves in its parts folder just before it publishes:
// the final file's name and the identity of the file published under it.
// A folder whose removal a crash cut short is known by it. It is on disk,
// folder entry included, before the final file can be.
void write_marker(const std::string &parts_dir, const std::string &target, int fd) {
    struct stat st;
    if (::fstat(fd, &st) < 0) raise_os_error(errno, target);
    std::string text = base_of(target) + "\n" + std::to_string((unsigned long long) st.st_dev) + " " +
                       std::to_string((unsigned long long) st.st_ino) + "\n";
    std::string path = parts_dir + "/" + kMarkerName;
    int err = 0;
    const std::string *failed = &path;
    {
        nb::gil_scoped_release unlocked;
        FdClose marker{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
        if (!marker) err = errno;
        else {
            errno = 0;
            if (::write(marker.get(), text.data(), text.size()) != (ssize_t) text.size() || ::fsync(marker.get()) < 0)
                err = errno ? errno : EIO;
        }
        if (!err) {
            FdClose dir{::open(parts_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
            if (!dir || ::fsync(dir.get()) < 0) {
                err = errno;
                failed = &parts_dir;
            }
        }
    }
    if (err) raise_os_error(err, *failed);
}

// The final file a finished merge of `parts_dir` published, or "".
std::string published_target(const std::string &parts_dir, const std::string &final_path) {
    std::string path = parts_dir + "/" + kMarkerName;
    FILE *f = std::fopen(path.c_str(), "re");
    if (!f) return std::string();
    char name[4096];
    unsigned long long dev = 0, ino = 0;
    bool ok = std::fgets(name, sizeof name, f) && std::fscanf(f, "%llu %llu", &dev, &ino) == 2;
    std::fclose(f);
    if (!ok) return std::string();
    std::string n(name);
    if (!n.empty() && n.back() == '\n') n.pop_back();
    if (n.empty() || n.find('/') != std::string::npos) return std::string();
    std::string target = dir_of(final_path) + "/" + n;
    struct stat st;
    if (::lstat(target.c_str(), &st) < 0 || st.st_dev != (dev_t) dev || st.st_ino != (ino_t) ino)
        return std::string();
    return target;
}

// Removes a parts folder whose rows are published: every entry but the
// marker first, then the marker, then the folder, so that a removal cut
// short at any point (a kill, a failing disk) leaves the marker beside
// every part it speaks for, and the next start finishes the removal
// instead of merging those parts again. None, or the error that stopped it.
nb::object remove_merged_folder(const std::string &parts_dir) {
    int err = 0;
    std::string failed = parts_dir;
    std::vector<std::string> folders;  // entries that are folders themselves
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(parts_dir.c_str()), ::closedir);
    if (!dir) return errno == ENOENT ? nb::none() : os_error(errno, parts_dir);
    int dfd = ::dirfd(dir.get());
    {
        nb::gil_scoped_release unlocked;
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            struct dirent *e = ::readdir(dir.get());
            if (!e) {
                err = errno;
                break;
            }
            std::string name = e->d_name;
            if (name != "." && name != ".." && name != kMarkerName) names.push_back(name);
        }
        for (size_t i = 0; !err && i < names.size(); ++i) {
            if (::unlinkat(dfd, names[i].c_str(), 0) == 0 || errno == ENOENT) continue;
            int unlink_err = errno;
            struct stat st;
            if ((unlink_err == EISDIR || unlink_err == EPERM) &&
                ::fstatat(dfd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                folders.push_back(parts_dir + "/" + names[i]);
                continue;
            }
            err = unlink_err;
            failed = parts_dir + "/" + names[i];
        }
    }
    if (err) return os_error(err, failed);
    for (const std::string &folder : folders) {
        try {
            B->shutil.attr("rmtree")(py_path(folder));
        } catch (...) {
            return orv::ordinary_error();
        }
    }
    {
        nb::gil_scoped_release unlocked;
        // The parts' removal reaches the disk before the marker's can.
        if (::fsync(dfd) < 0) err = errno;
        else if (::unlinkat(dfd, kMarkerName, 0) < 0 && errno != ENOENT) {
            err = errno;
            failed = parts_dir + "/" + kMarkerName;
        } else if (::rmdir(parts_dir.c_str()) < 0 && errno != ENOENT) err = errno;
    }
    if (err) return os_error(err, failed);
    return nb::none();
}

// The only part of a folder, opened, when it can be published as the final
// file by a rename: a regular file of one link on the final file's device
// (anything else is merged into a file of its own). Closed when it cannot.
FdClose publishable_as_is(const std::string &part, const std::string &final_path) {
    FdClose fd{::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat st, folder;
    if (!fd || ::fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        ::stat(dir_of(final_path).c_str(), &folder) < 0 || folder.st_dev != st.st_dev)
        fd.reset();
    return fd;
}

// Removes a merged folder (see remove_merged_folder); when something stays,
// says so and marks `out`.
void finish_merged_folder(nb::handle parts_dir, const std::string &parts_fs, CompactOutcome &out) {
    nb::object err = remove_merged_folder(parts_fs);
    if (err.is_none()) return;
    out.left = true;
    logger.warning("[Rowkeep] Parts compacted into %s; could not remove %s, the next start removes it: %s",
                   out.target, parts_dir, err);
}

}  // namespace

CompactOutcome compact_directory(nb::handle parts_dir, nb::handle final_path) {
    CompactOutcome out;
    out.target = nb::none();
    if (parts_dir.is_none() || !orv::truthy(parts_dir) || final_path.is_none() || !orv::truthy(final_path))
        return out;
    if (!orv::truthy(B->os_path.attr("isdir")(parts_dir))) return out;
    std::string parts_fs = fs_path(parts_dir), final_fs = fs_path(final_path);
    std::string done = published_target(parts_fs, final_fs);
    if (!done.empty()) {
        // Merged and published before; only the folder's removal was cut short.
        out.residue = true;
        out.target = py_path(done);
        finish_merged_folder(parts_dir, parts_fs, out);
        return out;
    }
    std::vector<PartName> parts = list_parts(parts_dir);
    out.parts = (Py_ssize_t) parts.size();
    if (parts.empty()) {
        B->shutil.attr("rmtree")(parts_dir, nb::arg("ignore_errors") = true);
        return out;
    }
    std::vector<nb::object> paths;
    paths.reserve(parts.size());
    for (const PartName &p : parts) paths.push_back(B->os_path.attr("join")(parts_dir, p.text));

    std::string tmp, target;
    FdClose held;  // the temporary's lock, let go on every way out
    // The record names the file published, then the file takes the final
    // name (never replacing one already there: the table then goes to the
    // next free name).
    auto publish = [&](const std::string &from, int fd) {
        target = exists_path(final_fs) ? counter_name(final_fs) : final_fs;
        for (int round = 0;; ++round) {
            write_marker(parts_fs, target, fd);
            try {
                publish_output_file(from, target);
                return;
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_FileExistsError) || round >= 100) throw;
                target = counter_name(final_fs);
            }
        }
    };
    try {
        FdClose single;
        if (parts.size() == 1) single = publishable_as_is(fs_path(paths[0]), final_fs);
        if (single) {
            // The merge of one part is that part: it is published as the
            // final file itself, its rows and its record of entries as they
            // are. A damaged part fails here as its merge would.
            B->pq.attr("read_metadata")(paths[0]);
            publish(fs_path(paths[0]), single.get());
        } else {
            // Written under a hidden name of its own, locked while it is written.
            held = orv::create_temporary_file(final_fs, 0666, true, tmp);
            merge_into(parts_dir, paths, parts, py_path(tmp));
            publish(tmp, held.get());
        }
    } catch (...) {
        // Nothing was published: what this merge made goes before any error,
        // ordinary or not, leaves.
        if (!tmp.empty()) ::unlink(tmp.c_str());
        ::unlink((parts_fs + "/" + kMarkerName).c_str());
        nb::object err = orv::ordinary_error();
        out.failed = true;
        // With the error's kind: some say no more than the path they failed on.
        logger.error("[Rowkeep] Failed to compact %d part file(s) from %s into %s; leaving parts on disk: %s: %s",
                     (Py_ssize_t) parts.size(), parts_dir, final_path,
                     nb::str(nb::handle((PyObject *) Py_TYPE(err.ptr())).attr("__name__")), err);
        return out;
    }
    // Published: the rows are in the final file, whatever follows.
    out.target = py_path(target);
    if (target != final_fs)
        logger.warning("[Rowkeep] %s already exists; the parts of %s were written to %s instead", final_path,
                       parts_dir, out.target);
    finish_merged_folder(parts_dir, parts_fs, out);
    return out;
}

void compact_parts(nb::object parts_dir, nb::object final_path) { compact_directory(parts_dir, final_path); }

}  // namespace rowkeeper
