// Packaging a plugin root into its named .tar.gz archive.
//
// What package writes, loading accepts: the tree is packed twice. First
// nowhere, every member checked by the safe unpack's own member rules
// (archive_util.MemberCheck), so that a tree whose archive loading would
// refuse (too many members or bytes, a link leaving the unpack folder, a FIFO,
// a device, a socket) is refused before anything is made or written. Then into
// the archive, each entry opened and described anew and compared, field by
// field, with the member the rules checked (its name, kind, size and link, all
// the rules read): what is written is the checked member list, or the tree
// changed in between. A changed tree is checked once more, so that the refusal
// names the rule it now breaks, and the temporary archive and its folder are
// removed.
#include "kitloader/kitloader.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kitloader {

namespace {

using orv::close_quietly;
using orv::FdClose;

constexpr const char *kRefused = "Invalid plugin structure, could not package, errors: ";

// The kind of an entry that a tar archive can hold but the safe unpack
// refuses (or that the tar facility leaves out without a word), or nullptr.
const char *special_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return nullptr;
}

[[noreturn]] void refuse(nb::handle text, nb::handle cause = nb::handle()) {
    nb::object error = nb::handle(PyExc_Exception)(nb::str(kRefused) + text);
    if (cause.is_valid()) PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
    PyErr_SetObject(PyExc_Exception, error.ptr());
    throw nb::python_error();
}

[[noreturn]] void refuse_changed(nb::handle path) {
    refuse(nb::str("'{}' changed while it was packed").attr("format")(path));
}

// Opens the entry `name` below the open folder `root` as the kernel would,
// links included, without ever leaving `root`: a link is followed through
// `root`'s own entries only. Sets `out` and returns 0, or returns the error:
// EXDEV for a way out of `root` (an absolute link, or a ".." above it), ELOOP
// past `max_hops` links, ENOENT or ENOTDIR where nothing is found.
int open_beneath(int root, const std::string &name, long max_hops, FdClose &out) {
    std::vector<std::string> pending;  // the components still to walk, the next one last
    auto push = [&pending](const std::string &path) {
        std::vector<std::string> parts;
        for (size_t start = 0; start <= path.size();) {
            size_t slash = std::min(path.find('/', start), path.size());
            if (slash > start) parts.emplace_back(path, start, slash - start);
            start = slash + 1;
        }
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push(name);
    std::vector<FdClose> folders;  // the folders walked into below `root`, the innermost last
    auto at = [&]() { return folders.empty() ? root : folders.back().get(); };
    long hops = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            if (folders.empty()) return EXDEV;
            folders.pop_back();
            continue;
        }
        // a folder on the way is opened only as a folder (no device is ever opened
        // there), the last entry as packing opens every entry
        bool last = pending.empty();
        int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC
                         : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        FdClose fd{::openat(at(), part.c_str(), flags)};
        if (!fd) {
            int err = errno;
            if (err != ELOOP && err != ENOTDIR) return err;
            char target[PATH_MAX];
            ssize_t size = ::readlinkat(at(), part.c_str(), target, sizeof target);
            if (size < 0) return errno == EINVAL ? err : errno;  // EINVAL: no link, the first error stands
            if (size == (ssize_t) sizeof target) return ENAMETOOLONG;
            if (size > 0 && target[0] == '/') return EXDEV;
            if (++hops > max_hops) return ELOOP;
            push(std::string(target, size));  // walked from the folder that holds the link
            continue;
        }
        if (last) {
            out = std::move(fd);
            return 0;
        }
        folders.push_back(std::move(fd));
    }
    out.reset(::fcntl(at(), F_DUPFD_CLOEXEC, 0));  // the walk ended on a folder
    return out ? 0 : errno;
}

// Raised while writing: the entry at `path` is not the member that was checked.
struct TreeChanged {
    nb::object path;
};

// What the member rules read of one member.
struct Checked {
    nb::object name, type, size, linkname;

