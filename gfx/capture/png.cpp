/*
 * png.cpp - writing a screenshot.
 *
 * What it does
 *   saveScreenshot() encodes a copy of the canvas as an RGBA PNG in memory,
 *   writes it to a new temporary file with one call, flushes it to the disk
 *   and gives it the first free screenshotNNN.png (files.cpp). It answers
 *   the outcome, which the writer reports: saved once the file has its
 *   name, or why not. Encoding looks every few rows whether its work is
 *   being handed to another thread (the window has closed); then it stops
 *   before any file is made, and the job is done again there.
 *
 * What it guarantees
 *   A screenshot that could not be written completely is removed: a PNG cut
 *   short shows nothing. Success is never logged before the file and its new
 *   name are on the disk; a folder that could not be synced makes it "may be
 *   incomplete".
 *
 * What it does not do
 *   Read PNGs (recovery.cpp checks those an earlier run left).
 */
#include "pipeline.h"

#include <png.h>

#include <algorithm>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace gfx {

namespace {

constexpr int handOffRows = 8;  // how often encoding looks whether another thread takes over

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

// Encodes the image as an RGBA PNG into `encoded`; answers "" or the cause of
// failure. Answers "" with `abandoned` set when `handOff` was raised meanwhile.
std::string encodePng(const Snapshot &image, const std::atomic<bool> *handOff, std::vector<std::uint8_t> &encoded,
                      bool &abandoned) {
    PngFailure failure;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, onPngError, onPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        return "out of memory";
    }
    std::vector<std::uint8_t> row;  // declared before setjmp: it must outlive a longjmp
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
        if (handOff && y % handOffRows == 0 && handOff->load(std::memory_order_relaxed)) {
            abandoned = true;
            break;
        }
        image.readRow(y, row.data());
        png_write_row(png, row.data());
    }
    if (!abandoned) png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return "";
}

}  // namespace

Outcome saveScreenshot(OutputFolder &folder, const Snapshot &image, const std::atomic<bool> *handOff) {
    Outcome outcome;
    outcome.kind = FileKind::Screenshot;
    std::vector<std::uint8_t> encoded;
    bool abandoned = false;
    std::string cause = encodePng(image, handOff, encoded, abandoned);
    if (abandoned) {
        outcome.result = Outcome::Result::Abandoned;
        return outcome;
    }
    if (!cause.empty()) {
        outcome.result = Outcome::Result::NotSaved;
        outcome.cause = cause;
        return outcome;
    }
    std::string tempName;
    const int fd = createTemporaryFile(folder, FileKind::Screenshot, tempName);
    if (fd < 0) {
        outcome.result = Outcome::Result::NotSaved;
        outcome.cause = std::strerror(errno);
        return outcome;
    }
    // Written with one call, since on slow storage every call costs.
    int err = 0;
    if (!writeAllAt(fd, encoded.data(), encoded.size(), 0, err)) cause = std::strerror(err);
    else if (fsync(fd) != 0) cause = std::strerror(errno);
    if (!cause.empty()) {
        removeTemporaryFile(folder, tempName);
        close(fd);
        outcome.result = Outcome::Result::NotSaved;
        outcome.cause = cause;
        return outcome;
    }
    // Closed only once it has its name: until then its lock says it is being written.
    int folderSyncErr = 0;
    err = publishUnderFreeNumber(folder, fd, tempName, FileKind::Screenshot, outcome.name, folderSyncErr);
    close(fd);
    if (err) {
        outcome.result = Outcome::Result::KeptUnnamed;
        outcome.cause = std::strerror(err);
        noteWhereKept(folder, tempName, outcome);
        return outcome;
    }
    outcome.result = Outcome::Result::Saved;
    noteFolderNotSynced(folderSyncErr, outcome);
    return outcome;
}

}  // namespace gfx
