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
 *   recording is copied, up to its last frame that decodes whole (giflib's
 *   own reader), into a new file that is published in its place, and the
 *   original goes only once the copy has its name.
 *
 * What it guarantees
 *   A file that may still be written, by this machine, a clone of it or a
 *   sandbox, is never touched; where the file system has no locks, nothing
 *   is recovered and a WARNING says so. A file it cannot complete or publish
 *   is left as it was found, and its outcome says where. Nothing of a file is
 *   ever held in memory whole. It answers an outcome for each file it
 *   completed or could not; the writer reports them.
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
    std::uint8_t head[8];
    if (!readExactly(fd, head, 8, 0) || std::memcmp(head, signature, 8) != 0) return "not a PNG file";
    std::vector<std::uint8_t> buffer(64 * 1024);
    off_t at = 8;
    for (bool first = true;; first = false) {
        if (!readExactly(fd, head, 8, at)) return "the screenshot was cut short";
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
            if (!readExactly(fd, buffer.data(), n, at)) return "the screenshot was cut short";
            crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
            at += static_cast<off_t>(n), left -= static_cast<std::uint32_t>(n);
        }
        std::uint8_t stored[4];
        if (!readExactly(fd, stored, 4, at)) return "the screenshot was cut short";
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
};

int readGifBytes(GifFileType *file, GifByteType *bytes, int length) {
    auto *r = static_cast<GifReader *>(file->UserData);
    int done = 0;
    while (done < length) {
        const ssize_t n =
            retryInterrupted([&] { return pread(r->fd, bytes + done, static_cast<std::size_t>(length - done), r->at); });
        if (n <= 0) {
            if (n < 0) r->readErrno = errno;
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
    GifReader reader = {fd};
    int err = 0;
    GifFileType *gif = DGifOpen(&reader, readGifBytes, &err);
    if (!gif) return reader.readErrno ? std::strerror(reader.readErrno) : "not a GIF file";
    if (gif->SWidth <= 0 || gif->SHeight <= 0) {
        DGifCloseFile(gif, &err);
        return "not a GIF file";
    }
    decodeCompleteFrames(gif, reader, plan);
    DGifCloseFile(gif, &err);
    if (reader.readErrno) return std::strerror(reader.readErrno);
    if (plan.frames == 0) return "no complete frame";
    if (plan.delayOffset >= 0) {
        GifByteType delay[2] = {};
        if (pread(fd, delay, 2, plan.delayOffset) == 2 && delay[0] == 0 && delay[1] == 0)
            plan.holdLastFrame = true;  // its delay was still to be filled in
    }
    return "";
}

// Writes the completed GIF to the new file `to`, leaving `from` as it is.
// Answers 0 or an errno value.
int writeRecoveredGif(int from, int to, const GifRecoveryPlan &plan) {
    std::vector<std::uint8_t> buffer(256 * 1024);
    int err = 0;
    for (off_t at = 0; at < plan.completeEnd;) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(plan.completeEnd - at, buffer.size()));
        const ssize_t n = retryInterrupted([&] { return pread(from, buffer.data(), want, at); });
        if (n <= 0) return n < 0 ? errno : EIO;
        if (!writeAllAt(to, buffer.data(), static_cast<std::size_t>(n), at, err)) return err;
        at += n;
    }
    return completeGifAt(to, plan.completeEnd, plan.holdLastFrame ? plan.delayOffset : -1);
}

// ---- taking a file over ---------------------------------------------------------

enum class Taken { Yes, Live, Refused, NoLocks };

// Opens a temporary file found in the folder and takes its lock, if it is a
// regular file of the current user with no other names and nobody holds its
// lock. On Refused, `why` says why it was left alone.
Taken takeAbandoned(const OutputFolder &folder, const std::string &name, int &fd, std::string &why) {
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
    else if (opened.st_nlink != 1)
        why = "it has other names (hard links)";
    Taken taken = why.empty() ? Taken::Yes : Taken::Refused;
    if (taken == Taken::Yes) {
        const int err = lockAsBeingWritten(fd);
        if (err == EAGAIN || err == EACCES) taken = Taken::Live;
        else if (err) taken = Taken::NoLocks;
    }
    if (taken != Taken::Yes) close(fd), fd = -1;
    return taken;
}

// A recording is copied, up to its last whole frame, into a new file of our
// own that is published in its place; the original goes only once that has
// its name. Answers "" or why it could not be done.
std::string recoverRecording(OutputFolder &folder, const std::string &name, int fd, std::string &finalName) {
    GifRecoveryPlan plan;
    std::string why = planGifRecovery(fd, plan);
    if (!why.empty()) return why;
    std::string copyName;
    const int copy = createTemporaryFile(folder, FileKind::Recording, copyName);
    if (copy < 0) return std::strerror(errno);
    int err = writeRecoveredGif(fd, copy, plan);
    if (!err) err = publishUnderFreeNumber(folder, copyName, FileKind::Recording, finalName);
    close(copy);
    if (err) {
        removeTemporaryFile(folder, copyName);
        return std::strerror(err);
    }
    struct stat original, named;
    if (fstat(fd, &original) == 0 && fstatat(folder.dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        original.st_ino == named.st_ino && original.st_dev == named.st_dev)
        unlinkat(folder.dir, name.c_str(), 0);
    return "";
}

// Answers false when the folder's file system has no locks: nothing can be recovered there.
bool recoverOne(OutputFolder &folder, const std::string &name, FileKind kind, std::vector<Outcome> &outcomes) {
    if (!nameSaysAbandoned(folder, name, kind)) return true;
    const char *what = fileKindWhat(kind);
    int fd = -1;
    std::string why, finalName;
    switch (takeAbandoned(folder, name, fd, why)) {
    case Taken::Live: return true;
    case Taken::NoLocks: return false;
    case Taken::Refused:
        logLine(LogLevel::Warning, "SYSTEM: A file named like an unfinished %s was left alone: %s/%s: %s", what,
                folder.path.c_str(), name.c_str(), why.c_str());
        return true;
    case Taken::Yes: break;
    }
    if (kind == FileKind::Screenshot) {
        why = checkCompletePng(fd);
        if (why.empty())
            if (int err = publishUnderFreeNumber(folder, name, kind, finalName)) why = std::strerror(err);
    } else {
        why = recoverRecording(folder, name, fd, finalName);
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
    for (const std::string &name : names)
        for (FileKind kind : {FileKind::Screenshot, FileKind::Recording})
            if (!recoverOne(folder, name, kind, outcomes)) {
                logLine(LogLevel::Warning,
                        "SYSTEM: Unfinished captures in %s are left alone: its file system has no file locks, so a "
                        "file still being written cannot be told from an abandoned one",
                        folder.path.c_str());
                return outcomes;
            }
    return outcomes;
}

}  // namespace gfx
