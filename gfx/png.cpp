/*
 * png.cpp - writing a screenshot.
 *
 * What it does
 *   saveScreenshot() encodes a copy of the canvas as an RGBA PNG in memory,
 *   writes it to a new temporary file with one call, flushes it to the disk
 *   and gives it the first free screenshotNNN.png (files.cpp). It logs the outcome: INFO once the file has
 *   its name, a WARNING saying why otherwise.
 *
 * What it guarantees
 *   A screenshot that could not be written completely is removed: a PNG cut
 *   short shows nothing. Success is never logged before the file has its name.
 *
 * What it does not do
 *   Read PNGs, other than to tell whether an unfinished one ends complete.
 */
#include "capture_internal.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace gfx {

namespace {

struct PngFailure {
    std::jmp_buf jump;
    char message[256] = "";
};

void onPngError(png_structp png, png_const_charp message) {
    auto *failure = static_cast<PngFailure *>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    std::longjmp(failure->jump, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// libpng hands the encoded file to this function, bit by bit: it is kept in
// memory and written with one call, since on slow storage every call costs.
void keepPngBytes(png_structp png, png_bytep data, png_size_t length) {
    auto *encoded = static_cast<std::vector<std::uint8_t> *>(png_get_io_ptr(png));
    encoded->insert(encoded->end(), data, data + length);
}

void flushPng(png_structp) {}

// Writes the image as an RGBA PNG to fd; answers "" or the cause of failure.
std::string writePng(int fd, const Snapshot &image) {
    PngFailure failure;
    std::vector<std::uint8_t> encoded;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, onPngError, onPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        return "out of memory";
    }
    std::vector<std::uint8_t> row;  // declared before setjmp, as `encoded`: they must outlive a longjmp
    if (setjmp(failure.jump)) {
        png_destroy_write_struct(&png, &info);
        return failure.message;
    }
    const int w = image.area.w, h = image.area.h;
    encoded.reserve(64 * 1024);
    png_set_write_fn(png, &encoded, keepPngBytes, flushPng);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // A drawing is mostly flat colour: the fastest settings lose little size
    // and leave the CPU to the frames drawn meanwhile.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    row.resize(static_cast<std::size_t>(w) * 4);
    for (int y = 0; y < h; ++y) {
        image.readRow(y, row.data());
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    int err = 0;
    if (!writeAllAt(fd, encoded.data(), encoded.size(), 0, err)) return std::strerror(err);
    if (fsync(fd) != 0) return std::strerror(errno);
    return "";
}

}  // namespace

void saveScreenshot(OutputFolder &folder, const Snapshot &image) {
    std::string tempName, finalName;
    const int fd = createTemporaryFile(folder, FileKind::Screenshot, tempName);
    if (fd < 0) {
        logLine(LogLevel::Warning, "SYSTEM: Screenshot could not be saved: %s", std::strerror(errno));
        tellUser(true, std::string("Screenshot not saved: ") + std::strerror(errno));
        return;
    }
    const std::string cause = writePng(fd, image);
    if (!cause.empty()) {
        removeTemporaryFile(folder, tempName);
        close(fd);
        logLine(LogLevel::Warning, "SYSTEM: Screenshot could not be saved: %s", cause.c_str());
        tellUser(true, "Screenshot not saved: " + cause);
        return;
    }
    // Closed only once it has its name: until then its lock says it is being written.
    const int err = publishUnderFreeNumber(folder, tempName, FileKind::Screenshot, finalName);
    close(fd);
    if (err) {
        logLine(LogLevel::Warning, "SYSTEM: Screenshot could not be given its name: %s; %s", std::strerror(err),
                whereFileIsKept(folder, tempName).c_str());
        tellUser(true, std::string("Screenshot could not be named: ") + std::strerror(err) + "; " +
                           whereFileIsKeptShort(folder, tempName));
        return;
    }
    logLine(LogLevel::Info, "SYSTEM: [%s] Screenshot taken successfully", finalName.c_str());
    tellUser(false, "Saved " + finalName);
}

namespace {

std::uint32_t bigEndian32(const std::uint8_t *b) {
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

// Reads exactly `size` bytes at `at`; answers false when the file ends first.
bool readExactly(int fd, std::uint8_t *bytes, std::size_t size, off_t at) {
    while (size > 0) {
        const ssize_t n = pread(fd, bytes, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n, size -= static_cast<std::size_t>(n), at += n;
    }
    return true;
}

}  // namespace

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

}  // namespace gfx
