/*
 * recovery.cpp - what happens at start-up to capture files an earlier run
 * left unfinished (a crash, SIGKILL, a power cut, a second close signal).
 *
 * What it does
 *   recoverUnfinishedFiles(), the writer's first job, looks for temporary
 *   files of ours whose name says their writer is gone (files.cpp) and whose
 *   lock it can take itself: the writer held that lock until the file had its
 *   name, and only the writer's end released it, so only then is the file
 *   certainly abandoned. It takes only regular files of the current user
 *   with no other names, reads each in one pass of bounded memory, and
 *   decides before it changes anything (wholeness.cpp): a screenshot must be
 *   a whole PNG and is published as it is; a recording is cut back to its
 *   last frame that decodes whole, closed with the trailer and published, in
 *   place. Either is on the disk before it gets its name. Publishing
 *   goes through the open descriptor, so what was checked is what gets the
 *   name. A file that ended before its first frame did holds nothing to keep
 *   and is removed; one that was published already (the run ended between
 *   its two names) loses its temporary name.
 *
 * What it guarantees
 *   A file that may still be written, by this machine, a clone of it or a
 *   sandbox, is never touched; where the file system has no locks, or keeps
 *   them to each machine (FUSE, NFS with local locks), nothing is recovered
 *   and a WARNING says so. One abandoned file gives at most one published
 *   file, wherever a run doing the recovery is cut short: each step leaves a
 *   file the next run completes the same way. A file it cannot complete or
 *   publish stays under its temporary name, and its outcome says where.
 *   Nothing of a file is ever held in memory whole. It answers an outcome for
 *   each file it completed or could not; the writer reports them.
 *
 * What it does not do
 *   Repair a damaged frame, or look anywhere but the start-up folder.
 */
#include "pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gfx {

