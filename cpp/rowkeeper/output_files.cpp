// Files and folders of the historian's output: hidden temporaries unique to
// each write, publication that never replaces a file, output names that no
// other run holds, the lock a writer keeps on its parts folder, and the
// recovery of what earlier runs of the same output left behind.
#include "rowkeeper/rowkeeper.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rowkeeper {

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

#define K(name) ORV_STR(name)

constexpr size_t kRandomChars = 12;
constexpr const char *kTemporaryEnd = ".tmp";
constexpr const char *kPartsEnd = ".parts";
// A staging folder or temporary is made under its name and this ending,
// which recovery never takes for anything, and takes its own name only once
// it is locked.
constexpr const char *kFreshEnd = ".new";

std::string random_hex() {
    static thread_local std::random_device device;
    static const char digits[] = "0123456789abcdef";
    std::string out;
    while (out.size() < kRandomChars) {
        unsigned v = device();
        for (int i = 0; i < 8 && out.size() < kRandomChars; ++i, v >>= 4) out.push_back(digits[v & 15]);
    }
    return out;
}

bool is_hex_run(const std::string &s, size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    return true;
}

bool ends_with(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

bool starts_with(const std::string &s, const std::string &head) { return s.compare(0, head.size(), head) == 0; }

std::string join(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// fsync of a file or directory; an errno value, 0 on success.
int sync_path(const std::string &path, bool directory) {
    FdClose fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0))};
    if (!fd) return errno;
    return ::fsync(fd.get()) < 0 ? errno : 0;
}

// rename that fails with EEXIST when `to` exists, for files and folders.
int rename_no_replace(const std::string &from, const std::string &to, bool directory) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // File systems without the flag: a hard link cannot replace either.
    if (!directory) {
        if (::link(from.c_str(), to.c_str()) < 0) {
            err = errno;
            if (err == EEXIST) return err;
        } else {
            ::unlink(from.c_str());
            return 0;
        }
    }
    if (exists(to)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) < 0 ? errno : 0;
}

// True when `fd` is the file now at `path` (not one removed or replaced since).
bool same_file(int fd, const std::string &path) {
    struct stat a, b;
    if (::fstat(fd, &a) < 0 || ::lstat(path.c_str(), &b) < 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens `path` (a file, or a folder) and takes its exclusive lock without
// waiting: the descriptor, or none with `busy` set when another holder has
// it (errno otherwise).
FdClose try_lock(const std::string &path, bool directory, bool &busy) {
    busy = false;
    FdClose fd{::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW)};
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) < 0) {
        int err = errno;
        fd.reset();
        busy = err == EWOULDBLOCK;
        errno = err;
    }
    return fd;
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
    if (PyUnicode_Check(base.ptr())) return join(dir, free_name(dir, orv::to_string(base) + t.suffix));
    return counter_name(final_path);
}

// Makes a hidden staging folder beside `parts_dir` (".<name>.<random>"),
// locked before it takes that name, so that a start that meets it while
// this run sets it up leaves it alone; its path, and its lock in `lock`.
// Renamed into place, it is a parts folder whose lock is held from its
// first moment.
std::string staging_dir(const std::string &parts_dir, FdClose &lock) {
    std::string dir = dir_of(parts_dir), name = base_of(parts_dir);
    for (;;) {
        std::string staging = join(dir, "." + name + "." + random_hex());
        std::string fresh = staging + kFreshEnd;
        if (::mkdir(fresh.c_str(), 0777) < 0) {
            if (errno == EEXIST) continue;
            raise_os_error(errno, dir);
        }
        bool busy;
        FdClose fd = try_lock(fresh, true, busy);
        int err = fd ? rename_no_replace(fresh, staging, true) : errno;
        if (err) {
            ::rmdir(fresh.c_str());
            if (fd && (err == EEXIST || err == ENOTEMPTY)) continue;  // the name is another staging's
            raise_os_error(err, fd ? staging : fresh);
        }
        lock = std::move(fd);
        return staging;
    }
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

std::string fs_path(nb::handle path) {
    nb::object raw = B->os.attr("fsencode")(path);
    return std::string(PyBytes_AS_STRING(raw.ptr()), (size_t) PyBytes_GET_SIZE(raw.ptr()));
}

nb::object py_path(const std::string &path) {
    nb::object raw = nb::steal(PyBytes_FromStringAndSize(path.data(), (Py_ssize_t) path.size()));
    if (!raw.is_valid()) throw nb::python_error();
    return B->os.attr("fsdecode")(raw);
}

nb::object os_error(int err, const std::string &path) {
    nb::object p = py_path(path);
    PyObject *e = PyObject_CallFunction(PyExc_OSError, "isO", err, std::strerror(err), p.ptr());
    if (!e) throw nb::python_error();
    return nb::steal(e);
}

[[noreturn]] void raise_os_error(int err, const std::string &path) {
    nb::object p = py_path(path);
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, p.ptr());
    throw nb::python_error();
}

bool output_name_taken(const std::string &dir, const std::string &name) {
    std::string path = join(dir, name);
    return exists(path) || exists(path + kPartsEnd);
}

std::string counter_name(const std::string &final_path) {
    std::string dir = dir_of(final_path), name = base_of(final_path);
    std::string stem = ends_with(name, ".parquet") ? name.substr(0, name.size() - 8) : name;
    for (long n = 1;; ++n) {
        std::string candidate = stem + "_" + std::to_string(n) + ".parquet";
        if (!output_name_taken(dir, candidate)) return join(dir, candidate);
    }
}

