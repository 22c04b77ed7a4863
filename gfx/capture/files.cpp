/*
 * files.cpp - how a capture file gets its name.
 *
 * What it does
 *   A file is written under a hidden temporary name next to where it will go,
 *   ".screenrec000.gif.MACHINE.BOOT.PID.SERIAL.part": it says which machine,
 *   boot and process wrote it. Only once complete does it take its final name:
 *   the first number whose file does not exist, by a rename that never
 *   replaces a file (renameat2 with RENAME_NOREPLACE; where the file system
 *   lacks it, a hard link; where it lacks both, a plain rename onto a name just
 *   seen to be free).
 *
 *   While a file is being written, its writer holds an open-file-description
 *   lock on it (F_OFD_SETLK), which the kernel drops when the writer ends,
 *   however it ends; recovery.cpp takes a file only if the name says its
 *   writer is gone and it can take that lock itself. The file is made unnamed
 *   (O_TMPFILE), locked, and only then linked to its temporary name, so no
 *   other run ever sees the name of a file whose lock is free; where the file
 *   system cannot make unnamed files, it is made by name and kept only if its
 *   lock is then taken and it still has that name.
 *
 * What it guarantees
 *   No file is ever overwritten; a file that cannot be given its name stays
 *   under its temporary name and noteWhereKept() says where, for the WARNING.
 *   A new name is synced with its folder, and a folder that cannot be synced
 *   is said to the caller, never passed over.
 *   The machine's id is never written into a shared folder: names carry a hash of
 *   it keyed for this program.
 *
 * What it does not do
 *   Encode or recover anything (png.cpp, gif.cpp, recovery.cpp), or run on
 *   any thread but the writer's.
 */
#include "pipeline.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

