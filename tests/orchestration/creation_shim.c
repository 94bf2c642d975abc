/* Files as they are born (loaded with LD_PRELOAD): every file the process
   creates through open or openat with O_CREAT is logged, as it is at that
   moment, in one line "MODE UID GID PATH" (permission bits in octal) appended
   to the file named by CREATION_LOG. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);

static void *next_call(const char *name) {
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) abort();
    return f;
}

static int born(int fd, const char *path, int flags) {
    const char *log = getenv("CREATION_LOG");
    struct stat st;
    if (fd < 0 || !(flags & O_CREAT) || !log || fstat(fd, &st) < 0) return fd;
    int saved = errno;
    char line[4400];
    int n = snprintf(line, sizeof line, "%o %d %d %s\n", (unsigned) (st.st_mode & 07777), (int) st.st_uid,
                     (int) st.st_gid, path);
    int out = ((open_fn) next_call("open"))(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out >= 0) {
        if (write(out, line, (size_t) n) != n) abort();
        close(out);
    }
    errno = saved;
    return fd;
}

#define MODE_ARG(flags, mode)               \
    mode_t mode = 0;                        \
    if ((flags) & (O_CREAT | __O_TMPFILE)) { \
        va_list ap;                         \
        va_start(ap, flags);                \
        mode = va_arg(ap, mode_t);          \
        va_end(ap);                         \
    }

int open(const char *path, int flags, ...) {
    MODE_ARG(flags, mode)
    return born(((open_fn) next_call("open"))(path, flags, mode), path, flags);
}

int open64(const char *path, int flags, ...) {
    MODE_ARG(flags, mode)
    return born(((open_fn) next_call("open64"))(path, flags, mode), path, flags);
}

int openat(int dirfd, const char *path, int flags, ...) {
    MODE_ARG(flags, mode)
    return born(((openat_fn) next_call("openat"))(dirfd, path, flags, mode), path, flags);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    MODE_ARG(flags, mode)
    return born(((openat_fn) next_call("openat64"))(dirfd, path, flags, mode), path, flags);
}