    static Checked of(nb::handle info) {
        return {orv::attr(info, ORV_STR("name")), orv::attr(info, ORV_STR("type")), orv::attr(info, ORV_STR("size")),
                orv::attr(info, ORV_STR("linkname"))};
    }
    bool same(const Checked &o) const {
        return name.equal(o.name) && type.equal(o.type) && size.equal(o.size) && linkname.equal(o.linkname);
    }
};

// Walks a plugin tree, folders reached through their open parents, and makes
// each entry the member it becomes, in the tar facility's own order (a
// folder, then its entries in sorted name order); links stay links.
//
// Checking (no archive), an entry is only listed (a folder is opened, to list
// it in turn) and sketched, and every member goes through the unpack's rules,
// the rules on the whole list once all are in (finish). Writing, each entry is
// opened without following a link and without blocking (a FIFO opens at
// once), described from what was opened, compared with the checked member in
// its place and added.
class Packer {
public:
    // Checks the members, to be written later.
    Packer() : check_(B->archive_util.attr("MemberCheck")()) {}

    // Writes the members into `tar`, each one the member checked in its place.
    Packer(nb::object tar, std::vector<Checked> checked) : tar_(std::move(tar)), checked_(std::move(checked)) {}

    bool writing() const { return tar_.is_valid(); }

    // The folder `root` (a link to one is followed) as `arcname`, and all it holds.
    void add_root(nb::handle root, nb::handle arcname) {
        std::string raw = orv::fs_path(root);
        FdClose fd{::open(raw.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
        struct stat st;
        if (!fd || ::fstat(fd.get(), &st) < 0) orv::raise_os_error(errno, raw);
        root_ = nb::borrow(root);
        root_fd_.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!root_fd_) orv::raise_os_error(errno, raw);
        add_opened(std::move(fd), st, root, arcname);
    }

    // The regular file `name` of the root added (after the root) as `arcname`:
    // a copy of a file at another depth of the archive, where a relative link
    // would point elsewhere. A link there is followed through the root's own
    // entries only: one that leads out of the root is refused, never followed.
    // Nothing is added where no regular file is found.
    void add_copy(nb::handle name, nb::handle arcname) {
        nb::object path = path_join(root_, name);
        long max_hops = nb::cast<long>(B->archive_util.attr("MAX_LINK_HOPS"));
        FdClose fd;
        int err = open_beneath(root_fd_.get(), orv::fs_path(name), max_hops, fd);
        if (err == EXDEV) {
            if (writing()) changed(path);
            refuse(nb::str("'{}' is a link that leads out of the plugin root").attr("format")(path));
        }
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) return;
        struct stat st;
        if (err != 0 || ::fstat(fd.get(), &st) < 0) orv::raise_os_error(err != 0 ? err : errno, orv::fs_path(path));
        if (S_ISREG(st.st_mode)) add_opened(std::move(fd), st, path, arcname);
    }

    // Checking: the checks on the whole member list, first every FIFO, device
    // and socket found, named together. Writing: every checked member was written.
    void finish(nb::handle root) {
        if (writing()) {
            if (next_ != checked_.size()) changed(root);
            return;
        }
        if (PyList_GET_SIZE(special_.ptr()) != 0) refuse(join_texts(special_));
        try {
            check_.attr("finish")();
        } catch (nb::python_error &e) {
            refuse_by_rule(e);
        }
    }

