/*
 * gif.cpp - the GIF stream of a recording.
 *
 * What it does
 *   Streams a recording to a temporary file as frames come: the first frame
 *   is the whole canvas, each later one only the area that changed since the
 *   frame before, kept on screen until the next (no disposal). A frame's
 *   delay is known only when the next frame comes, so each frame waits in
 *   memory until then and is written, its delay filled in, with one call:
 *   on slow storage every call costs. A frame that has waited longer than a
 *   second (nothing changes on the canvas) is written without its delay, so
 *   that a crash loses no more than that second; its delay is filled in with
 *   a call of its own when it is known. Delays come from real time in
 *   centiseconds counted from the start, so rounding never adds up; a pause
 *   longer than one delay can hold continues in filler frames (one
 *   transparent pixel). The palette holds the background and ink colours
 *   exactly and a 6 x 6 x 6 colour cube. finishGif() writes the last frames
 *   and the trailer with one call, flushes the file to the disk and gives it
 *   the first free screenrecNNN.gif (files.cpp).
 *
 * What it guarantees
 *   The end of the last complete frame on disk is always known, so when a
 *   write fails (disk full, file-size limit) the file is cut back to it, gets
 *   the trailer and is kept as a shorter valid GIF; the outcome says how much.
 *   That last frame keeps its delay; only one written before its delay was
 *   known is held for the shortest. Where not even the trailer's byte fits
 *   (the last frame ends right at the file-size limit or the disk's end), the
 *   last write goes too.
 *   Each call answers an Outcome: Nothing while the recording goes on, or
 *   what became of it once it ended; the writer reports it.
 *
 * What it does not do
 *   Decide when a frame is taken (requests.cpp), or run on two threads at once.
 */
#include "pipeline.h"

#include <gif_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace gfx {

constexpr int longestDelay = 65535;    // centiseconds; what a GIF delay can hold
constexpr int finalFrameDelay = 2;     // centiseconds; the shortest delay players honour
constexpr GifByteType fillerIndex = 255;  // unused by the palette; transparent in filler frames
constexpr int handOffRows = 8;         // how often the first frame looks whether another thread takes over

struct GifRecording {
    unsigned recordingId = 0;        // which recording; 0: none is being written
    GifFileType *file = nullptr;
    int fd = -1;
    off_t written = 0;               // bytes giflib has handed over so far
    std::vector<GifByteType> unwritten;  // the last of them, not on disk yet: the frame that waits
    int writeErrno = 0;              // cause of the first failed write
    bool flushFailed = false;        // fsync failed: pages may be lost, whatever a later fsync says
    bool discardWrites = false;      // giflib is being closed after a failure
    std::string tempName;
    off_t completeEnd = 0;           // end of the last complete frame on disk
    off_t waitingDelayAt = -1;       // where the delay of the frame waiting in memory goes, until it is known; -1: none
    off_t diskDelayAt = -1;          // a frame written before its delay was known; -1: none
    long long lastCentiseconds = 0;  // when the last frame, waiting or written, was taken
    long long diskCentiseconds = 0;  // when the last frame on disk was taken
    std::uint64_t frames = 0;        // complete frames, waiting or written
    std::uint64_t framesOnDisk = 0;
    // Where the file ended before the last write (a frame boundary): a file
    // that takes not one byte more (its last frame ends right at the size
    // limit, or fills the disk's last block) is cut back to it, to make room
    // for the trailer.
    off_t earlierEnd = 0;
    std::uint64_t earlierFrames = 0;
};

