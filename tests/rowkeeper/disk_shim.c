/* Disk calls of a historian process made to fail, or to stop the process, as
   its environment says (loaded with LD_PRELOAD):

   RK_FAIL_FSYNC=PATH              the first fsync of the file or folder at PATH fails with EIO
   RK_FAIL_UNLINK=PATTERN          removing an entry whose name matches PATTERN fails with EIO
   RK_STOP_AFTER_UNLINK=PATTERN    the process stops (SIGSTOP) right after it removed the first
                                   entry whose name matches PATTERN
   RK_STOP_BEFORE_FLOCK=PATTERN    the process stops right before it locks the first file or
                                   folder whose name matches PATTERN
   RK_STOP_AFTER_RENAME=PATTERN    the process stops right after the first rename whose target's
                                   whole path matches PATTERN
   RK_STOP_BEFORE_RENAME=PATTERN   the process stops right before the first rename whose target's
                                   whole path matches PATTERN
   RK_SLOW_FSYNC_MS=N              every fsync takes N milliseconds more (a slow disk), in the
                                   thread that asked for it; with RK_SLOW_FSYNC_PATHS=PATTERN, only
                                   that of a file or folder whose whole path matches PATTERN
   RK_STOP_BEFORE_FSYNC=PATTERN    the process stops right before the first fsync of a file whose
                                   whole path matches PATTERN

   Patterns are shell patterns (fnmatch) of the entry's last name, except where a whole path is
   said ("*" then matches "/" too). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void *next_call(const char *name) {
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) abort();
    return f;
}

static const char *last_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static int named(const char *var, const char *path) {
    const char *pattern = getenv(var);
    return pattern && *pattern && path && fnmatch(pattern, last_name(path), 0) == 0;
}

/* The path an open descriptor stands for, or 0. */
static const char *fd_path(int fd, char *buf, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, buf, size - 1);
    if (n < 0) return 0;
    buf[n] = 0;
    return buf;
}

/* True the first time only, across threads. */
static int first(int *flag) { return __atomic_exchange_n(flag, 1, __ATOMIC_SEQ_CST) == 0; }

static int stopped_after_unlink, stopped_before_flock, stopped_before_rename, stopped_after_rename, failed_fsync,
    stopped_before_fsync;

static int removed(const char *path, int rc) {
    if (rc == 0 && named("RK_STOP_AFTER_UNLINK", path) && first(&stopped_after_unlink)) {
        int saved = errno;
        raise(SIGSTOP);
        errno = saved;
    }
    return rc;
}

int unlinkat(int dirfd, const char *path, int flags) {
    static int (*real)(int, const char *, int);
    if (!real) real = (int (*)(int, const char *, int)) next_call("unlinkat");
    if (named("RK_FAIL_UNLINK", path)) {
        errno = EIO;
        return -1;
    }
    return removed(path, real(dirfd, path, flags));
}

int unlink(const char *path) {
    static int (*real)(const char *);
    if (!real) real = (int (*)(const char *)) next_call("unlink");
    if (named("RK_FAIL_UNLINK", path)) {
        errno = EIO;
        return -1;
    }
    return removed(path, real(path));
}

int rmdir(const char *path) {
    static int (*real)(const char *);
    if (!real) real = (int (*)(const char *)) next_call("rmdir");
    if (named("RK_FAIL_UNLINK", path)) {
        errno = EIO;
        return -1;
    }
    return removed(path, real(path));
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int)) next_call("fsync");
    const char *want = getenv("RK_FAIL_FSYNC");
    char buf[4096];
    const char *path;
    if (want && *want && (path = fd_path(fd, buf, sizeof buf)) && strcmp(path, want) == 0 && first(&failed_fsync)) {
        errno = EIO;
        return -1;
    }
    const char *stop = getenv("RK_STOP_BEFORE_FSYNC");
    if (stop && *stop && (path = fd_path(fd, buf, sizeof buf)) && fnmatch(stop, path, 0) == 0 &&
        first(&stopped_before_fsync))
        raise(SIGSTOP);
    const char *slow = getenv("RK_SLOW_FSYNC_MS"), *slow_paths = getenv("RK_SLOW_FSYNC_PATHS");
    long ms = slow ? atol(slow) : 0;
    if (ms > 0 && slow_paths && *slow_paths)
        ms = (path = fd_path(fd, buf, sizeof buf)) && fnmatch(slow_paths, path, 0) == 0 ? ms : 0;
    if (ms > 0) {
        struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {
        }
    }
    return real(fd);
}

int flock(int fd, int operation) {
    static int (*real)(int, int);
    if (!real) real = (int (*)(int, int)) next_call("flock");
    char buf[4096];
    if (getenv("RK_STOP_BEFORE_FLOCK") && named("RK_STOP_BEFORE_FLOCK", fd_path(fd, buf, sizeof buf)) &&
        first(&stopped_before_flock))
        raise(SIGSTOP);
    return real(fd, operation);
}

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags) {
    static int (*real)(int, const char *, int, const char *, unsigned int);
    if (!real) real = (int (*)(int, const char *, int, const char *, unsigned int)) next_call("renameat2");
    const char *before = getenv("RK_STOP_BEFORE_RENAME");
    if (before && *before && fnmatch(before, newpath, 0) == 0 && first(&stopped_before_rename)) raise(SIGSTOP);
    int rc = real(olddirfd, oldpath, newdirfd, newpath, flags);
    const char *pattern = getenv("RK_STOP_AFTER_RENAME");
    if (rc == 0 && pattern && *pattern && fnmatch(pattern, newpath, 0) == 0 && first(&stopped_after_rename)) {
        int saved = errno;
        raise(SIGSTOP);
        errno = saved;
    }
    return rc;
}
