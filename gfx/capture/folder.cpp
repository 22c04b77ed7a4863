/*
 * folder.cpp - what the folder captures go to is, now: whether its file
 * system's locks are shared by every machine that writes it (recovery trusts
 * a lock only then), and whether it is still the folder at its path.
 *
 * What it does not do
 *   Name, lock or publish files (files.cpp).
 */
#include "pipeline.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace gfx {

std::string locksUntrustedOn(unsigned long fsType, const std::string &superOptions) {
    constexpr unsigned long fuse = 0x65735546, nfs = 0x6969;
    if (fsType == fuse) return "its file system (FUSE) keeps file locks to each machine";
    if (fsType == nfs) {
        // NFS shares locks through its lock service unless mounted with local
        // locks (nolock shows as local_lock=all); ours are POSIX locks.
        for (std::size_t at = 0; at != std::string::npos;) {
            const std::size_t end = superOptions.find(',', at);
            const std::string option = superOptions.substr(at, end == std::string::npos ? end : end - at);
            if (option == "local_lock=all" || option == "local_lock=posix")
                return "its NFS mount keeps file locks to this machine (" + option + ")";
            at = end == std::string::npos ? end : end + 1;
        }
    }
    return "";
}

std::string locksUntrusted(const OutputFolder &folder) {
    struct statfs fsInfo;
    struct stat st;
    if (fstatfs(folder.dir, &fsInfo) != 0 || fstat(folder.dir, &st) != 0) return "";
    // The mount's own options, from the line of mountinfo for the folder's device.
    char device[32];
    std::snprintf(device, sizeof device, "%u:%u", major(st.st_dev), minor(st.st_dev));
    std::string superOptions;
    if (FILE *mounts = std::fopen("/proc/self/mountinfo", "re")) {
        char *line = nullptr;
        std::size_t size = 0;
        while (superOptions.empty() && getline(&line, &size, mounts) > 0) {
            char id[32] = "", type[64] = "", source[4096] = "", options[4096] = "";
            const char *tail = std::strstr(line, " - ");
            if (std::sscanf(line, "%*s %*s %31s", id) == 1 && std::strcmp(id, device) == 0 && tail &&
                std::sscanf(tail, " - %63s %4095s %4095s", type, source, options) == 3)
                superOptions = options;
        }
        std::free(line);
        std::fclose(mounts);
    }
    return locksUntrustedOn(static_cast<unsigned long>(fsInfo.f_type), superOptions);
}

namespace {

// Opens the folder at an absolute path of any length: a step at a time where
// the whole path is more than one call takes (PATH_MAX).
int openFolderPath(const std::string &path) {
    int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENAMETOOLONG || path.empty() || path[0] != '/') return fd;
    fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t at = 1; fd >= 0 && at < path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (end > at) {
            const int next = openat(fd, path.substr(at, end - at).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            fd = next;
        }
        at = end + 1;
    }
    return fd;
}

}  // namespace

FolderCheck lookAgainAtFolder(OutputFolder &folder) {
    struct stat st;
    if (fstat(folder.dir, &st) != 0 || st.st_nlink > 0) return FolderCheck::Same;
    if (folder.path.empty()) return FolderCheck::Unfollowable;
    // Removed: the path may name a folder made again (a sync tool, a script).
    const int again = openFolderPath(folder.path);
    struct stat now;
    if (again >= 0 && fstat(again, &now) == 0 && now.st_uid == geteuid()) {
        if (folder.ownsDir) close(folder.dir);
        folder.dir = again, folder.ownsDir = true;
        return FolderCheck::MadeAgain;
    }
    if (again >= 0) close(again);
    return FolderCheck::Gone;
}

}  // namespace gfx