namespace {

GifByteType paletteIndex(const std::uint8_t *rgba) {
    const auto is = [rgba](Color c) { return rgba[0] == c.r && rgba[1] == c.g && rgba[2] == c.b; };
    if (is(RAYWHITE)) return 0;
    if (is(BLACK)) return 1;
    const auto level = [](std::uint8_t v) { return (v * 5 + 127) / 255; };
    return static_cast<GifByteType>(2 + level(rgba[0]) * 36 + level(rgba[1]) * 6 + level(rgba[2]));
}

ColorMapObject *makePalette() {
    ColorMapObject *map = GifMakeMapObject(256, nullptr);
    if (!map) return nullptr;
    for (int i = 0; i < 256; ++i) map->Colors[i] = {0, 0, 0};
    map->Colors[0] = {RAYWHITE.r, RAYWHITE.g, RAYWHITE.b};
    map->Colors[1] = {BLACK.r, BLACK.g, BLACK.b};
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                map->Colors[2 + r * 36 + g * 6 + b] = {static_cast<GifByteType>(r * 51), static_cast<GifByteType>(g * 51),
                                                       static_cast<GifByteType>(b * 51)};
    return map;
}

// giflib hands every byte of the file to this function, a block at a time:
// they are kept until their frame is written.
int keepGifBytes(GifFileType *file, const GifByteType *bytes, int length) {
    auto *gif = static_cast<GifRecording *>(file->UserData);
    if (gif->discardWrites) return length;
    gif->unwritten.insert(gif->unwritten.end(), bytes, bytes + length);
    gif->written += length;
    return length;
}

off_t unwrittenStart(const GifRecording &gif) { return gif.written - static_cast<off_t>(gif.unwritten.size()); }

// Writes what waits in memory with one call: whole frames only.
bool writeWaiting(GifRecording &gif) {
    if (gif.writeErrno) return false;
    if (gif.unwritten.empty()) return true;
    if (!writeAllAt(gif.fd, gif.unwritten.data(), gif.unwritten.size(), unwrittenStart(gif), gif.writeErrno))
        return false;
    gif.unwritten.clear();
    gif.earlierEnd = gif.completeEnd, gif.earlierFrames = gif.framesOnDisk;
    gif.completeEnd = gif.written;
    gif.framesOnDisk = gif.frames;
    gif.diskCentiseconds = gif.lastCentiseconds;
    if (gif.waitingDelayAt >= 0) gif.diskDelayAt = gif.waitingDelayAt;  // written before its delay was known
    gif.waitingDelayAt = -1;
    return true;
}

std::string gifErrorText(int code) {
    const char *text = GifErrorString(code);
    return text ? text : "unknown GIF error";
}

std::string gifError(const GifRecording &gif) {
    if (gif.writeErrno) return std::strerror(gif.writeErrno);
    return gifErrorText(gif.file ? gif.file->Error : 0);
}

// Sets the delay of the last frame: in memory while it waits there, on disk
// (a call of its own) when it was written before its delay was known.
bool setLastDelay(GifRecording &gif, long long centiseconds) {
    const int delay = static_cast<int>(std::max(0LL, std::min(centiseconds, static_cast<long long>(longestDelay))));
    const GifByteType bytes[2] = {static_cast<GifByteType>(delay & 0xff), static_cast<GifByteType>(delay >> 8)};
    if (gif.waitingDelayAt >= 0) {
        std::copy_n(bytes, 2, gif.unwritten.begin() + (gif.waitingDelayAt - unwrittenStart(gif)));
        gif.waitingDelayAt = -1;  // known: the frame goes to the disk with it
        return true;
    }
    if (gif.diskDelayAt < 0) return true;
    if (gif.writeErrno != 0 || !writeAllAt(gif.fd, bytes, 2, gif.diskDelayAt, gif.writeErrno)) return false;
    gif.diskDelayAt = -1;  // only once written: a recording cut short here still holds that frame
    return true;
}

enum class Encoded { Yes, Failed, Abandoned };

// Encodes one frame over `area` into memory, where it waits for its delay;
// kept on screen until the next. Without an image it is a filler: every
// pixel transparent.
Encoded encodeFrame(GifRecording &gif, const Rect &area, const Snapshot *image, long long centiseconds,
                    const std::atomic<bool> *handOff = nullptr) {
    const GifByteType control[4] = {static_cast<GifByteType>(image ? 0x04 : 0x05), 0, 0, fillerIndex};
    if (EGifPutExtensionLeader(gif.file, GRAPHICS_EXT_FUNC_CODE) == GIF_ERROR) return Encoded::Failed;
    const off_t blockStart = gif.written;  // the block's length byte, then its four bytes
    if (EGifPutExtensionBlock(gif.file, 4, control) == GIF_ERROR) return Encoded::Failed;
    if (EGifPutExtensionTrailer(gif.file) == GIF_ERROR) return Encoded::Failed;
    if (EGifPutImageDesc(gif.file, area.x, area.y, area.w, area.h, false, nullptr) == GIF_ERROR)
        return Encoded::Failed;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(area.w) * 4);
    std::vector<GifByteType> line(static_cast<std::size_t>(area.w), fillerIndex);
    for (int y = 0; y < area.h; ++y) {
        if (handOff && y % handOffRows == 0 && handOff->load(std::memory_order_relaxed)) return Encoded::Abandoned;
        if (image) {
            image->readRow(y, rgba.data());
            for (int x = 0; x < area.w; ++x) line[x] = paletteIndex(&rgba[4 * x]);
        }
        if (EGifPutLine(gif.file, line.data(), area.w) == GIF_ERROR) return Encoded::Failed;
    }
    // giflib has handed over the frame's last data block: the frame is whole.
    gif.waitingDelayAt = blockStart + 2;
    gif.lastCentiseconds = centiseconds;
    ++gif.frames;
    return Encoded::Yes;
}

