#include "runtime/publish.hpp"

#include "runtime/py.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>

namespace orv {

namespace {

constexpr size_t kRandomChars = 12;
constexpr const char *kTemporaryEnd = ".tmp";
// The name a locked temporary is made under: it takes its temporary's name
// only once locked.
constexpr const char *kFreshEnd = ".new";
// How long a writer may hold what it has just made before it locks it: an
// item made unlocked that is older than this was left by a writer killed
// in that moment.
constexpr double kUnlockedFreshSeconds = 10.0;

nb::handle os_module() { return ORV_ONCE(nb::steal(PyImport_ImportModule("os"))); }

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

// A fresh temporary's path beside `target`.
std::string new_temporary(const std::string &target) {
    return join_path(dir_of(target), "." + base_of(target) + "." + random_hex() + kTemporaryEnd);
}

// fsync of a file or folder by path; an errno value, 0 on success.
int sync_path(const std::string &path, bool directory) {
    FdClose fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0))};
    if (!fd) return errno;
    return ::fsync(fd.get()) < 0 ? errno : 0;
}

bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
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

// The rename of a publication, then the folder's flush (as `policy` asks;
// its errno in `folder_err`). Called without the interpreter lock; an errno
// value of the rename, 0 on success.
int place(const std::string &tmp, const std::string &target, const PublishPolicy &policy, int &folder_err) {
    int err = policy.replace ? (::rename(tmp.c_str(), target.c_str()) < 0 ? errno : 0)
                             : rename_no_replace(tmp, target, false);
    if (!err && policy.sync_folder) folder_err = sync_path(dir_of(target), true);
    return err;
}

// The OSError of a failed rename, naming both paths as os.replace does.
[[noreturn]] void raise_rename_error(int err, const std::string &from, const std::string &to) {
    nb::object a = py_path(from), b = py_path(to);
    errno = err;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, a.ptr(), b.ptr());
    throw nb::python_error();
}

// The file that writing to `path` reaches: `path` itself, or the file its
// link points to (for a dangling link, the file that opening it for writing
// would create). A link that cannot be resolved (a loop) fails here as
// opening it would.
nb::object file_behind(nb::handle path) {
    nb::object os_path = attr(os_module(), ORV_STR("path"));
    if (!truthy(attr(os_path, ORV_STR("islink"))(path))) return nb::borrow(path);
    nb::object realpath = attr(os_path, ORV_STR("realpath"));
    try {
        return realpath(path, nb::arg("strict") = true);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    return realpath(path);
}

// Creates an empty temporary file for `target` (see create_temporary_file):
// 0 and `fd` set, or the error number.
int make_temporary_file(const std::string &target, int perms, bool locked, std::string &path, FdClose &fd,
                        std::string &failed) {
    for (;;) {
        path = new_temporary(target);
        // A locked temporary takes its lock before it has a temporary's
        // name, so that no recovery ever meets that name unlocked.
        std::string made = locked ? path + kFreshEnd : path;
        int err = 0;
        failed = made;
        {
            nb::gil_scoped_release unlocked;
            fd.reset(::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, perms));
            if (!fd) err = errno;
            else if (locked) {
                if (::flock(fd.get(), LOCK_EX | LOCK_NB) < 0) err = errno;
                else if ((err = rename_no_replace(made, path, false)) != 0) failed = path;
                if (err) {
                    ::unlink(made.c_str());
                    fd.reset();
                }
            }
        }
        if (err == EEXIST) continue;  // taken by another write: draw again
        // Held so long before its lock that a start took it for a dead
        // writer's and removes it: draw again.
        if (locked && (err == EWOULDBLOCK || (err == ENOENT && failed == path))) continue;
        return err;
    }
}

// --- writing as opening does ---

// Opens `path` for writing (with `flags` added) as the interpreter's open
// does: a FIFO waits for its reader, an interrupted wait runs the signal
// handlers and goes on. Whatever opening fails with is raised.
FdClose open_for_writing(const std::string &path, int flags, int perms) {
    for (;;) {
        int fd, err = 0;
        {
            nb::gil_scoped_release unlocked;
            fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | flags, perms);
            if (fd < 0) err = errno;
        }
        if (fd >= 0) return FdClose{fd};
        if (err != EINTR) raise_os_error(err, path);
        if (PyErr_CheckSignals() < 0) throw nb::python_error();
    }
}

