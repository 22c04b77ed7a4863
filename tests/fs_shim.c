/* Preloaded into the program to stand for file systems that behave unlike a
 * local disk. PIXMARL_FS_SHIM chooses which:
 *   no-replace  neither the no-replace rename nor hard links (some FUSE and
 *               shared-folder file systems)
 *   no-rename   no rename or link succeeds at all, while the folder stays
 *               (a folder whose permissions changed under the program)
 *   slow:A-B    storage that takes A to B ms for every write, pwrite, fsync
 *               and rename (a USB stick, a far network share); standard
 *               output and error are left alone
 *   stuck       fsync never returns, and no signal reaches the thread that
 *               called it (a hard network mount whose server went away); it
 *               says "fs_shim: fsync stuck" on standard error as it stops
 *   no-locks    file locks are refused with ENOLCK (NFS without its lock
 *               service, some FUSE file systems)
 *   fuse        locks work, but the file system says it is FUSE (sshfs and
 *               the like, whose locks stay on each machine)
 *   no-tmpfile  unnamed files (O_TMPFILE) are refused (older kernels, some
 *               file systems)
 *   interloper  the first time a temporary file's name appears, another
 *               run's recovery steps in, as one in another PID namespace
 *               would: it takes the file's lock if it can, and then removes
 *               the empty file
 *   dir-fsync-fails, file-fsync-fails   fsync of a folder, or of a file, fails
 *               with EIO (a failing disk, a network share that lost writes)
 *   full-after:N   after N positioned writes (pwrite: capture files) of more
 *               than 2 bytes, later ones fail with ENOSPC; smaller ones,
 *               inside blocks already written, still succeed, as on a disk
 *               just filled
 *   limit-after:N   after N positioned writes of more than 2 bytes, the
 *               file size limit (RLIMIT_FSIZE) is where the file ends then:
 *               a write past it fails with EFBIG, so that the last whole
 *               frame ends exactly at the limit (unlike the kernel, a write
 *               that would cross it fails whole, and no SIGXFSZ is sent; a
 *               test with a real limit has those)
 *   no-boot-id  the boot id cannot be read (a sandbox without /proc/sys)
 *   held        a file's fsync waits while the file that PIXMARL_FS_SHIM_HOLD
 *               names exists (storage that stalls until the test lets it go)
 *   tell-nice   each file's fsync says on standard error, before any hold,
 *               the nice value of the thread that called it, the program's
 *               own (its main thread's) and the file:
 *               "fs_shim: file fsync at nice 5, the program's 0: PATH"
 * Modes go together separated by commas ("no-tmpfile,interloper").
 * Anything else, or nothing, passes every call through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

static int mode(const char *name) {
    const char *m = getenv("PIXMARL_FS_SHIM");
    const size_t n = strlen(name);
    for (const char *at = m; at && *at; at = strchr(at, ',') ? strchr(at, ',') + 1 : NULL)
        if (strncmp(at, name, n) == 0 && (at[n] == '\0' || at[n] == ',')) return 1;
    return 0;
}

static void slowDown(void) {
    const char *m = getenv("PIXMARL_FS_SHIM");
    int lo = 0, hi = 0;
    if (!m || sscanf(m, "slow:%d-%d", &lo, &hi) != 2 || hi < lo) return;
    const int ms = lo + (hi > lo ? rand() % (hi - lo + 1) : 0);
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

static int onStorage(int fd) {
    struct stat st;
    return fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

/* Whether a write of `count` bytes to fd finds the disk full (full-after:N). */
static int diskFull(int fd, size_t count) {
    static int written; /* the writer thread's alone, or the main thread's once it is joined */
    const char *m = getenv("PIXMARL_FS_SHIM");
    int room = 0;
    if (!m || sscanf(m, "full-after:%d", &room) != 1 || count <= 2 || !onStorage(fd)) return 0;
    if (written >= room) {
        errno = ENOSPC;
        return 1;
    }
    ++written;
    return 0;
}

/* Whether a write of `count` bytes at `offset` goes past the file size limit
 * (limit-after:N), which is set, at the Nth positioned write of more than 2
 * bytes, to where that write ends. */
static int pastSizeLimit(int fd, size_t count, off_t offset) {
    static int written;     /* as in diskFull */
    static off_t limit = -1;
    const char *m = getenv("PIXMARL_FS_SHIM");
    int after = 0;
    if (!m || sscanf(m, "limit-after:%d", &after) != 1 || !onStorage(fd)) return 0;
    if (limit >= 0 && offset + (off_t)count > limit) {
        errno = EFBIG;
        return 1;
    }
    if (count > 2 && ++written == after) limit = offset + (off_t)count;
    return 0;
}