// Holds the last frame until `centiseconds`; a pause longer than one delay
// can hold continues in filler frames.
bool holdLastFrameUntil(GifRecording &gif, long long centiseconds) {
    long long hold = centiseconds - gif.lastCentiseconds;
    while (hold > longestDelay) {
        const long long at = gif.lastCentiseconds + longestDelay;
        if (!setLastDelay(gif, longestDelay) || encodeFrame(gif, Rect{0, 0, 1, 1}, nullptr, at) != Encoded::Yes)
            return false;
        hold -= longestDelay;
    }
    return setLastDelay(gif, hold);
}

// Frees giflib's handle without letting it write anything more (its trailer
// is written by whoever closes the file).
void releaseGiflib(GifRecording &gif) {
    if (!gif.file) return;
    gif.discardWrites = true;
    int ignored;
    EGifCloseFile(gif.file, &ignored);
    gif.file = nullptr;
}

// Cuts the file back to `end`, where the last complete frame ends, and ends
// it there with the GIF trailer. Answers 0 or an errno value.
int trailGifAt(int fd, off_t end) {
    int err = 0;
    if (ftruncate(fd, end) != 0) return errno;
    const GifByteType trailer = 0x3B;
    return writeAllAt(fd, &trailer, 1, end, err) ? 0 : err;
}

// As trailGifAt, and flushed to the disk.
int closeGifAt(int fd, off_t end) {
    const int err = trailGifAt(fd, end);
    return err ? err : fsync(fd) == 0 ? 0 : errno;
}

Outcome ended(Outcome::Result result, const std::string &cause) {
    Outcome o;
    o.result = result;
    o.kind = FileKind::Recording;
    o.cause = cause;
    return o;
}

// Writing failed: keep what was recorded up to the last complete frame on
// disk. Answers what became of the recording, which has ended.
Outcome salvageRecording(OutputFolder &folder, GifRecording &gif, const std::string &cause) {
    releaseGiflib(gif);
    gif.writeErrno = 0;
    gif.waitingDelayAt = -1;  // what waited in memory is lost with the failed write
    // The last frame on disk keeps its delay where it was written; one written
    // before its delay was known is held for the shortest.
    int err = gif.framesOnDisk == 0 ? 0
              : setLastDelay(gif, finalFrameDelay) ? trailGifAt(gif.fd, gif.completeEnd)
                                                  : gif.writeErrno;
    if (err == EFBIG || err == ENOSPC || err == EDQUOT) {
        // No room for the one byte of the trailer: the last write ends the
        // file there. It goes, and the file ends where it did before it. The
        // frame that ends it then has its delay on the disk already (known
        // when the next one came); it shows until the dropped one was taken,
        // which is how long the recording still plays.
        gif.completeEnd = gif.earlierEnd, gif.framesOnDisk = gif.earlierFrames;
        err = gif.framesOnDisk == 0 ? 0 : trailGifAt(gif.fd, gif.completeEnd);
    }
    // Only a failed trailer is cut back: a flush that fails leaves the frames as they are.
    if (!err && gif.framesOnDisk > 0 && fsync(gif.fd) != 0) err = errno;
    if (gif.framesOnDisk == 0) {
        if (gif.fd >= 0) removeTemporaryFile(folder, gif.tempName), close(gif.fd);
        gif = GifRecording{};
        return ended(Outcome::Result::NotSaved, cause);
    }
    Outcome o = ended(Outcome::Result::StoppedEarly, cause);
    int folderSyncErr = 0;
    if (!err) err = publishUnderFreeNumber(folder, gif.fd, gif.tempName, FileKind::Recording, o.name, folderSyncErr);
    close(gif.fd);  // only now: until it has its name, its lock says it is being written
    o.seconds = gif.diskCentiseconds / 100.0;
    o.frames = gif.framesOnDisk;
    if (err) {
        o.result = Outcome::Result::KeptUnnamed;
        o.closeCause = std::strerror(err);
        noteWhereKept(folder, gif.tempName, o);
    } else if (gif.flushFailed) {
        // The kernel reports a lost write-back once: a later fsync that succeeds proves nothing.
        o.result = Outcome::Result::MayBeIncomplete;
        o.flushCause = "it could not be flushed to the disk: " + cause;
        o.cause.clear();  // the flush was what failed
    } else {
        noteFolderNotSynced(folderSyncErr, o);
    }
    gif = GifRecording{};
    return o;
}

}  // namespace

int completeGifAt(int fd, off_t end, off_t holdAt) {
    int err = 0;
    if (holdAt >= 0) {
        const GifByteType hold[2] = {finalFrameDelay, 0};
        if (!writeAllAt(fd, hold, 2, holdAt, err)) return err;
    }
    return closeGifAt(fd, end);
}

GifRecording *newGifRecording() { return new GifRecording; }

void deleteGifRecording(GifRecording *gif) { delete gif; }

unsigned gifRecordingId(const GifRecording &gif) { return gif.recordingId; }