// The file that opening `path` for writing reaches, opened for writing but
// neither created nor emptied; none when nothing is there.
FdClose open_existing(const std::string &path) {
    try {
        return open_for_writing(path, 0, 0);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    return FdClose();
}

// A file's extended attributes (its access lists among them), sorted; false
// when they cannot be read.
using Attributes = std::vector<std::pair<std::string, std::string>>;
bool read_attributes(int fd, Attributes &out) {
    ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n < 0) return errno == ENOTSUP;
    std::string names((size_t) n, '\0');
    n = ::flistxattr(fd, names.data(), names.size());
    if (n < 0) return false;
    names.resize((size_t) n);
    for (size_t at = 0; at < names.size();) {
        std::string name(names.c_str() + at);
        at += name.size() + 1;
        ssize_t m = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (m < 0) return false;
        std::string value((size_t) m, '\0');
        m = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (m < 0) return false;
        value.resize((size_t) m);
        out.emplace_back(std::move(name), std::move(value));
    }
    std::sort(out.begin(), out.end());
    return true;
}

// Whether an extended attribute goes with the content to the file that
// replaces it. A file's capabilities do not: writing a file drops them.
bool carried(const std::string &name) { return name != "security.capability"; }

// Gives the temporary `tmp_fd` the extended attributes of `target_fd`, the
// file it replaces (its access list among them), as far as this writer may
// set them; what the temporary has and the file lacks (an access list
// inherited from the folder) is taken off.
void give_attributes(int tmp_fd, int target_fd) {
    Attributes want, have;
    if (!read_attributes(target_fd, want) || !read_attributes(tmp_fd, have)) return;
    for (const auto &[name, value] : have) {
        auto at = std::lower_bound(want.begin(), want.end(), std::make_pair(name, std::string()));
        if (at == want.end() || at->first != name) ::fremovexattr(tmp_fd, name.c_str());
    }
    for (const auto &[name, value] : want)
        if (carried(name)) ::fsetxattr(tmp_fd, name.c_str(), value.data(), value.size(), 0);
}

// Gives the temporary what `target_fd` (of status `t`), the file it
// replaces, carries, as far as this writer may: the permission bits always,
// the owner and group, the extended attributes and the access list where
// allowed (rename_keeps tells whether all could be given).
void give_keeping(int tmp_fd, int target_fd, const struct stat &t) {
    struct stat n;
    if (::fstat(tmp_fd, &n) < 0) return;
    bool given = (n.st_uid == t.st_uid && n.st_gid == t.st_gid) || ::fchown(tmp_fd, t.st_uid, t.st_gid) == 0;
    // Where the owner cannot be given, the group alone may be.
    if (!given && n.st_gid != t.st_gid) given = ::fchown(tmp_fd, (uid_t) -1, t.st_gid) == 0;
    (void) given;  // rename_keeps compares what the temporary got
    // The access list before the bits: setting it gives the bits it stands
    // for, so the temporary never has group bits that its list would deny.
    give_attributes(tmp_fd, target_fd);
    // After the owner: a change of owner drops the set-id bits.
    ::fchmod(tmp_fd, t.st_mode & 07777);
}

// Whether `st` is a file whose name a rename may give a new file under
// `policy`: a regular file, of one link unless the policy renames the one
// name whatever other names the file has.
bool renamable(const struct stat &st, const PublishPolicy &policy) {
    return S_ISREG(st.st_mode) && (st.st_nlink == 1 || policy.name_only);
}

// Whether renaming the temporary `tmp_fd` over `real` keeps what writing
// through `target_fd` would keep: the target is still the file at `real`,
// one `policy` lets a rename replace, and the temporary, on the same file
// system, has its owner, permission bits and extended attributes.
bool rename_keeps(int target_fd, int tmp_fd, const std::string &real, const PublishPolicy &policy) {
    struct stat t, n, at;
    if (::fstat(target_fd, &t) < 0 || ::fstat(tmp_fd, &n) < 0 || ::lstat(real.c_str(), &at) < 0) return false;
    if (!renamable(t, policy) || at.st_dev != t.st_dev || at.st_ino != t.st_ino) return false;
    if (n.st_dev != t.st_dev || (n.st_mode & 07777) != (t.st_mode & 07777) || n.st_uid != t.st_uid ||
        n.st_gid != t.st_gid)
        return false;
    Attributes a, b;
    return read_attributes(target_fd, a) && read_attributes(tmp_fd, b) && a == b;
}

