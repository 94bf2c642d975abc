// Publishing files and folders that a crash must never leave torn: each is
// made under a hidden temporary name unique to its write, flushed to disk
// and renamed into place.
//
// Every temporary, file or folder, is named ".<target's name>.<12 hex>.tmp"
// beside its target. The leading "." hides it from every reader that skips
// such names (dataset readers, the historian's listing of its parts), the
// random part makes it unique to its write (it is created exclusively, so it
// never takes the place of a file already there), and temporary_target()
// tells a recovery which target a leftover stands for. A temporary that is
// locked for its writer's life is made as "<temporary>.new" and takes its
// name only once locked, so that no recovery ever meets it unlocked; a
// "<temporary>.new" that stays unlocked for more than a moment was left by a
// writer killed in that moment (fresh_temporary_target()), and a writer that
// finds its own taken away meanwhile makes another.
//
// What differs between callers is policy: replacing the target or never
// replacing it, the new file's permission bits, writing the target as
// opening it for writing would (where a rename would lose what writing in
// place keeps, the file is written in place), flushing the folder after the
// rename (a failure there is the caller's to report: the file is in place).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string>

#include <unistd.h>

namespace orv {

namespace nb = nanobind;

// Owns one descriptor (or none, -1) and closes it on every way out of its
// scope; moved, never copied, so exactly one owner closes it.
class FdClose {
public:
    FdClose() = default;
    explicit FdClose(int fd) noexcept : fd_(fd) {}
    FdClose(FdClose &&other) noexcept : fd_(other.release()) {}
    FdClose &operator=(FdClose &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    FdClose(const FdClose &) = delete;
    FdClose &operator=(const FdClose &) = delete;
    ~FdClose() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up to the caller, who closes it.
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// --- paths ---
// A path as the file system takes it (os.fsencode) and back (os.fsdecode).
std::string fs_path(nb::handle path);
nb::object py_path(const std::string &path);
// The folder and the last name of a "/"-separated path ("." and the path itself without a "/").
std::string dir_of(const std::string &path);
std::string base_of(const std::string &path);
std::string join_path(const std::string &dir, const std::string &name);
// The OSError of `err` about `path`, made (os_error) or raised.
nb::object os_error(int err, const std::string &path);
[[noreturn]] void raise_os_error(int err, const std::string &path);

// --- locks ---
// Opens `path` (a file, or a folder; a link is not followed) and takes its
// exclusive lock without waiting: the descriptor, or none with `busy` set
// when another holder has it (errno otherwise).
FdClose try_lock(const std::string &path, bool directory, bool &busy);
// True when `fd` is the file now at `path` (not one removed or replaced since).
bool same_file(int fd, const std::string &path);
// Takes the lock of what a writer that is gone left (a temporary, a parts
// folder): none while its writer lives and holds it, or when it is gone or
// replaced meanwhile. With `fresh` (a locked temporary still being made,
// see fresh_temporary_target), none either while it is so young that its
// writer may not have locked it yet.
FdClose lock_if_orphaned(const std::string &path, bool directory, bool fresh = false);

// --- temporaries ---
// The target a temporary's path (or name) stands for, in the same form; ""
// for any other name.
std::string temporary_target(const std::string &path);
// The same for a locked temporary still being made ("<temporary>.new", not
// yet locked or not yet renamed); "" for any other name. A writer holds such
// an item unlocked only for the moment between making and locking it.
std::string fresh_temporary_target(const std::string &path);
// Creates an empty temporary file for `target` with `perms` (before the
// umask) and sets `path`; open for reading and writing. With `locked`, it
// holds an exclusive lock from the moment it has its name.
FdClose create_temporary_file(const std::string &target, int perms, bool locked, std::string &path);
// Creates a temporary folder for `target` with `perms` (before the umask),
// locked from the moment it has its name, and sets `path`; the result holds
// the lock.
FdClose create_temporary_folder(const std::string &target, std::string &path, int perms = 0777);
// Removes the temporary files of `target` beside it that writers killed
// while writing it left: those no writer holds locked. Every write of a
// target through open_temporary does so first, and holds its own
// temporary's lock until the temporary is published or removed. Called
// with the interpreter lock; a removal that fails is left to a later write.
void remove_dead_temporaries(const std::string &target);

// --- publishing ---
struct PublishPolicy {
    // A file already at the target: replaced, or left in place and the
    // publication refused with FileExistsError.
    bool replace = true;
    // Flush the target's folder after the rename.
    bool sync_folder = false;
    // A new file's permission bits, before the umask (0600: the owner's only).
    int perms = 0666;
    // The target is written as opening it for writing would reach and keep
    // it. A link at the target stays and the file it points to is written
    // (for a dangling link, the file opening it would create). A temporary
    // is renamed into place only where that keeps all that writing in place
    // keeps: nothing at the target yet, or a regular file of one link whose
    // owner, permission bits and extended attributes (its access list among
    // them) the temporary is given, with room in its folder for the
    // temporary's name. Anything else (a device, a FIFO, a second link,
    // another's file or attributes that cannot be given back, a folder this
    // writer may not write) is written in place: opened for writing, emptied
    // when a regular file, written. Opening decides what may be written (a
    // read-only file fails as opening it would). Checked again when the
    // rename is due: where it would no longer keep all that (or is refused),
    // the content is written through the target.
    bool as_opening = false;
    // Under `as_opening`, a file of several links is given a new file under
    // the name written (the other names keep the old one), as for a file of
    // one link; it is written in place only where that would not keep the
    // rest.
    bool name_only = false;
    // Asked, without the interpreter lock, once the temporary is on disk and
    // just before the rename: false leaves the temporary where it is and the
    // publication is refused (ECANCELED), so that a writer can check at the
    // last moment that what it publishes is still its own.
    bool (*may_place)(void *arg) = nullptr;
    void *may_place_arg = nullptr;
};

// Flushes the closed temporary file `tmp` to disk and renames it to
// `target` under `policy`. Raises OSError for any failure up to the rename,
// which leaves the temporary in place. Once renamed, the file is published:
// the result is the error number of flushing the folder (0 when done or not
// asked for), never raised.
int publish_file(const std::string &tmp, const std::string &target, const PublishPolicy &policy);
// Renames the temporary folder `tmp` to `target` unless something is there:
// 0, or the error number (EEXIST or ENOTEMPTY when the target is taken).
int publish_folder(const std::string &tmp, const std::string &target);

// The file of one write, open as an interpreter file object: a temporary,
// or (under `as_opening`) the target itself when it is written in place.
struct TempFile {
    nb::object path;    // the temporary; None when the target is written in place
    nb::object target;  // the file it becomes (a link at the target already followed)
    nb::object file;
    // Under `as_opening`, the target opened for writing when it was there:
    // the rename is checked against it when it is made, and the temporary's
    // content goes through it where the rename would no longer keep it.
    FdClose target_fd;
};
// Opens the file of a write to `target` under `policy`, in `mode` ("wb", or
// "w" for UTF-8 text). A temporary is born with no permission bit its
// published file lacks, locked until it is published or removed; what dead
// writers of the same target left is removed first.
TempFile open_temporary(nb::handle target, const char *mode, const PublishPolicy &policy);
// Flushes the file to disk (through os.fsync, on its own descriptor, for a
// regular file), closes it and publishes a temporary as publish_file does;
// same result.
int finish_temporary(TempFile &temp, const PublishPolicy &policy);
// Closes the file of a failed write without a failure of its own reaching
// anyone (the caller raises the first one) and removes its temporary (a
// removal that fails is reported as unraisable under `context`). A target
// written in place keeps what was written.
void discard_temporary(TempFile &temp, const char *context);

// file.close() (a tar or a plain file) on the way out of a failed write. A
// failure of its own is the same failure met again (a full disk met by the
// flush of what is still buffered) and is dropped, so the one already raised
// is the only one anybody sees; an interruption (not an Exception) is
// reported as unraisable under `context`.
void close_quietly(nb::handle file, const char *context);

}  // namespace orv