namespace {

// ---- taking a file over ---------------------------------------------------------

enum class Taken { Yes, Published, Live, Refused, NoLocks };

// The published name that is the same file as `st`, if any: a run ended
// between giving a file its name and removing its temporary one.
std::string publishedAs(const OutputFolder &folder, FileKind kind, const struct stat &st) {
    const std::string prefix = std::string(fileKindPattern(kind)).substr(0, 9);  // "screensho", "screenrec"
    const int fd = openat(folder.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return "";
    }
    std::string found;
    while (dirent *e = readdir(d)) {
        struct stat named;
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 &&
            fstatat(folder.dir, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == st.st_ino &&
            named.st_dev == st.st_dev) {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

// Opens a temporary file found in the folder and takes its lock, if it is a
// regular file of the current user with no other names (or only the one it
// was published under) and nobody holds its lock. On Refused, `why` says why
// it was left alone; on Published, `twin` is the name it already has.
Taken takeAbandoned(const OutputFolder &folder, const std::string &name, FileKind kind, int &fd, std::string &why,
                    std::string &twin) {
    fd = -1;
    struct stat seen, opened;
    if (fstatat(folder.dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return Taken::Live;  // gone meanwhile
    // Refused before opening: opening a device or a FIFO can itself do harm or wait.
    if (S_ISLNK(seen.st_mode)) why = "it is a symbolic link";
    else if (!S_ISREG(seen.st_mode)) why = "it is not a regular file";
    if (!why.empty()) return Taken::Refused;
    fd = openat(folder.dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return Taken::Refused;
    }
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != seen.st_ino ||
        opened.st_dev != seen.st_dev)
        why = "it changed while it was being looked at";
    else if (opened.st_uid != geteuid())
        why = "it belongs to another user";
    else if (opened.st_nlink == 2 && !(twin = publishedAs(folder, kind, opened)).empty())
        ;  // published already, if its lock agrees that its writer is gone
    else if (opened.st_nlink != 1)
        why = "it has other names (hard links)";
    Taken taken = why.empty() ? (twin.empty() ? Taken::Yes : Taken::Published) : Taken::Refused;
    if (why.empty()) {
        const int err = lockAsBeingWritten(fd);
        if (err == EAGAIN || err == EACCES) taken = Taken::Live;
        else if (err) taken = Taken::NoLocks;
    }
    if (taken != Taken::Yes && taken != Taken::Published) close(fd), fd = -1;
    return taken;
}

// Removes the file at `fd` from under `name`, if that is still its name.
void removeName(const OutputFolder &folder, const std::string &name, int fd) {
    struct stat st, named;
    if (fstat(fd, &st) == 0 && fstatat(folder.dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_ino == st.st_ino && named.st_dev == st.st_dev)
        unlinkat(folder.dir, name.c_str(), 0);
}

// A recording is completed where it is: cut back to its last whole frame and
// closed with the trailer, then published. Each step leaves a file that the
// same plan completes the same way, so a run cut short anywhere in between
// leaves the next one the same work, and one recording still gives one file.
// Answers "" or why it could not be done.
std::string recoverRecording(OutputFolder &folder, const std::string &name, int fd, std::string &finalName,
                             int &folderSyncErr) {
    GifRecoveryPlan plan;
    std::string why = planGifRecovery(fd, plan);
    if (!why.empty()) return why;
    int err = completeGifAt(fd, plan.completeEnd, plan.holdLastFrame ? plan.delayOffset : -1);  // and synced
    if (!err) err = publishUnderFreeNumber(folder, fd, name, FileKind::Recording, finalName, folderSyncErr);
    return err ? std::strerror(err) : "";
}

// A screenshot is published as it is, once it is on the disk: its writer may
// have ended before its own sync did.
std::string recoverScreenshot(OutputFolder &folder, const std::string &name, int fd, std::string &finalName,
                              int &folderSyncErr) {
    std::string why = checkCompletePng(fd);
    if (!why.empty()) return why;
    int err = fsync(fd) == 0 ? 0 : errno;
    if (!err) err = publishUnderFreeNumber(folder, fd, name, FileKind::Screenshot, finalName, folderSyncErr);
    return err ? std::strerror(err) : "";
}

// Answers false when the folder's file system has no locks: nothing can be recovered there.
bool recoverOne(OutputFolder &folder, const std::string &name, FileKind kind, std::vector<Outcome> &outcomes) {
    if (!nameSaysAbandoned(folder, name, kind)) return true;
    const char *what = fileKindWhat(kind);
    int fd = -1;
    std::string why, finalName;
    switch (takeAbandoned(folder, name, kind, fd, why, finalName)) {
    case Taken::Live: return true;
    case Taken::NoLocks: return false;
    case Taken::Refused:
        logLine(LogLevel::Warning, "SYSTEM: A file named like an unfinished %s was left alone: %s/%s: %s", what,
                folder.path.c_str(), name.c_str(), why.c_str());
        return true;
    case Taken::Published:
        removeName(folder, name, fd);
        close(fd);
        logLine(LogLevel::Info, "SYSTEM: %s/%s was already saved as %s; its temporary name is removed",
                folder.path.c_str(), name.c_str(), finalName.c_str());
        return true;
    case Taken::Yes: break;
    }
    int folderSyncErr = 0;
    why = kind == FileKind::Screenshot ? recoverScreenshot(folder, name, fd, finalName, folderSyncErr)
                                       : recoverRecording(folder, name, fd, finalName, folderSyncErr);
    if (holdsNothingToKeep(why)) {
        // Ended before its first frame did: there is nothing to keep or to warn about again.
        removeName(folder, name, fd);
        close(fd);
        logLine(LogLevel::Info, "SYSTEM: An unfinished %s with nothing to keep was removed: %s/%s (%s)", what,
                folder.path.c_str(), name.c_str(), why.c_str());
        return true;
    }
    close(fd);
    Outcome o;
    o.kind = kind;
    o.name = finalName;
    o.recovered = true;
    if (why.empty()) {
        o.result = Outcome::Result::Recovered;
        noteFolderNotSynced(folderSyncErr, o);
    } else {
        o.result = Outcome::Result::NotRecovered;
        o.cause = why;
        noteWhereKept(folder, name, o);
    }
    outcomes.push_back(o);
    return true;
}

}  // namespace

std::vector<Outcome> recoverUnfinishedFiles(OutputFolder &folder) {
    std::vector<Outcome> outcomes;
    // (the names are gathered first: recovery adds and removes files)
    const int fd = openat(folder.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return outcomes;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] == '.' && std::strstr(e->d_name, ".part")) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    const auto leaveAlone = [&](const std::string &why) {
        logLine(LogLevel::Warning,
                "SYSTEM: Unfinished captures in %s are left alone: %s, so a file still being written cannot be told "
                "from an abandoned one",
                folder.path.c_str(), why.c_str());
    };
    const bool anyAbandoned = std::any_of(names.begin(), names.end(), [&](const std::string &name) {
        return nameSaysAbandoned(folder, name, FileKind::Screenshot) ||
               nameSaysAbandoned(folder, name, FileKind::Recording);
    });
    if (!anyAbandoned) return outcomes;
    if (const std::string why = locksUntrusted(folder); !why.empty()) {
        leaveAlone(why);
        return outcomes;
    }
    for (const std::string &name : names)
        for (FileKind kind : {FileKind::Screenshot, FileKind::Recording})
            if (!recoverOne(folder, name, kind, outcomes)) {
                leaveAlone("its file system has no file locks");
                return outcomes;
            }
    return outcomes;
}

}  // namespace gfx
