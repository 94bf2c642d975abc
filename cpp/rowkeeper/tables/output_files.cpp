// Files and folders of the historian's output: its policy for publishing
// (never replacing a file), output names that no other run holds, the lock
// a writer keeps on its parts folder, and the recovery of what earlier runs
// of the same output left behind.
#include "rowkeeper/rowkeeper.hpp"

#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

constexpr const char *kPartsEnd = ".parts";

using orv::ends_with;
using orv::join_path;
using orv::lock_if_orphaned;
using orv::same_file;
using orv::starts_with;

bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A parts folder's lock (on the folder itself), held as a capsule that owns
// its descriptor and closes it when dropped.
constexpr const char *kCapsule = "rowkeeper.parts_lock";

FdClose *capsule_fd(nb::handle lock) {
    if (lock.is_none() || !PyCapsule_IsValid(lock.ptr(), kCapsule)) return nullptr;
    return static_cast<FdClose *>(PyCapsule_GetPointer(lock.ptr(), kCapsule));
}

void drop_capsule(PyObject *capsule) {
    auto *fd = static_cast<FdClose *>(PyCapsule_GetPointer(capsule, kCapsule));
    if (!fd) {
        PyErr_Clear();
        return;
    }
    delete fd;
}

nb::object lock_object(FdClose fd) {
    auto *held = new FdClose(std::move(fd));
    PyObject *c = PyCapsule_New(held, kCapsule, drop_capsule);
    if (!c) {
        delete held;
        throw nb::python_error();
    }
    return nb::steal(c);
}

int lock_fd(nb::handle lock) {
    FdClose *fd = capsule_fd(lock);
    return fd ? fd->get() : -1;
}

void release_lock(nb::handle lock) {
    if (FdClose *fd = capsule_fd(lock)) fd->reset();
}

struct Table {
    const char *parts, *final_file, *lock, *suffix;
    bool cycle;
};
const Table kStepTable{"_parts_dir", "_output_file", "_parts_lock", "", false};
const Table kCycleTable{"_cycle_parts_dir", "_cycle_output_file", "_cycle_parts_lock", "_cycle_summary", true};

// The stem's free name: stem.parquet, else stem_<seconds>.parquet, else
// stem_<seconds>_1.parquet, _2, ...
std::string free_name(const std::string &dir, const std::string &stem) {
    std::string plain = stem + ".parquet";
    if (!output_name_taken(dir, plain)) return plain;
    long long secs = nb::cast<long long>(nb::object(B->time.attr("time")()).attr("__int__")());
    std::string timed = stem + "_" + std::to_string(secs);
    if (!output_name_taken(dir, timed + ".parquet")) return timed + ".parquet";
    for (long n = 1;; ++n) {
        std::string name = timed + "_" + std::to_string(n) + ".parquet";
        if (!output_name_taken(dir, name)) return name;
    }
}

// The name that follows a taken final name: the run's own naming when its
// base is known, else a counter after the name.
std::string next_name(nb::handle self, const Table &t, const std::string &final_path) {
    std::string dir = dir_of(final_path);
    nb::object base = self.attr(K("_output_base"));
    if (PyUnicode_Check(base.ptr())) return join_path(dir, free_name(dir, orv::to_string(base) + t.suffix));
    return counter_name(final_path);
}

void remove_staging(const std::string &staging, FdClose lock) {
    ::rmdir(staging.c_str());
    lock.reset();
}

bool owns_parts_dir(nb::handle self, const Table &t) {
    nb::object parts = self.attr(t.parts);
    int fd = lock_fd(self.attr(t.lock));
    return fd >= 0 && PyUnicode_Check(parts.ptr()) && same_file(fd, fs_path(parts));
}

}  // namespace

bool output_name_taken(const std::string &dir, const std::string &name) {
    std::string path = join_path(dir, name);
    return exists(path) || exists(path + kPartsEnd);
}

std::string counter_name(const std::string &final_path) {
    std::string dir = dir_of(final_path), name = base_of(final_path);
    std::string stem = ends_with(name, ".parquet") ? name.substr(0, name.size() - 8) : name;
    for (long n = 1;; ++n) {
        std::string candidate = stem + "_" + std::to_string(n) + ".parquet";
        if (!output_name_taken(dir, candidate)) return join_path(dir, candidate);
    }
}