    // The checked members, in order.
    std::vector<Checked> take_checked() { return std::move(checked_); }

private:
    // The entry `name` of the open folder `folder`.
    void add_entry(int folder, nb::handle name, nb::handle path, nb::handle arcname) {
        orv::RecursionGuard guard(" while packing a plugin folder");
        std::string raw = orv::fs_path(name);
        struct stat st;
        FdClose fd;
        if (!writing()) {  // listed: only a folder is opened, to list it in turn
            if (::fstatat(folder, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
                orv::raise_os_error(errno, orv::fs_path(path));
            if (S_ISLNK(st.st_mode)) return add_link(folder, name, path, arcname);
            if (S_ISDIR(st.st_mode)) {
                fd.reset(::openat(folder, raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                if (!fd) orv::raise_os_error(errno, orv::fs_path(path));
            }
            return add_opened(std::move(fd), st, path, arcname);
        }
        // added: what is opened is what is packed
        fd.reset(::openat(folder, raw.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) {
            int err = errno;  // ELOOP for a link; ENXIO for a socket
            if (::fstatat(folder, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) return add_link(folder, name, path, arcname);
                if (special_kind(st.st_mode)) changed(path);
            }
            orv::raise_os_error(err, orv::fs_path(path));
        }
        if (::fstat(fd.get(), &st) < 0) orv::raise_os_error(errno, orv::fs_path(path));
        add_opened(std::move(fd), st, path, arcname);
    }

    // A regular file or a folder, described by `st`: open as `fd` when
    // adding (a file listed only is not open); anything else is refused.
    void add_opened(FdClose fd, const struct stat &st, nb::handle path, nb::handle arcname) {
        if (const char *kind = special_kind(st.st_mode)) return special_entry(path, kind);
        bool folder = S_ISDIR(st.st_mode);
        if (!folder && !S_ISREG(st.st_mode)) changed(path);
        if (!writing()) {
            add_checked(sketch(st, arcname, nb::handle()));
        } else {
            nb::object info = describe_opened(fd.get(), path, arcname);
            // a file's data, unless it is a hard link to a file added before
            bool data = !folder && orv::truthy(info.attr("isreg")());
            add_written(info, data ? B->io.attr("open")(fd.get(), "rb", nb::arg("closefd") = false) : nb::none(),
                        path);
        }
        if (folder) add_children(fd.get(), path, arcname);
    }

    // A symbolic link (the entry `name` of the open folder `folder`), stored as a link.
    void add_link(int folder, nb::handle name, nb::handle path, nb::handle arcname) {
        if (!writing()) {
            struct stat st{};
            st.st_mode = S_IFLNK;
            return add_checked(sketch(st, arcname, B->os.attr("readlink")(name, nb::arg("dir_fd") = folder)));
        }
        nb::object info = tar_.attr("gettarinfo")(nb::arg("name") = path, nb::arg("arcname") = arcname);
        if (info.is_none()) changed(path);
        add_written(info, nb::none(), path);
    }

    // The member the tar facility makes of the open entry: it describes it
    // through its descriptor (the name only names it).
    nb::object describe_opened(int fd, nb::handle path, nb::handle arcname) {
        nb::object opened = B->types.attr("SimpleNamespace")(
            nb::arg("name") = path,
            nb::arg("fileno") = B->functools.attr("partial")(nb::handle((PyObject *) &PyLong_Type), fd));
        return tar_.attr("gettarinfo")(nb::arg("arcname") = arcname, nb::arg("fileobj") = opened);
    }

    // What the member rules read of that member (name, kind, size, link),
    // made as the tar facility makes it (a file met again under another
    // name is a hard link to the first), without the owner names it looks up.
    nb::object sketch(const struct stat &st, nb::handle arcname, nb::handle linkname) {
        nb::object info = B->tarfile.attr("TarInfo")(arcname);
        const char *type = "DIRTYPE";
        if (S_ISLNK(st.st_mode)) {
            type = "SYMTYPE";
            info.attr("linkname") = linkname;
        } else if (S_ISREG(st.st_mode)) {
            type = "REGTYPE";
            auto inode = std::make_pair(st.st_dev, st.st_ino);
            auto seen = inodes_.find(inode);
            if (st.st_nlink > 1 && seen != inodes_.end() && !seen->second.equal(arcname)) {
                type = "LNKTYPE";
                info.attr("linkname") = seen->second;
            } else {
                info.attr("size") = nb::int_((long long) st.st_size);
                if (st.st_ino != 0) inodes_[inode] = nb::borrow(arcname);
            }
        }
        info.attr("type") = B->tarfile.attr(type);
        return info;
    }

    void add_children(int folder, nb::handle path, nb::handle arcname) {
        nb::object names = B->os.attr("listdir")(folder);
        names.attr("sort")();
        nb::object prefix = arcname + nb::str("/");
        for (nb::handle name : names) add_entry(folder, name, path_join(path, name), prefix + name);
    }

    // Checking: the member goes through the rules and is kept for the write.
    void add_checked(nb::handle info) {
        try {
            check_.attr("add")(info);
        } catch (nb::python_error &e) {
            refuse_by_rule(e);
        }
        checked_.push_back(Checked::of(info));
    }

    // Writing: the member is added when it is the one checked in its place.
    void add_written(nb::handle info, nb::handle data, nb::handle path) {
        if (next_ >= checked_.size() || !checked_[next_].same(Checked::of(info))) changed(path);
        ++next_;
        if (data.is_none()) return (void) tar_.attr("addfile")(info);
        try {
            tar_.attr("addfile")(info, data);
        } catch (nb::python_error &e) {
            // the tar facility copies the size it described; data that ends before it
            // (an error without an error number) is a file that shrank in between
            if (e.matches(PyExc_OSError) && e.value().attr("errno").is_none()) changed(path);
            throw;
        }
        // the size described was copied; data left after it is a file that grew in between
        if (nb::len(data.attr("read")(1)) != 0) changed(path);
    }

    void special_entry(nb::handle path, const char *kind) {
        if (writing()) changed(path);
        special_.append(nb::str("'{}' is {}, which a plugin archive cannot hold").attr("format")(path, kind));
    }

    // Checking: the tree changed as it was listed. Writing: the entry is not the member that was checked.
    [[noreturn]] void changed(nb::handle path) {
        if (writing()) throw TreeChanged{nb::borrow(path)};
        refuse_changed(path);
    }

    // Inside a handler of `e`: an UnsafeArchiveError of the member rules
    // becomes the refusal, with it as the cause; anything else goes on.
    [[noreturn]] static void refuse_by_rule(nb::python_error &e) {
        if (!e.matches(B->archive_util.attr("UnsafeArchiveError"))) throw;
        nb::object cause = nb::borrow(e.value());
        refuse(nb::str("the archive would not load: ") + nb::str(cause), cause);
    }

    nb::object tar_, check_, root_;
    FdClose root_fd_;  // the root folder, for the copy of one of its files
    nb::list special_;
    std::map<std::pair<dev_t, ino_t>, nb::object> inodes_;  // sketch: each file's first member name
    std::vector<Checked> checked_;  // the members checked, in order
    size_t next_ = 0;               // writing: the place of the next member
};

// Hands the plugin's members to `packer`: the root under `file_name`, then a
// perceptor's top-level copy of its orvia.toml.
void pack(Packer &packer, nb::handle root, nb::handle type, nb::handle file_name) {
    packer.add_root(root, file_name);
    if (orv::is_str(type) && orv::text_of(type) == "perceptor")
        packer.add_copy(ORV_STR("orvia.toml"), ORV_STR("orvia.toml"));
    packer.finish(root);
}

// Packs the tree nowhere, so that what loading would refuse is refused
// before any folder is made or any member written: the checked members.
std::vector<Checked> check_tree(nb::handle root, nb::handle type, nb::handle file_name) {
    Packer packer;
    pack(packer, root, type, file_name);
    return packer.take_checked();
}

// Writes the archive under a hidden temporary name unique to this write,
// readable by its owner only (as the folder it lies in), flushed to disk,
// then renamed into place: a crash never leaves a torn archive under the
// final name. A failed write leaves the partial archive where it was written
// and raises; a refused one (the tree changed since it was checked) removes
// it and `directory`, which holds nothing else. The gzip header names the
// final file, as writing it in place would.
void write_archive(nb::handle root, nb::handle type, nb::handle file_name, nb::handle directory,
                   nb::handle archive_path, std::vector<Checked> checked) {
    orv::PublishPolicy policy;
    policy.perms = 0600;
    orv::TempFile temp = orv::open_temporary(archive_path, "wb", policy);
    bool refused = false;
    try {
        nb::object tar = B->tarfile.attr("open")(nb::arg("name") = archive_path, nb::arg("mode") = "w:gz",
                                                 nb::arg("fileobj") = temp.file);
        Packer packer(tar, std::move(checked));
        try {
            pack(packer, root, type, file_name);
        } catch (TreeChanged &changed) {
            refused = true;
            close_quietly(tar, "closing a plugin archive");
            // checked again, the tree is refused by the rule it now breaks, or as changed
            check_tree(root, type, file_name);
            refuse_changed(changed.path);
        } catch (...) {
            close_quietly(tar, "closing a plugin archive");
            throw;
        }
        tar.attr("close")();
        orv::finish_temporary(temp, policy);
    } catch (...) {
        if (!refused) {
            close_quietly(temp.file, "closing a plugin archive");
            throw;
        }
        orv::discard_temporary(temp, "removing a refused plugin archive");
        try {
            B->os.attr("rmdir")(directory);
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("removing the folder of a refused plugin archive");
        }
        throw;
    }
}

nb::tuple package(nb::object path) {
    nb::object check = call_global("validate_structure", path);
    nb::object seq = nb::steal(PySequence_Fast(check.ptr(), "a plugin check must be a sequence"));
    if (!seq.is_valid()) throw nb::python_error();
    if (PySequence_Fast_GET_SIZE(seq.ptr()) != 4)
        orv::raise(PyExc_ValueError, "a plugin check holds 4 values, got %zd", PySequence_Fast_GET_SIZE(seq.ptr()));
    if (!orv::truthy(PySequence_Fast_GET_ITEM(seq.ptr(), 0)))
        raise_generic(nb::str(kRefused) + join_texts(PySequence_Fast_GET_ITEM(seq.ptr(), 1)));

    nb::object manifest = path_join(path, ORV_STR("pyproject.toml"));
    nb::object name = call_global("get_name", manifest);
    nb::object description = call_global("get_description", manifest);
    nb::object type = call_global("get_type", manifest);
    nb::object version = call_global("get_version", manifest);

    nb::object encoded = name.attr("encode")("utf-8");
    nb::object digest = B->hashlib.attr("md5")(encoded, nb::arg("usedforsecurity") = false).attr("hexdigest")();
    nb::object stamp = nb::int_(B->time.attr("time")());
    nb::object file_name = nb::str("orvia-{}-{}-{}-{}").attr("format")(
        orv::str(type), digest[nb::slice(0, 8)], stamp, orv::str(version));

    // The root is packed through a trailing separator: a root reached through a
    // link is followed (as the validation follows it), links inside it stay links.
    nb::object root = path_join(path, ORV_STR(""));
    std::vector<Checked> checked = check_tree(root, type, file_name);
    nb::object directory = B->tempfile.attr("mkdtemp")();
    nb::object archive_path = path_join(directory, file_name + nb::str(".tar.gz"));
    write_archive(root, type, file_name, directory, archive_path, std::move(checked));
    return nb::make_tuple(archive_path, file_name, name, description, type, version);
}

}  // namespace

void bind_packaging(nb::module_ &m) {
    m.attr("package") = orv::function(m, "package", &package, nb::arg("path").none(),
          "Validates a plugin root and packs it into a named .tar.gz in a new temporary directory: (archive "
          "path, archive name, name, description, type, version).");
}

}  // namespace kitloader
