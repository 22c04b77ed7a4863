/*
 * wholeness.cpp - how much of a capture file an earlier run left unfinished
 * is whole, read in one pass of bounded memory, changing nothing.
 *
 * What it does
 *   checkCompletePng() answers whether a screenshot is a whole PNG (its
 *   signature, every chunk and its CRC, ending with IEND and nothing after).
 *   planGifRecovery() decodes a recording frame after frame with giflib's own
 *   reader, as a player would, up to the first frame that is not whole, and
 *   answers where the last whole one ends and where its delay is.
 *   holdsNothingToKeep() tells the answers that mean the file ended before
 *   its first frame did (recovery.cpp removes such a file).
 *
 * What it does not do
 *   Write anything, or decide what becomes of the file (recovery.cpp).
 */
#include "pipeline.h"

#include <gif_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace gfx {

namespace {

// Why a file of ours is not completed when it holds nothing to keep: it
// ended before its first frame did.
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

}  // namespace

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

namespace {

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

}  // namespace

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

bool holdsNothingToKeep(const std::string &why) { return why == cutShort || why == noCompleteFrame; }

}  // namespace gfx