nb::object choose_output_file(nb::handle output_path, const std::string &stem) {
    std::string dir = fs_path(output_path);
    std::string name = free_name(dir, stem);
    return B->os_path.attr("join")(output_path, py_path(name));
}

nb::object part_temporary_path(nb::handle final_path) {
    std::string path;
    orv::create_temporary_file(fs_path(final_path), 0666, false, path);
    return py_path(path);
}

void publish_output_file(const std::string &tmp, const std::string &final_path) {
    publish_output_file(tmp, final_path, nb::handle());
}

void publish_output_file(const std::string &tmp, const std::string &final_path, nb::handle fence_owner) {
    orv::PublishPolicy policy;
    policy.replace = false;
    policy.sync_folder = true;
    if (fence_owner.is_valid()) fence_publication(fence_owner, policy);
    int dir_err = 0;
    try {
        dir_err = orv::publish_file(tmp, final_path, policy);
    } catch (nb::python_error &e) {
        if (!fence_owner.is_valid() || !e.matches(PyExc_OSError) || name_held(fence_owner)) throw;
        orv::raise(PyExc_RuntimeError, "%s was not published: the consumer name is no longer surely this process's",
                   final_path.c_str());
    }
    // The file is in place: its rows are written, whatever follows. Only its
    // survival of a power loss is in doubt.
    if (dir_err)
        logger.warning("[Rowkeep] %s is written, but its folder could not be flushed to disk; the file may not "
                       "survive a power loss: %s",
                       py_path(final_path), os_error(dir_err, dir_of(final_path)));
}

void publish_part(nb::handle temporary_path, nb::handle fence_owner) {
    std::string tmp = fs_path(temporary_path);
    std::string target = orv::temporary_target(tmp);
    if (target.empty()) orv::raise(PyExc_ValueError, "not a temporary part name: %s", tmp.c_str());
    publish_output_file(tmp, target, fence_owner);
}

void claim_parts_dir(nb::handle self, bool cycle) {
    const Table &t = cycle ? kCycleTable : kStepTable;
    if (owns_parts_dir(self, t)) return;
    release_lock(self.attr(t.lock));
    self.attr(t.lock) = nb::none();
    nb::object parts_obj = self.attr(t.parts), final_obj = self.attr(t.final_file);
    std::string parts = fs_path(parts_obj);
    std::string final_path = PyUnicode_Check(final_obj.ptr()) ? fs_path(final_obj) : std::string();
    B->os.attr("makedirs")(py_path(dir_of(parts)), nb::arg("exist_ok") = true);
    for (int round = 0;; ++round) {
        // Set up under a temporary name, locked from its first moment (a
        // start that meets it meanwhile leaves it alone), the parts folder
        // takes its name with its lock held.
        std::string staging;
        FdClose fd = orv::create_temporary_folder(parts, staging);
        if (final_path.empty() || !exists(final_path)) {
            int err = orv::publish_folder(staging, parts);
            if (err == 0) {
                // A run that finished under this name meanwhile: its parts
                // folder was gone, its final file now stands.
                if (final_path.empty() || !exists(final_path)) {
                    self.attr(t.lock) = lock_object(std::move(fd));
                    if (t.cycle) {
                        // A new cycle summary starts with its metadata row.
                        self.attr("_cycle_metadata_written") = false;
                        self.attr(K("_cycle_metadata_writer")) = nb::none();
                    }
                    return;
                }
                remove_staging(parts, std::move(fd));
            } else {
                remove_staging(staging, std::move(fd));
                // Anything but another run's parts folder is an error.
                if (!((err == EEXIST || err == ENOTEMPTY) && is_dir(parts))) raise_os_error(err, parts);
            }
        } else {
            remove_staging(staging, std::move(fd));
        }
        if (final_path.empty() || round > 1000) raise_os_error(EEXIST, parts);
        // Another run writes under this name: ours moves to the next free one.
        std::string moved = next_name(self, t, final_path);
        logger.info("[Rowkeep] Output %s is taken by another run; writing %s instead", final_obj, py_path(moved));
        final_path = moved;
        parts = moved + kPartsEnd;
        final_obj = py_path(final_path);
        self.attr(t.final_file) = final_obj;
        self.attr(t.parts) = py_path(parts);
    }
}

bool holds_parts_dir(nb::handle self, bool cycle) { return owns_parts_dir(self, cycle ? kCycleTable : kStepTable); }

