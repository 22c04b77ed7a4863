/*
 * files.cpp - how a capture file gets its name, and what happens to files an
 * earlier run left unfinished.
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
 *   At start-up, recoverUnfinishedFiles() looks for temporary files of a
 *   process that is certainly gone: on this machine, and from an earlier boot
 *   or a process that no longer exists. It takes each over by renaming it to a
 *   name of its own, completes it (a GIF is cut back to its last complete
 *   frame; a screenshot must already be whole) and publishes it.
 *
 * What it guarantees
 *   No file is ever overwritten; a file that cannot be given its name stays
 *   under its temporary name and whereFileIsKept() says where, for the WARNING.
 *   A temporary file of a process that may still run, here or on another
 *   machine sharing the folder, is never touched.
 *
 * What it does not do
 *   Encode anything (png.cpp, gif.cpp), or run on any thread but the writer's.
 */
#include "capture_internal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

std::string machineId() {
    std::string id = hexIdFrom("/etc/machine-id");
    if (id.empty()) id = hexIdFrom("/var/lib/dbus/machine-id");
    if (!id.empty()) return id;
    // No machine id: the host name, hashed (FNV-1a) into the same form.
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::uint64_t hash = 1469598103934665603ull;
    for (const char *p = host; *p; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::string temporaryName(const OutputFolder &folder, FileKind kind, unsigned serial) {
    char name[160];
    std::snprintf(name, sizeof name, ".%s.%s.%s.%ld.%u.part", numberedName(kind, 0).c_str(), folder.machine.c_str(),
                  folder.boot.c_str(), static_cast<long>(getpid()), serial);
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

// Only a process on this machine can be known to be gone: from an earlier
// boot, or no longer running in this one.
bool certainlyGone(const OutputFolder &folder, const TemporaryOwner &owner) {
    if (owner.machine != folder.machine || folder.boot.empty()) return false;
    if (owner.boot != folder.boot) return true;
    return owner.pid > 0 && owner.pid != getpid() && kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH;
}

bool nameTaken(const OutputFolder &folder, const std::string &name) {
    struct stat st;
    return fstatat(folder.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int firstFreeNumber(const OutputFolder &folder, FileKind kind) {
    int number = 0;
    while (nameTaken(folder, numberedName(kind, number))) ++number;
    return number;
}

// ---- recovery of files an earlier run left unfinished ------------------------

bool readWhole(int fd, std::vector<std::uint8_t> &bytes) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Answers "" when the file at fd is now a complete image, or why it cannot be.
std::string completeFile(int fd, FileKind kind) {
    std::vector<std::uint8_t> bytes;
    if (!readWhole(fd, bytes)) return std::strerror(errno ? errno : EIO);
    if (kind == FileKind::Screenshot) return pngEndsComplete(bytes) ? "" : "the screenshot was cut short";
    return completeUnfinishedGif(fd, bytes);
}

void recoverOne(OutputFolder &folder, const std::string &name, FileKind kind) {
    TemporaryOwner owner;
    if (!parseTemporaryName(name, kind, owner) || !certainlyGone(folder, owner)) return;
    // Take it over first, so that two runs starting together never both work on it.
    std::string ours = temporaryName(folder, kind, folder.serial++);
    if (renameat2(folder.dir, name.c_str(), folder.dir, ours.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EINVAL || errno == ENOSYS) ours = name;  // no such rename here: work on it where it is
        else return;                                          // someone else took it
    }
    const char *what = fileKindWhat(kind);
    const int fd = openat(folder.dir, ours.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    std::string cause = fd < 0 ? std::strerror(errno) : completeFile(fd, kind);
    if (fd >= 0) close(fd);
    std::string finalName;
    if (cause.empty()) {
        if (int err = publishUnderFreeNumber(folder, ours, kind, finalName)) cause = std::strerror(err);
    }
    if (cause.empty()) {
        logLine(LogLevel::Info, "SYSTEM: [%s] Recovered the %s an earlier run left unfinished", finalName.c_str(),
                what);
        return;
    }
    // Left as it was found, under its own name.
    if (ours != name && renameat2(folder.dir, ours.c_str(), folder.dir, name.c_str(), RENAME_NOREPLACE) == 0)
        ours = name;
    logLine(LogLevel::Warning, "SYSTEM: An unfinished %s from an earlier run could not be recovered: %s; %s", what,
            cause.c_str(), whereFileIsKept(folder, ours).c_str());
}

}  // namespace

void identifyWriter(OutputFolder &folder) {
    folder.machine = machineId();
    folder.boot = hexIdFrom("/proc/sys/kernel/random/boot_id");
    if (folder.boot.empty()) folder.boot = "0000000000000000";  // unknown: no file of ours is ever taken as gone
}

int createTemporaryFile(OutputFolder &folder, FileKind kind, std::string &tempName) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempName = temporaryName(folder, kind, folder.serial++);
        int fd = openat(folder.dir, tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

int publishUnderFreeNumber(const OutputFolder &folder, const std::string &tempName, FileKind kind,
                           std::string &finalName) {
    const int dir = folder.dir;
    for (int number = firstFreeNumber(folder, kind);; ++number) {
        finalName = numberedName(kind, number);
        if (renameat2(dir, tempName.c_str(), dir, finalName.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // No no-replace rename here: a hard link fails on an existing name too.
        if (linkat(dir, tempName.c_str(), dir, finalName.c_str(), 0) == 0) {
            unlinkat(dir, tempName.c_str(), 0);
            return 0;
        }
        if (errno == EEXIST) continue;
        // Nor hard links (some shared-folder file systems): a plain rename onto a name just seen to be free.
        if (nameTaken(folder, finalName)) continue;
        if (renameat(dir, tempName.c_str(), dir, finalName.c_str()) == 0) return 0;
        return errno;
    }
}

std::string whereFileIsKept(const OutputFolder &folder, const std::string &tempName) {
    if (!nameTaken(folder, tempName)) return "it is lost with its directory";
    return "it is kept as " + folder.path + "/" + tempName;
}

void removeTemporaryFile(const OutputFolder &folder, const std::string &tempName) {
    if (!tempName.empty()) unlinkat(folder.dir, tempName.c_str(), 0);
}

bool writeAllAt(int fd, const void *data, std::size_t size, off_t at, int &err) {
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    while (size > 0) {
        const ssize_t n = pwrite(fd, bytes, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            return false;
        }
        bytes += n, size -= static_cast<std::size_t>(n), at += n;
    }
    return true;
}

void recoverUnfinishedFiles(OutputFolder &folder) {
    const int fd = openat(folder.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] == '.' && std::strstr(e->d_name, ".part")) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
        for (FileKind kind : {FileKind::Screenshot, FileKind::Recording}) recoverOne(folder, name, kind);
}

}  // namespace gfx