// Whether a failure to make or rename a temporary only says that this
// writer cannot replace the file by a rename (a folder it may not write, a
// sticky folder, a mount point, a read-only folder, a name too long), so
// that writing in place is what opening would do.  Any other failure (a
// full disk, an I/O error) is raised, and the file left as it is.
bool rename_not_allowed(int err) {
    return err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG || err == EBUSY || err == EXDEV;
}

// A temporary for `target` with `perms`, locked for this write's life, or
// none where this writer can have none (see rename_not_allowed); other
// failures are raised.
FdClose try_temporary(const std::string &target, int perms, std::string &path) {
    long most = ::pathconf(dir_of(target).c_str(), _PC_NAME_MAX);
    if (most > 0 && base_of(new_temporary(target)).size() > (size_t) most) return FdClose();
    remove_dead_temporaries(target);
    FdClose fd;
    std::string failed;
    if (int err = make_temporary_file(target, perms, true, path, fd, failed)) {
        if (rename_not_allowed(err)) return FdClose();
        raise_os_error(err, failed);
    }
    return fd;
}

// Writes the whole content of `from` through `to` from its start, as a
// write in place would (a regular file emptied first and flushed to disk
// after): 0, or the error number. Called without the interpreter lock.
int write_through(int from, int to) {
    struct stat st;
    if (::fstat(to, &st) < 0) return errno;
    const bool regular = S_ISREG(st.st_mode);
    if (regular && (::ftruncate(to, 0) < 0 || ::lseek(to, 0, SEEK_SET) < 0)) return errno;
    std::vector<char> buf(1 << 16);
    for (off_t at = 0;;) {
        ssize_t n = ::pread(from, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        at += n;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buf.data() + done, (size_t) (n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return errno;
            done += w;
        }
    }
    return regular && ::fsync(to) < 0 ? errno : 0;
}

// The interpreter file object over `fd`, opened in `mode`; `path`, a
// temporary (or None), is removed when that fails.
TempFile file_of(FdClose fd, nb::object path, nb::object target, const char *mode, FdClose target_fd) {
    TempFile temp{std::move(path), std::move(target), nb::object(), std::move(target_fd)};
    try {
        const bool binary = std::strchr(mode, 'b') != nullptr;
        nb::object fdopen = attr(os_module(), ORV_STR("fdopen"));
        temp.file = binary ? fdopen(fd.get(), mode) : fdopen(fd.get(), mode, nb::arg("encoding") = "utf-8");
        fd.release();  // the file object owns it now
    } catch (...) {
        fd.reset();
        if (!temp.path.is_none()) ::unlink(fs_path(temp.path).c_str());
        throw;
    }
    return temp;
}

// The file of a write under `as_opening` (see PublishPolicy).
TempFile open_as_opening(nb::handle target, const char *mode, const PublishPolicy &policy) {
    std::string given = fs_path(target);
    FdClose held = open_existing(given);
    struct stat st{};
    if (held && ::fstat(held.get(), &st) < 0) raise_os_error(errno, given);
    if (!held || renamable(st, policy)) {
        nb::object behind = file_behind(target);
        std::string real = fs_path(behind), tmp;
        // Born with no bit the published file lacks: a new file's bits, or
        // the owner's of those it replaces until it is given their owner
        // and all of them.
        FdClose made = try_temporary(real, held ? (int) (st.st_mode & 0700) : policy.perms, tmp);
        if (made) {
            if (held) give_keeping(made.get(), held.get(), st);
            if (!held || rename_keeps(held.get(), made.get(), real, policy))
                return file_of(std::move(made), py_path(tmp), std::move(behind), mode, std::move(held));
            made.reset();
            ::unlink(tmp.c_str());
        }
    }
    // In place, as opening it for writing would: created, or emptied when a
    // regular file.
    if (!held) held = open_for_writing(given, O_CREAT | O_TRUNC, policy.perms);
    else if (S_ISREG(st.st_mode) && ::ftruncate(held.get(), 0) < 0) raise_os_error(errno, given);
    return file_of(std::move(held), nb::none(), nb::borrow(target), mode, FdClose());
}

}  // namespace