ssize_t write(int fd, const void *buf, size_t count) {
    if (onStorage(fd)) slowDown();
    ssize_t (*real)(int, const void *, size_t) = dlsym(RTLD_NEXT, "write");
    return real(fd, buf, count);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
    if (diskFull(fd, count) || pastSizeLimit(fd, count, offset)) return -1;
    if (onStorage(fd)) slowDown();
    ssize_t (*real)(int, const void *, size_t, off_t) = dlsym(RTLD_NEXT, "pwrite");
    return real(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset) { return pwrite(fd, buf, count, offset); }

/* Says at which priority this thread syncs the file, beside the program's own, and which file. */
static void tellNice(int fd) {
    char link[32], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
    const int mine = getpriority(PRIO_PROCESS, (id_t)gettid());
    const int program = getpriority(PRIO_PROCESS, (id_t)getpid());
    char line[4200];
    const int n = snprintf(line, sizeof line, "fs_shim: file fsync at nice %d, the program's %d: %s\n", mine, program,
                           path);
    ssize_t (*realWrite)(int, const void *, size_t) = dlsym(RTLD_NEXT, "write");
    if (n > 0) realWrite(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

int fsync(int fd) {
    if (mode("stuck")) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, NULL);
        static const char said[] = "fs_shim: fsync stuck\n";
        ssize_t (*realWrite)(int, const void *, size_t) = dlsym(RTLD_NEXT, "write");
        realWrite(2, said, sizeof said - 1);
        for (;;) pause();
    }
    if ((mode("tell-nice") || mode("held")) && onStorage(fd)) {
        const int saved = errno;
        if (mode("tell-nice")) tellNice(fd);  /* before any hold: the test learns the sync has begun */
        const char *hold = getenv("PIXMARL_FS_SHIM_HOLD");
        struct timespec t = {0, 10 * 1000000L};
        while (mode("held") && hold && access(hold, F_OK) == 0) nanosleep(&t, NULL);
        errno = saved;
    }
    struct stat st;
    if ((mode("dir-fsync-fails") || mode("file-fsync-fails")) && fstat(fd, &st) == 0 &&
        (S_ISDIR(st.st_mode) ? mode("dir-fsync-fails") : mode("file-fsync-fails"))) {
        errno = EIO;
        return -1;
    }
    slowDown();
    int (*real)(int) = dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags) {
    if (mode("no-replace")) {
        errno = EINVAL;
        return -1;
    }
    if (mode("no-rename")) {
        errno = EACCES;
        return -1;
    }
    slowDown();
    int (*real)(int, const char *, int, const char *, unsigned) = dlsym(RTLD_NEXT, "renameat2");
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath) {
    if (mode("no-rename")) {
        errno = EACCES;
        return -1;
    }
    slowDown();
    int (*real)(int, const char *, int, const char *) = dlsym(RTLD_NEXT, "renameat");
    return real(olddirfd, oldpath, newdirfd, newpath);
}

static int realOpenat(int dirfd, const char *path, int flags, mode_t perms) {
    int (*real)(int, const char *, int, ...) = dlsym(RTLD_NEXT, "openat");
    return real(dirfd, path, flags, perms);
}

/* Another run's recovery, the moment a temporary name appears: once. */
static void interlope(int dirfd, const char *name) {
    static int done;
    if (!mode("interloper") || done || !strstr(name, ".part")) return;
    done = 1;
    const int fd = realOpenat(dirfd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return;
    struct flock lock = {0};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int (*realFcntl)(int, int, ...) = dlsym(RTLD_NEXT, "fcntl");
    struct stat st;
    if (realFcntl(fd, F_OFD_SETLK, &lock) == 0 && fstat(fd, &st) == 0 && st.st_size == 0)
        unlinkat(dirfd, name, 0); /* "nothing to keep" */
    close(fd);
}

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags) {
    if (mode("no-replace") || mode("no-rename")) {
        errno = mode("no-replace") ? EPERM : EACCES;
        return -1;
    }
    int (*real)(int, const char *, int, const char *, int) = dlsym(RTLD_NEXT, "linkat");
    const int r = real(olddirfd, oldpath, newdirfd, newpath, flags);
    if (r == 0) interlope(newdirfd, newpath);
    return r;
}

static int shimOpenat(int dirfd, const char *path, int flags, mode_t perms) {
    if (mode("no-tmpfile") && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int fd = realOpenat(dirfd, path, flags, perms);
    if (fd >= 0 && (flags & O_CREAT)) interlope(dirfd, path);
    return fd;
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t perms = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
    va_end(args);
    return shimOpenat(dirfd, path, flags, perms);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t perms = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
    va_end(args);
    return shimOpenat(dirfd, path, flags, perms);
}

static int isLock(int cmd) {
    return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_GETLK ||
           cmd == F_OFD_GETLK;
}

static int shimFcntl(const char *name, int fd, int cmd, void *arg) {
    if (mode("no-locks") && isLock(cmd)) {
        errno = ENOLCK;
        return -1;
    }
    int (*real)(int, int, ...) = dlsym(RTLD_NEXT, name);
    return real(fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    void *arg = va_arg(args, void *);  /* an int or a pointer: passed on as it came */
    va_end(args);
    return shimFcntl("fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    void *arg = va_arg(args, void *);
    va_end(args);
    return shimFcntl("fcntl64", fd, cmd, arg);
}

int flock(int fd, int operation) {
    if (mode("no-locks")) {
        errno = ENOLCK;
        return -1;
    }
    int (*real)(int, int) = dlsym(RTLD_NEXT, "flock");
    return real(fd, operation);
}

static void sayFuse(struct statfs *buf) {
    if (mode("fuse")) buf->f_type = 0x65735546;
}

int fstatfs(int fd, struct statfs *buf) {
    int (*real)(int, struct statfs *) = dlsym(RTLD_NEXT, "fstatfs");
    const int r = real(fd, buf);
    if (r == 0) sayFuse(buf);
    return r;
}

int fstatfs64(int fd, struct statfs64 *buf) {
    int (*real)(int, struct statfs64 *) = dlsym(RTLD_NEXT, "fstatfs64");
    const int r = real(fd, buf);
    if (r == 0 && mode("fuse")) buf->f_type = 0x65735546;
    return r;
}

static FILE *shimFopen(const char *name, const char *path, const char *how) {
    if (mode("no-boot-id") && strcmp(path, "/proc/sys/kernel/random/boot_id") == 0) {
        errno = ENOENT;
        return NULL;
    }
    FILE *(*real)(const char *, const char *) = dlsym(RTLD_NEXT, name);
    return real(path, how);
}

FILE *fopen(const char *path, const char *how) { return shimFopen("fopen", path, how); }

FILE *fopen64(const char *path, const char *how) { return shimFopen("fopen64", path, how); }