namespace gfx {

const char *fileKindPattern(FileKind kind) {
    return kind == FileKind::Screenshot ? "screenshot%03i.png" : "screenrec%03i.gif";
}

const char *fileKindWhat(FileKind kind) {
    return kind == FileKind::Screenshot ? "screenshot" : "animated GIF recording";
}

namespace {

std::string numberedName(FileKind kind, int number) {
    char name[64];
    std::snprintf(name, sizeof name, fileKindPattern(kind), number);
    return name;
}

// ---- who wrote a temporary file ---------------------------------------------

// The first 16 hexadecimal digits of a file's first line, dashes skipped; "" if none.
std::string hexIdFrom(const char *path) {
    char line[128] = "";
    FILE *f = std::fopen(path, "re");
    if (!f) return "";
    const bool ok = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    std::string id;
    for (const char *p = line; ok && *p && id.size() < 16; ++p) {
        if (*p == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(*p))) break;
        id += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    return id.size() == 16 ? id : "";
}

// The first 16 hex digits of this machine's id hashed with a key of this
// program's own (machine-id(5) asks programs not to expose the id itself).
std::string machineName() {
    static const sd_id128_t pixmarlKey =
        SD_ID128_MAKE(dc, 77, ef, e5, 95, 83, 4a, 93, 8a, 20, 63, 6a, c2, 72, e3, 0d);
    sd_id128_t keyed;
    if (sd_id128_get_machine_app_specific(pixmarlKey, &keyed) == 0) {
        char text[SD_ID128_STRING_MAX];
        return std::string(sd_id128_to_string(keyed, text), 16);
    }
    // No machine id: the host name, hashed (FNV-1a) into the same form.
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::uint64_t hash = 1469598103934665603ull;
    for (const char *p = host; *p; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// Stands for a boot id that could not be read, in names only.
const char *const unknownBoot = "0000000000000000";

std::string temporaryName(const OutputFolder &folder, FileKind kind, unsigned serial) {
    char name[160];
    std::snprintf(name, sizeof name, ".%s.%s.%s.%ld.%u.part", numberedName(kind, 0).c_str(), folder.machine.c_str(),
                  folder.boot.empty() ? unknownBoot : folder.boot.c_str(), static_cast<long>(getpid()), serial);
    return name;
}

struct TemporaryOwner {
    std::string machine, boot;
    long pid = 0;
};

// Reads who wrote a temporary file of ours from its name.
bool parseTemporaryName(const std::string &name, FileKind kind, TemporaryOwner &owner) {
    const std::string prefix = "." + numberedName(kind, 0) + ".";
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    char machine[17] = "", boot[17] = "";
    long pid = 0;
    unsigned serial = 0;
    int end = 0;
    if (std::sscanf(name.c_str() + prefix.size(), "%16[0-9a-f].%16[0-9a-f].%ld.%u.part%n", machine, boot, &pid,
                    &serial, &end) != 4 ||
        name.size() != prefix.size() + static_cast<std::size_t>(end) || std::strlen(machine) != 16 ||
        std::strlen(boot) != 16)
        return false;
    owner = {machine, boot, pid};
    return true;
}

// What the name says: a process on this machine (named the way this release
// names it, or the way earlier ones did) from an earlier boot, or one no
// longer running in this boot. The file's lock must agree (takeAbandoned).
bool nameSaysGone(const OutputFolder &folder, const TemporaryOwner &owner) {
    if (owner.machine != folder.machine && owner.machine != folder.legacyMachine) return false;
    if (folder.boot.empty()) return false;  // without our own boot id, no name can say "an earlier boot"
    // A writer that could not read its boot id may have run in this boot: its process id must say it is gone.
    if (owner.boot != folder.boot && owner.boot != unknownBoot) return true;
    constexpr long largestPid = 4194304;  // the kernel's limit; anything else is no process
    return owner.pid > 0 && owner.pid <= largestPid && owner.pid != getpid() &&
           kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

int lockAsBeingWritten(int fd) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

bool nameSaysAbandoned(const OutputFolder &folder, const std::string &name, FileKind kind) {
    TemporaryOwner owner;
    return parseTemporaryName(name, kind, owner) && nameSaysGone(folder, owner);
}

namespace {

bool nameTaken(const OutputFolder &folder, const std::string &name) {
    struct stat st;
    return fstatat(folder.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Answers 0, EEXIST when the name was taken, or another errno value (ENOLCK
// and the like where the folder cannot be locked: then nothing is renamed).
int renameOntoFreeName(const OutputFolder &folder, const std::string &tempName, const std::string &finalName) {
    const int lock = openat(folder.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0) return errno;
    int err = retryInterrupted([&] { return flock(lock, LOCK_EX); }) == 0 ? 0 : errno;
    if (!err) {
        if (nameTaken(folder, finalName)) err = EEXIST;
        else if (renameat(folder.dir, tempName.c_str(), folder.dir, finalName.c_str()) != 0) err = errno;
    }
    close(lock);  // and with it the lock
    return err;
}

// Whether `name` in the folder is the file `st` describes.
bool sameFile(const OutputFolder &folder, const std::string &name, const struct stat &st) {
    struct stat named;
    return fstatat(folder.dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == st.st_ino &&
           named.st_dev == st.st_dev;
}

// A new name lasts a power cut only once its folder is on the disk too (the
// folder's own descriptor is O_PATH, which cannot be synced). Answers 0 or an
// errno value: a folder that cannot be opened to be synced (one that may be
// written but not read) is as unsure as one whose sync failed.
int syncFolder(const OutputFolder &folder) {
    const int fd = openat(folder.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return err;
}

int firstFreeNumber(const OutputFolder &folder, FileKind kind) {
    int number = 0;
    while (nameTaken(folder, numberedName(kind, number))) ++number;
    return number;
}

}  // namespace

void identifyWriter(OutputFolder &folder) {
    folder.machine = machineName();
    folder.legacyMachine = hexIdFrom("/etc/machine-id");  // how earlier releases named files
    folder.boot = hexIdFrom("/proc/sys/kernel/random/boot_id");  // "": unknown, and no file is taken as gone
}

namespace {

constexpr int nameAttempts = 100;

// A file made unnamed, locked, then linked to a temporary name: its name is
// never seen unlocked. Answers the descriptor, -1 with errno, or -2 where the
// file system cannot make or link unnamed files (the caller makes it by name).
int createLockedThenNamed(OutputFolder &folder, FileKind kind, std::string &tempName) {
    const int fd = openat(folder.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? -2 : -1;
    // Refused only where the file system has no locks: recovery refuses there too.
    lockAsBeingWritten(fd);
    // Linked through /proc: linkat with AT_EMPTY_PATH needs a privilege an ordinary user lacks.
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < nameAttempts; ++attempt) {
        tempName = temporaryName(folder, kind, folder.serial++);
        if (linkat(AT_FDCWD, self, folder.dir, tempName.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
        if (errno != EEXIST) break;
    }
    close(fd);  // and the unnamed file with it
    return -2;
}

}  // namespace

int createTemporaryFile(OutputFolder &folder, FileKind kind, std::string &tempName) {
    const int unnamed = createLockedThenNamed(folder, kind, tempName);
    if (unnamed != -2) return unnamed;
    for (int attempt = 0; attempt < nameAttempts; ++attempt) {
        tempName = temporaryName(folder, kind, folder.serial++);
        const int fd = openat(folder.dir, tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return -1;
        // Its name was seen before its lock was taken: a run recovering in
        // that moment (another PID namespace, whose name check knows nothing
        // of us) may hold the lock, or have taken it and removed the empty
        // file. Then that file is the other run's, and a new one is made.
        const int err = lockAsBeingWritten(fd);
        struct stat st;
        if (err == EAGAIN || err == EACCES || fstat(fd, &st) != 0 || !sameFile(folder, tempName, st)) {
            close(fd);
            continue;
        }
        return fd;  // any other refusal: the file system has no locks, where recovery refuses too
    }
    errno = EEXIST;
    return -1;
}

int publishUnderFreeNumber(const OutputFolder &folder, int fd, const std::string &tempName, FileKind kind,
                           std::string &finalName, int &folderSyncErr) {
    const int dir = folder.dir;
    folderSyncErr = 0;
    struct stat ours;
    if (fstat(fd, &ours) != 0) return errno;
    // A second name for the very file behind `fd` (a link needs no privilege
    // through /proc): what was written or checked is what is published, even
    // if someone swaps the temporary name meanwhile.
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    bool links = true;
    for (int number = firstFreeNumber(folder, kind);; ++number) {
        finalName = numberedName(kind, number);
        if (links) {
            if (linkat(AT_FDCWD, self, dir, finalName.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                if (sameFile(folder, tempName, ours)) unlinkat(dir, tempName.c_str(), 0);
                folderSyncErr = syncFolder(folder);
                return 0;
            }
            if (errno == EEXIST) continue;
            // No hard links on this file system (or no /proc): by name, checked after.
            if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != ENOENT && errno != EXDEV)
                return errno;
            links = false;
        }
        int err = renameat2(dir, tempName.c_str(), dir, finalName.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
        // Nor a no-replace rename: a plain rename onto a name just seen to be
        // free, with the folder locked so that no other run of ours can take
        // the same name in between.
        if (err == EINVAL || err == ENOSYS) err = renameOntoFreeName(folder, tempName, finalName);
        if (err == EEXIST) continue;
        if (err) return err;
        if (sameFile(folder, finalName, ours)) {
            folderSyncErr = syncFolder(folder);
            return 0;
        }
        // Someone else's file had taken the temporary name: it goes back.
        renameat2(dir, finalName.c_str(), dir, tempName.c_str(), RENAME_NOREPLACE);
        return ESTALE;
    }
}

void noteFolderNotSynced(int folderSyncErr, Outcome &outcome) {
    if (!folderSyncErr) return;
    outcome.result = Outcome::Result::MayBeIncomplete;
    outcome.flushCause = std::string("its folder could not be flushed to the disk: ") + std::strerror(folderSyncErr);
}

void noteWhereKept(const OutputFolder &folder, const std::string &tempName, Outcome &outcome) {
    outcome.keptAs = nameTaken(folder, tempName) ? tempName : "";
    outcome.folderPath = folder.path;
}

void removeTemporaryFile(const OutputFolder &folder, const std::string &tempName) {
    if (!tempName.empty()) unlinkat(folder.dir, tempName.c_str(), 0);
}

bool writeAllAt(int fd, const void *data, std::size_t size, off_t at, int &err) {
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    while (size > 0) {
        const ssize_t n = retryInterrupted([&] { return pwrite(fd, bytes, size, at); });
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            return false;
        }
        bytes += n, size -= static_cast<std::size_t>(n), at += n;
    }
    return true;
}

bool readExactly(int fd, void *data, std::size_t size, off_t at, int &err) {
    auto *bytes = static_cast<std::uint8_t *>(data);
    while (size > 0) {
        const ssize_t n = retryInterrupted([&] { return pread(fd, bytes, size, at); });
        if (n <= 0) {
            err = n < 0 ? errno : 0;  // 0: the file ended first
            return false;
        }
        bytes += n, size -= static_cast<std::size_t>(n), at += n;
    }
    return true;
}

}  // namespace gfx