Outcome startGif(OutputFolder &folder, GifRecording &gif, unsigned recordingId, const Snapshot &firstFrame,
                 const std::atomic<bool> *handOff) {
    if (gif.recordingId) return {};
    gif.recordingId = recordingId;
    gif.fd = createTemporaryFile(folder, FileKind::Recording, gif.tempName);
    if (gif.fd < 0) return salvageRecording(folder, gif, std::strerror(errno));
    int err = 0;
    gif.file = EGifOpen(&gif, keepGifBytes, &err);
    if (!gif.file) return salvageRecording(folder, gif, gifErrorText(err));
    EGifSetGifVersion(gif.file, true);
    ColorMapObject *palette = makePalette();
    bool ok = palette &&
              EGifPutScreenDesc(gif.file, firstFrame.area.w, firstFrame.area.h, 8, 0, palette) != GIF_ERROR;
    GifFreeMapObject(palette);
    // Loop forever, as players expect of a screen recording.
    static const GifByteType netscape[] = "NETSCAPE2.0";
    static const GifByteType loop[] = {1, 0, 0};
    ok = ok && EGifPutExtensionLeader(gif.file, APPLICATION_EXT_FUNC_CODE) != GIF_ERROR &&
         EGifPutExtensionBlock(gif.file, 11, netscape) != GIF_ERROR &&
         EGifPutExtensionBlock(gif.file, 3, loop) != GIF_ERROR && EGifPutExtensionTrailer(gif.file) != GIF_ERROR;
    const Encoded first = ok ? encodeFrame(gif, firstFrame.area, &firstFrame, 0, handOff) : Encoded::Failed;
    if (first == Encoded::Abandoned) {
        // Done again from the start by the thread that takes over: nothing of this one stays.
        releaseGiflib(gif);
        removeTemporaryFile(folder, gif.tempName);
        close(gif.fd);
        gif = GifRecording{};
        return ended(Outcome::Result::Abandoned, "");
    }
    if (first != Encoded::Yes) return salvageRecording(folder, gif, gifError(gif));
    logLine(LogLevel::Info, "SYSTEM: Start animated GIF recording");
    return {};
}

Outcome addGifFrame(OutputFolder &folder, GifRecording &gif, const Snapshot &changed, long long centiseconds) {
    // The frame before learns its delay and goes to the disk; this one waits for its own.
    if (!holdLastFrameUntil(gif, centiseconds) || !writeWaiting(gif) ||
        encodeFrame(gif, changed.area, &changed, centiseconds) != Encoded::Yes)
        return salvageRecording(folder, gif, gifError(gif));
    return {};
}

Outcome flushWaitingGifFrame(OutputFolder &folder, GifRecording &gif) {
    if (!gif.recordingId || gif.unwritten.empty()) return {};
    if (!writeWaiting(gif)) return salvageRecording(folder, gif, gifError(gif));
    return {};
}

bool gifFrameWaits(const GifRecording &gif) { return gif.recordingId && !gif.unwritten.empty(); }

Outcome finishGif(OutputFolder &folder, GifRecording &gif, const Snapshot &changed, long long centiseconds) {
    // The last frame is held until the recording stopped; if the canvas
    // changed since, the change shows for the shortest delay at the end.
    bool ok = holdLastFrameUntil(gif, centiseconds);
    if (ok && !changed.area.empty())
        ok = encodeFrame(gif, changed.area, &changed, centiseconds) == Encoded::Yes &&
             setLastDelay(gif, finalFrameDelay);
    if (!ok) return salvageRecording(folder, gif, gifError(gif));
    int err = 0;
    const int closed = EGifCloseFile(gif.file, &err);  // hands over the trailer
    gif.file = nullptr;
    std::string cause;
    if (closed == GIF_ERROR)
        cause = gifErrorText(err);
    else if (!writeWaiting(gif))  // what waits and the trailer, with one call
        cause = std::strerror(gif.writeErrno);
    else if (fsync(gif.fd) != 0)
        cause = std::strerror(errno), gif.flushFailed = true;
    if (!cause.empty()) {
        gif.completeEnd = std::min(gif.completeEnd, gif.written - 1);  // the trailer is not a frame
        return salvageRecording(folder, gif, cause);
    }
    Outcome o = ended(Outcome::Result::Saved, "");
    int folderSyncErr = 0;
    const int e = publishUnderFreeNumber(folder, gif.fd, gif.tempName, FileKind::Recording, o.name, folderSyncErr);
    close(gif.fd);
    gif.fd = -1;
    o.seconds = centiseconds / 100.0;
    o.frames = gif.frames;
    if (e) {
        o.result = Outcome::Result::KeptUnnamed;
        o.cause = std::strerror(e);
        noteWhereKept(folder, gif.tempName, o);
    } else {
        noteFolderNotSynced(folderSyncErr, o);
    }
    gif = GifRecording{};
    return o;
}

}  // namespace gfx
