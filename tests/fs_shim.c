/* Preloaded into the program to stand for file systems that behave unlike a
 * local disk. PIXMARL_FS_SHIM chooses which:
 *   no-replace  neither the no-replace rename nor hard links (some FUSE and
 *               shared-folder file systems)
 *   no-rename   no rename or link succeeds at all, while the folder stays
 *               (a folder whose permissions changed under the program)
 * Anything else, or nothing, passes every call through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int mode(const char *name) {
    const char *m = getenv("PIXMARL_FS_SHIM");
    return m && strcmp(m, name) == 0;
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
    int (*real)(int, const char *, int, const char *, unsigned) = dlsym(RTLD_NEXT, "renameat2");
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath) {
    if (mode("no-rename")) {
        errno = EACCES;
        return -1;
    }
    int (*real)(int, const char *, int, const char *) = dlsym(RTLD_NEXT, "renameat");
    return real(olddirfd, oldpath, newdirfd, newpath);
}

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags) {
    if (mode("no-replace") || mode("no-rename")) {
        errno = mode("no-replace") ? EPERM : EACCES;
        return -1;
    }
    int (*real)(int, const char *, int, const char *, int) = dlsym(RTLD_NEXT, "linkat");
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}