nb::object parts_dir_merge_lock(nb::handle self, bool cycle) {
    const Table &t = cycle ? kCycleTable : kStepTable;
    if (owns_parts_dir(self, t)) return self.attr(t.lock);
    nb::object parts = self.attr(t.parts);
    if (!PyUnicode_Check(parts.ptr()) || !is_dir(fs_path(parts))) return nb::none();
    FdClose held = lock_if_orphaned(fs_path(parts), true);
    if (!held) {
        logger.debug("[Rowkeep] Parts folder %s belongs to a running historian; left alone", parts);
        return nb::none();
    }
    return lock_object(std::move(held));
}

void release_parts_locks(nb::handle self) {
    for (const Table *t : {&kStepTable, &kCycleTable}) {
        release_lock(self.attr(t->lock));
        self.attr(t->lock) = nb::none();
    }
}

namespace {

// "<base>[_cycle_summary](_<digits>)*.parquet" + `end`
bool is_output_name(const std::string &name, const std::string &base, const std::string &end) {
    if (!starts_with(name, base) || !ends_with(name, ".parquet" + end)) return false;
    std::string mid = name.substr(base.size(), name.size() - base.size() - 8 - end.size());
    if (starts_with(mid, "_cycle_summary")) mid = mid.substr(14);
    size_t at = 0;
    while (at < mid.size()) {
        if (mid[at] != '_') return false;
        size_t digits = at + 1;
        while (digits < mid.size() && mid[digits] >= '0' && mid[digits] <= '9') ++digits;
        if (digits == at + 1) return false;
        at = digits;
    }
    return true;
}

// Removes a temporary of this output (a parts folder being set up, or a final
// file being written; `fresh`: one not yet locked by its writer) when no
// writer holds it any more.
void remove_dead_temporary(const std::string &path, const std::string &target, const std::string &base,
                           bool fresh) {
    struct stat st;
    if (::lstat(path.c_str(), &st) < 0) return;
    if (S_ISDIR(st.st_mode) && is_output_name(target, base, kPartsEnd)) {
        if (FdClose held = lock_if_orphaned(path, true, fresh))
            B->shutil.attr("rmtree")(py_path(path), nb::arg("ignore_errors") = true);
    } else if (S_ISREG(st.st_mode) && is_output_name(target, base, "")) {
        if (FdClose held = lock_if_orphaned(path, false, fresh)) ::unlink(path.c_str());
    }
}

void recover_parts_dir(const std::string &parts) {
    nb::object parts_obj = py_path(parts);
    FdClose held = lock_if_orphaned(parts, true);
    if (!held) {
        logger.debug("[Rowkeep] Parts folder %s belongs to a running historian; left alone", parts_obj);
        return;
    }
    nb::object final_obj = py_path(parts.substr(0, parts.size() - std::string(kPartsEnd).size()));
    CompactOutcome done = compact_directory(parts_obj, final_obj);
    if (done.residue && !done.left)
        logger.info("[Rowkeep] Removed the rest of parts folder %s, already compacted into %s", parts_obj,
                    done.target);
    else if (done.parts > 0 && !done.failed)
        logger.info("[Rowkeep] Compacted %d part file(s) left by an earlier run from %s into %s", done.parts,
                    parts_obj, done.target);
}

}  // namespace

void recover_earlier_runs(nb::handle output_path, nb::handle base_obj) {
    std::string dir = fs_path(output_path), base = orv::to_string(base_obj);
    for (nb::handle entry : B->os.attr("listdir")(py_path(dir))) {
        nb::object raw = B->os.attr("fsencode")(entry);
        std::string name(PyBytes_AS_STRING(raw.ptr()), (size_t) PyBytes_GET_SIZE(raw.ptr()));
        std::string path = join_path(dir, name);
        nb::object err;
        try {
            if (is_output_name(name, base, kPartsEnd) && is_dir(path)) {
                recover_parts_dir(path);
            } else if (std::string target = orv::temporary_target(name); !target.empty()) {
                remove_dead_temporary(path, target, base, false);
            } else if (std::string made = orv::fresh_temporary_target(name); !made.empty()) {
                remove_dead_temporary(path, made, base, true);
            }
        } catch (...) {
            err = orv::ordinary_error();
        }
        if (err.is_valid())
            logger.warning("[Rowkeep] Could not recover %s left by an earlier run: %s", py_path(path), err);
    }
}

}  // namespace rowkeeper
