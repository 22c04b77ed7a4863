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
 *   decides before it changes anything: a screenshot must be a whole PNG
 *   (signature, every chunk and its CRC) and is published as it is; a
 *   recording is cut back to its last frame that decodes whole (giflib's own
 *   reader), closed with the trailer and published, in place. Publishing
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

#include <gif_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gfx {

namespace {

// Why a file of ours is not completed when it holds nothing to keep: it
// ended before its first frame did. Such a file is removed.
const char *const cutShort = "the screenshot was cut short";
const char *const noCompleteFrame = "no complete frame";

// ---- a screenshot: a whole PNG or nothing ---------------------------------------

std::uint32_t bigEndian32(const std::uint8_t *b) {
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

// Reads exactly `size` bytes at `at`; answers false when the file ends first (or cannot be read).
bool readExactly(int fd, std::uint8_t *bytes, std::size_t size, off_t at) {
    int err = 0;
    return gfx::readExactly(fd, bytes, size, at, err);
}

// Answers "" when the file at fd is a whole PNG (signature, every chunk and
// its CRC, ending with IEND), or why not.
std::string checkCompletePng(int fd) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::uint8_t head[8] = {};
    const ssize_t got = retryInterrupted([&] { return pread(fd, head, 8, 0); });
    if (got < 0) return std::strerror(errno);
    if (std::memcmp(head, signature, static_cast<std::size_t>(got)) != 0) return "not a PNG file";
    if (got < 8) return cutShort;
    std::vector<std::uint8_t> buffer(64 * 1024);
    off_t at = 8;
    for (bool first = true;; first = false) {
        if (!readExactly(fd, head, 8, at)) return cutShort;
        const std::uint32_t length = bigEndian32(head);
        const bool isHeader = std::memcmp(head + 4, "IHDR", 4) == 0, isEnd = std::memcmp(head + 4, "IEND", 4) == 0;
        if (length > 0x7FFFFFFFu || first != isHeader || !std::all_of(head + 4, head + 8, [](std::uint8_t c) {
                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            }))
            return "not a PNG file";
        uLong crc = crc32(0L, head + 4, 4);
        at += 8;
        for (std::uint32_t left = length; left > 0;) {
            const std::size_t n = std::min<std::size_t>(left, buffer.size());
            if (!readExactly(fd, buffer.data(), n, at)) return cutShort;
            crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
            at += static_cast<off_t>(n), left -= static_cast<std::uint32_t>(n);
        }
        std::uint8_t stored[4];
        if (!readExactly(fd, stored, 4, at)) return cutShort;
        if (bigEndian32(stored) != static_cast<std::uint32_t>(crc)) return "the screenshot is damaged";
        at += 4;
        if (isEnd) break;
    }
    std::uint8_t extra;
    if (readExactly(fd, &extra, 1, at)) return "not a PNG file of ours";  // something after its end
    return "";
}

// ---- a recording: up to its last frame that decodes whole ---------------------------

// How a GIF an earlier run left unfinished can be completed: up to its last
// frame that decodes whole.
struct GifRecoveryPlan {
    std::uint64_t frames = 0;
    off_t completeEnd = 0;      // where that frame ends
    off_t delayOffset = -1;     // its delay
    bool holdLastFrame = false; // the delay was never filled in: give it the shortest
};
// Where giflib's reader is in the file being checked; it reads with pread, a
// bounded buffer at a time, so a file of any size costs no more memory.
struct GifReader {
    int fd;
    off_t at = 0;
    int readErrno = 0;
    bool ended = false;  // the file ended where more was asked for
};

int readGifBytes(GifFileType *file, GifByteType *bytes, int length) {
    auto *r = static_cast<GifReader *>(file->UserData);
    int done = 0;
    while (done < length) {
        const ssize_t n =
            retryInterrupted([&] { return pread(r->fd, bytes + done, static_cast<std::size_t>(length - done), r->at); });
        if (n <= 0) {
            if (n < 0) r->readErrno = errno;
            r->ended = n == 0;
            break;
        }
        done += static_cast<int>(n), r->at += n;
    }
    return done;
}

// Decodes frame after frame, as a player would, up to the first one that is
// not whole; answers how many were, where the last one ends and where its
// delay is.
void decodeCompleteFrames(GifFileType *gif, GifReader &reader, GifRecoveryPlan &plan) {
    std::vector<GifPixelType> line;
    off_t pendingDelay = -1;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return;
        if (type == EXTENSION_RECORD_TYPE) {
            int code;
            GifByteType *block = nullptr;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return;
            // The graphics control block's four bytes are read: its delay is 3 and 2 bytes back.
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] == 4) pendingDelay = reader.at - 3;
            while (block)
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return;
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) return;
            const GifImageDesc &d = gif->Image;
            if (d.Left < 0 || d.Top < 0 || d.Width <= 0 || d.Height <= 0 || d.Left + d.Width > gif->SWidth ||
                d.Top + d.Height > gif->SHeight)
                return;
            line.resize(static_cast<std::size_t>(d.Width));
            for (int y = 0; y < d.Height; ++y)
                if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return;
            // giflib has read the frame's data up to its terminator: the frame is whole.
            ++plan.frames;
            plan.completeEnd = reader.at;
            plan.delayOffset = pendingDelay;
            pendingDelay = -1;
            GifFreeSavedImages(gif);  // the reader keeps every frame's description otherwise
            gif->ImageCount = 0;
        } else {
            return;  // the trailer, or where writing stopped
        }
    }
}

