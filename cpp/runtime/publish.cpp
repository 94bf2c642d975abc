#include "runtime/publish.hpp"

#include "runtime/py.hpp"

#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace orv {

namespace {

constexpr size_t kRandomChars = 12;
constexpr const char *kTemporaryEnd = ".tmp";
// The name a locked temporary is made under: it takes its temporary's name
// only once locked.
constexpr const char *kFreshEnd = ".new";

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

bool ends_with(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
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

// The permission bits of the file at `path`, or -1 when there is none.
int existing_mode(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return (int) (st.st_mode & 07777);
    if (errno != ENOENT) raise_os_error(errno, path);
    return -1;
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
    for (;;) {
        path = new_temporary(target);
        // A locked temporary takes its lock before it has a temporary's
        // name, so that no recovery ever meets that name unlocked.
        std::string made = locked ? path + kFreshEnd : path;
        FdClose fd;
        int err = 0;
        const std::string *failed = &made;
        {
            nb::gil_scoped_release unlocked;
            fd.reset(::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, perms));
            if (!fd) err = errno;
            else if (locked) {
                if (::flock(fd.get(), LOCK_EX | LOCK_NB) < 0) err = errno;
                else if ((err = rename_no_replace(made, path, false)) != 0) failed = &path;
                if (err) {
                    ::unlink(made.c_str());
                    fd.reset();
                }
            }
        }
        if (err == EEXIST) continue;  // taken by another write: draw again
        // Held so long before its lock that a start took it for a dead
        // writer's and removes it: draw again.
        if (locked && (err == EWOULDBLOCK || (err == ENOENT && failed == &path))) continue;
        if (err) raise_os_error(err, *failed);
        return fd;
    }
}

FdClose create_temporary_folder(const std::string &target, std::string &path) {
    for (;;) {
        path = new_temporary(target);
        std::string fresh = path + kFreshEnd;
        if (::mkdir(fresh.c_str(), 0777) < 0) {
            if (errno == EEXIST) continue;
            raise_os_error(errno, dir_of(target));
        }
        bool busy;
        FdClose fd = try_lock(fresh, true, busy);
        int err = fd ? rename_no_replace(fresh, path, true) : errno;
        if (err) {
            ::rmdir(fresh.c_str());
            if (fd && (err == EEXIST || err == ENOTEMPTY)) continue;  // the name is another write's
            // Taken for a dead writer's and removed by a start meanwhile (see create_temporary_file).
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
    nb::object os = nb::borrow(os_module());
    nb::object behind = policy.follow_link ? file_behind(target) : nb::borrow(target);
    std::string target_fs = fs_path(behind);
    int kept = policy.keep_mode ? existing_mode(target_fs) : -1;
    std::string path;
    FdClose fd = create_temporary_file(target_fs, policy.perms, false, path);
    TempFile temp{py_path(path), behind, nb::object()};
    try {
        if (kept >= 0 && ::fchmod(fd.get(), (mode_t) kept) < 0) raise_os_error(errno, path);
        const bool binary = std::strchr(mode, 'b') != nullptr;
        nb::object fdopen = attr(os, ORV_STR("fdopen"));
        temp.file = binary ? fdopen(fd.get(), mode) : fdopen(fd.get(), mode, nb::arg("encoding") = "utf-8");
        fd.release();  // the file object owns it now
    } catch (...) {
        fd.reset();
        ::unlink(path.c_str());
        throw;
    }
    return temp;
}

int finish_temporary(const TempFile &temp, const PublishPolicy &policy) {
    nb::object os = nb::borrow(os_module());
    attr(temp.file, ORV_STR("flush"))();
    attr(os, ORV_STR("fsync"))(attr(temp.file, ORV_STR("fileno"))());
    attr(temp.file, ORV_STR("close"))();
    std::string tmp = fs_path(temp.path), target = fs_path(temp.target);
    int err = 0, folder_err = 0;
    {
        nb::gil_scoped_release unlocked;
        err = place(tmp, target, policy, folder_err);
    }
    if (err) raise_rename_error(err, tmp, target);
    return folder_err;
}

void discard_temporary(const TempFile &temp, const char *context) {
    close_quietly(temp.file, context);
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
        e.discard_as_unraisable(context);
    }
}

}  // namespace orv