std::string fs_path(nb::handle path) {
    nb::object raw = attr(os_module(), ORV_STR("fsencode"))(path);
    return std::string(PyBytes_AS_STRING(raw.ptr()), (size_t) PyBytes_GET_SIZE(raw.ptr()));
}

nb::object py_path(const std::string &path) {
    nb::object raw = nb::steal(PyBytes_FromStringAndSize(path.data(), (Py_ssize_t) path.size()));
    if (!raw.is_valid()) throw nb::python_error();
    return attr(os_module(), ORV_STR("fsdecode"))(raw);
}

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_path(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

nb::object os_error(int err, const std::string &path) {
    nb::object p = py_path(path);
    PyObject *e = PyObject_CallFunction(PyExc_OSError, "isO", err, std::strerror(err), p.ptr());
    if (!e) throw nb::python_error();
    return nb::steal(e);
}

void raise_os_error(int err, const std::string &path) {
    nb::object p = py_path(path);
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, p.ptr());
    throw nb::python_error();
}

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

bool same_file(int fd, const std::string &path) {
    struct stat a, b;
    if (::fstat(fd, &a) < 0 || ::lstat(path.c_str(), &b) < 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

FdClose lock_if_orphaned(const std::string &path, bool directory, bool fresh) {
    if (fresh) {
        struct stat st;
        struct timespec now;
        if (::lstat(path.c_str(), &st) < 0 || ::clock_gettime(CLOCK_REALTIME, &now) < 0) return FdClose();
        double age = double(now.tv_sec - st.st_mtim.tv_sec) + double(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
        if (age < kUnlockedFreshSeconds) return FdClose();
    }
    bool busy;
    FdClose fd = try_lock(path, directory, busy);
    if (fd && !same_file(fd.get(), path)) fd.reset();
    return fd;
}

void remove_dead_temporaries(const std::string &target) {
    nb::gil_scoped_release unlocked;
    const std::string dir = dir_of(target), base = base_of(target), head = "." + base + ".";
    std::vector<std::pair<std::string, bool>> found;  // a name, and whether it is still being made
    if (DIR *listing = ::opendir(dir.c_str())) {
        while (const struct dirent *entry = ::readdir(listing)) {
            std::string name = entry->d_name;
            if (!starts_with(name, head)) continue;
            if (temporary_target(name) == base) found.emplace_back(std::move(name), false);
            else if (fresh_temporary_target(name) == base) found.emplace_back(std::move(name), true);
        }
        ::closedir(listing);
    }
    for (const auto &[name, fresh] : found) {
        std::string path = join_path(dir, name);
        struct stat st;
        if (::lstat(path.c_str(), &st) < 0 || !S_ISREG(st.st_mode)) continue;
        // Unlocked: its writer is gone. A removal that fails is left to a later write.
        if (FdClose held = lock_if_orphaned(path, false, fresh)) ::unlink(path.c_str());
    }
}

std::string temporary_target(const std::string &path) {
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string name = path.substr(start);
    size_t tail = kRandomChars + 1 + std::strlen(kTemporaryEnd);
    if (name.size() < tail + 2 || name[0] != '.' || !ends_with(name, kTemporaryEnd) ||
        name[name.size() - tail] != '.' || !is_hex_run(name, name.size() - tail + 1, kRandomChars))
        return std::string();
    return path.substr(0, start) + name.substr(1, name.size() - tail - 1);
}

std::string fresh_temporary_target(const std::string &path) {
    if (!ends_with(path, kFreshEnd)) return std::string();
    return temporary_target(path.substr(0, path.size() - std::strlen(kFreshEnd)));
}

FdClose create_temporary_file(const std::string &target, int perms, bool locked, std::string &path) {
    FdClose fd;
    std::string failed;
    if (int err = make_temporary_file(target, perms, locked, path, fd, failed)) raise_os_error(err, failed);
    return fd;
}

FdClose create_temporary_folder(const std::string &target, std::string &path, int perms) {
    for (;;) {
        path = new_temporary(target);
        std::string fresh = path + kFreshEnd;
        if (::mkdir(fresh.c_str(), (mode_t) perms) < 0) {
            if (errno == EEXIST) continue;
            raise_os_error(errno, dir_of(target));
        }
        bool busy;
        FdClose fd = try_lock(fresh, true, busy);
        int err = fd ? rename_no_replace(fresh, path, true) : errno;
        if (err) {
            ::rmdir(fresh.c_str());
            if (fd && (err == EEXIST || err == ENOTEMPTY)) continue;  // the name is another write's
            // Taken for a dead writer's and removed by a start meanwhile (see make_temporary_file).
            if (err == ENOENT || (!fd && busy)) continue;
            raise_os_error(err, fd ? path : fresh);
        }
        return fd;
    }
}

int publish_file(const std::string &tmp, const std::string &target, const PublishPolicy &policy) {
    int err = 0, folder_err = 0;
    bool renaming = false;
    {
        nb::gil_scoped_release unlocked;
        err = sync_path(tmp, false);
        if (!err && policy.may_place && !policy.may_place(policy.may_place_arg)) err = ECANCELED;
        if (!err) {
            renaming = true;
            err = place(tmp, target, policy, folder_err);
        }
    }
    if (err && renaming) raise_rename_error(err, tmp, target);
    if (err) raise_os_error(err, tmp);
    return folder_err;
}

int publish_folder(const std::string &tmp, const std::string &target) {
    return rename_no_replace(tmp, target, true);
}

TempFile open_temporary(nb::handle target, const char *mode, const PublishPolicy &policy) {
    if (policy.as_opening) return open_as_opening(target, mode, policy);
    std::string target_fs = fs_path(target), path;
    remove_dead_temporaries(target_fs);
    FdClose fd = create_temporary_file(target_fs, policy.perms, true, path);
    return file_of(std::move(fd), py_path(path), nb::borrow(target), mode, FdClose());
}

int finish_temporary(TempFile &temp, const PublishPolicy &policy) {
    nb::object os = nb::borrow(os_module());
    attr(temp.file, ORV_STR("flush"))();
    nb::object fileno = attr(temp.file, ORV_STR("fileno"))();
    struct stat st;
    if (::fstat(nb::cast<int>(fileno), &st) < 0) {
        int e = errno;
        raise_os_error(e, fs_path(temp.target));
    }
    // A device or a FIFO written in place has nothing to flush to disk.
    if (S_ISREG(st.st_mode)) attr(os, ORV_STR("fsync"))(fileno);
    if (temp.path.is_none()) {
        attr(temp.file, ORV_STR("close"))();
        return 0;
    }
    // Kept open past the file object for a write through the target.
    FdClose tmp_fd{::dup(nb::cast<int>(fileno))};
    if (!tmp_fd) {
        int e = errno;
        raise_os_error(e, fs_path(temp.path));
    }
    attr(temp.file, ORV_STR("close"))();
    std::string tmp = fs_path(temp.path), target = fs_path(temp.target);
    int err = 0, folder_err = 0;
    bool through = false;
    {
        nb::gil_scoped_release unlocked;
        // Checked again now: the target may have been given a second link
        // (or taken another owner) while the temporary was written.
        const int held = temp.target_fd.get();
        through = held >= 0 && !rename_keeps(held, tmp_fd.get(), target, policy);
        if (!through) {
            err = place(tmp, target, policy, folder_err);
            // A rename refused where opening succeeded (a sticky folder, a
            // mount point): written as opening it would be.
            through = err && held >= 0 && rename_not_allowed(err);
        }
        if (through) {
            err = write_through(tmp_fd.get(), held);
            if (!err) ::unlink(tmp.c_str());
        }
    }
    if (err && through) raise_os_error(err, target);
    if (err) raise_rename_error(err, tmp, target);
    temp.path = nb::none();  // published: nothing left to remove
    return folder_err;
}

void discard_temporary(TempFile &temp, const char *context) {
    close_quietly(temp.file, context);
    if (temp.path.is_none()) return;
    PyObject *gone = PyObject_CallMethodOneArg(os_module().ptr(), ORV_STR("unlink").ptr(), temp.path.ptr());
    if (gone) {
        Py_DECREF(gone);
    } else if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
        PyErr_Clear();
    } else {
        nb::python_error e;
        e.discard_as_unraisable(context);
    }
}

void close_quietly(nb::handle file, const char *context) {
    try {
        attr(file, ORV_STR("close"))();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) e.discard_as_unraisable(context);
    }
}

}  // namespace orv