// Reads the file at fd in one bounded pass; answers "" and the plan, or why
// it cannot be completed. Changes nothing.
std::string planGifRecovery(int fd, GifRecoveryPlan &plan) {
    plan = GifRecoveryPlan{};
    // A file that ends within the header holds no frame either (the header is 13 bytes).
    static const char header[] = "GIF89a";
    char head[13] = {};
    const ssize_t got = retryInterrupted([&] { return pread(fd, head, sizeof head, 0); });
    if (got < 0) return std::strerror(errno);
    if (got < static_cast<ssize_t>(sizeof head) &&
        std::memcmp(head, header, std::min<std::size_t>(static_cast<std::size_t>(got), 6)) == 0)
        return noCompleteFrame;
    GifReader reader = {fd};
    int err = 0;
    GifFileType *gif = DGifOpen(&reader, readGifBytes, &err);
    if (!gif && reader.readErrno) return std::strerror(reader.readErrno);
    if (!gif) return reader.ended && std::memcmp(head, header, 6) == 0 ? noCompleteFrame : "not a GIF file";
    if (gif->SWidth <= 0 || gif->SHeight <= 0) {
        DGifCloseFile(gif, &err);
        return "not a GIF file";
    }
    decodeCompleteFrames(gif, reader, plan);
    DGifCloseFile(gif, &err);
    if (reader.readErrno) return std::strerror(reader.readErrno);
    if (plan.frames == 0) return noCompleteFrame;
    if (plan.delayOffset >= 0) {
        GifByteType delay[2] = {};
        if (pread(fd, delay, 2, plan.delayOffset) == 2 && delay[0] == 0 && delay[1] == 0)
            plan.holdLastFrame = true;  // its delay was still to be filled in
    }
    return "";
}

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
std::string recoverRecording(OutputFolder &folder, const std::string &name, int fd, std::string &finalName) {
    GifRecoveryPlan plan;
    std::string why = planGifRecovery(fd, plan);
    if (!why.empty()) return why;
    int err = completeGifAt(fd, plan.completeEnd, plan.holdLastFrame ? plan.delayOffset : -1);
    if (!err) err = publishUnderFreeNumber(folder, fd, name, FileKind::Recording, finalName);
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
    if (kind == FileKind::Screenshot) {
        why = checkCompletePng(fd);
        if (why.empty())
            if (int err = publishUnderFreeNumber(folder, fd, name, kind, finalName)) why = std::strerror(err);
    } else {
        why = recoverRecording(folder, name, fd, finalName);
    }
    if (why == cutShort || why == noCompleteFrame) {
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
    if (why.empty()) {
        o.result = Outcome::Result::Recovered;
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