nb::object choose_output_file(nb::handle output_path, const std::string &stem) {
    std::string dir = fs_path(output_path);
    std::string name = free_name(dir, stem);
    return B->os_path.attr("join")(output_path, py_path(name));
}

FdClose create_temporary(const std::string &final_path, bool keep_locked, std::string &path) {
    std::string dir = dir_of(final_path), name = base_of(final_path);
    for (;;) {
        path = join(dir, "." + name + "." + random_hex() + kTemporaryEnd);
        // The lock is held for the write's life: the next start leaves a
        // locked temporary alone and removes one whose writer is gone. It is
        // taken before the file has a temporary's name, so that no start
        // ever meets that name unlocked.
        std::string made = keep_locked ? path + kFreshEnd : path;
        FdClose fd;
        int err = 0;
        const std::string *failed = &made;
        {
            nb::gil_scoped_release unlocked;
            fd.reset(::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!fd) err = errno;
            else if (keep_locked) {
                if (::flock(fd.get(), LOCK_EX | LOCK_NB) < 0) err = errno;
                else if ((err = rename_no_replace(made, path, false)) != 0) failed = &path;
                if (err) {
                    ::unlink(made.c_str());
                    fd.reset();
                }
            }
        }
        if (err == EEXIST) continue;
        if (err) raise_os_error(err, *failed);
        if (!keep_locked) fd.reset();
        return fd;
    }
}

std::string temporary_target(const std::string &tmp) {
    std::string dir = dir_of(tmp), name = base_of(tmp);
    size_t tail = kRandomChars + 1 + std::string(kTemporaryEnd).size();
    if (name.size() < tail + 2 || name[0] != '.' || !ends_with(name, kTemporaryEnd) ||
        name[name.size() - tail] != '.' || !is_hex_run(name, name.size() - tail + 1, kRandomChars))
        return std::string();
    return join(dir, name.substr(1, name.size() - tail - 1));
}

nb::object part_temporary_path(nb::handle final_path) {
    std::string path;
    create_temporary(fs_path(final_path), false, path);
    return py_path(path);
}

void publish_file(const std::string &tmp, const std::string &final_path) {
    std::string dir = dir_of(final_path);
    int err = 0, dir_err = 0;
    const std::string *failed = &tmp;
    {
        nb::gil_scoped_release unlocked;
        err = sync_path(tmp, false);
        if (!err) {
            err = rename_no_replace(tmp, final_path, false);
            if (err) failed = &final_path;
        }
        if (!err) dir_err = sync_path(dir, true);
    }
    if (err) raise_os_error(err, *failed);
    // The file is in place: its rows are written, whatever follows. Only its
    // survival of a power loss is in doubt.
    if (dir_err)
        logger.warning("[Rowkeep] %s is written, but its folder could not be flushed to disk; the file may not "
                       "survive a power loss: %s",
                       py_path(final_path), os_error(dir_err, dir));
}

void publish_part(nb::handle temporary_path) {
    std::string tmp = fs_path(temporary_path);
    std::string target = temporary_target(tmp);
    if (target.empty()) orv::raise(PyExc_ValueError, "not a temporary part name: %s", tmp.c_str());
    publish_file(tmp, target);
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
        FdClose fd;
        std::string staging = staging_dir(parts, fd);
        if (final_path.empty() || !exists(final_path)) {
            int err = rename_no_replace(staging, parts, true);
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

// ".<output name>.parts.<random>": a parts folder being set up.
bool is_staging_name(const std::string &name, const std::string &base) {
    if (name.size() < kRandomChars + 2 || name[0] != '.') return false;
    size_t dot = name.size() - kRandomChars - 1;
    return name[dot] == '.' && is_hex_run(name, dot + 1, kRandomChars) &&
           is_output_name(name.substr(1, dot - 1), base, kPartsEnd);
}

// ".<output name>.<random>.tmp": a final file being written.
bool is_temporary_name(const std::string &name, const std::string &base) {
    std::string target = temporary_target(name);
    return !target.empty() && is_output_name(base_of(target), base, "");
}

// Takes the lock of something an earlier run left; none when its writer
// still runs (or it is gone meanwhile).
FdClose lock_if_orphaned(const std::string &lock_path, bool directory) {
    bool busy;
    FdClose fd = try_lock(lock_path, directory, busy);
    if (fd && !same_file(fd.get(), lock_path)) fd.reset();
    return fd;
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
        std::string path = join(dir, name);
        nb::object err;
        try {
            if (is_output_name(name, base, kPartsEnd) && is_dir(path)) {
                recover_parts_dir(path);
            } else if (is_staging_name(name, base) && is_dir(path)) {
                if (FdClose held = lock_if_orphaned(path, true))
                    B->shutil.attr("rmtree")(py_path(path), nb::arg("ignore_errors") = true);
            } else if (is_temporary_name(name, base)) {
                struct stat st;
                if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    if (FdClose held = lock_if_orphaned(path, false)) ::unlink(path.c_str());
                }
            }
        } catch (...) {
            err = orv::ordinary_error();
        }
        if (err.is_valid())
            logger.warning("[Rowkeep] Could not recover %s left by an earlier run: %s", py_path(path), err);
    }
}

}  // namespace rowkeeper
