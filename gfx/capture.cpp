/*
 * capture.cpp - screenshots (F12) and animated GIF recordings (Left Control + F12).
 *
 * Both read the canvas itself, so overlays such as the recording indicator
 * never end up in a file. Files go to the directory that was current when
 * the window opened and are numbered: screenshot000.png, screenrec000.gif,
 * each time the first number whose file does not exist yet. A file is written
 * under a hidden temporary name and only renamed to its final name when it is
 * complete, and the rename never replaces an existing file, so earlier work is
 * never overwritten and a half-written file never carries a final name.
 *
 * A recording takes one GIF frame every 10 frames and writes it to disk at
 * once, a row at a time, so memory stays small and bounded however
 * long it runs. Each frame after the first stores only the rectangle that the
 * canvas changed in since the frame before. A frame's delay is known only
 * when the next one is taken, so it is written as 0 and filled in then; the
 * delays follow real time in centiseconds counted from the start of the
 * recording, so rounding never accumulates. The palette holds the background
 * and ink colours exactly and a 6 x 6 x 6 colour cube for anything else.
 *
 * Failures (directory gone or read-only, disk full, file-size limit) are
 * logged as a WARNING; the run goes on. Success is logged only after the
 * file has its final name.
 */
#include "internal.h"

#include <gif_lib.h>
#include <png.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gfx {

struct GifStream {
    GifFileType *file = nullptr;
    int fd = -1;
    off_t written = 0;               // bytes written so far
    int writeErrno = 0;              // cause of the first failed write
    std::string tempName, finalName;
    double startSeconds = 0;
    std::uint64_t frameCount = 0;    // frames since the start, the start frame being 0
    Rect changed;                    // where the canvas changed since the last GIF frame
    off_t delayOffset = -1;          // where the last GIF frame's delay is stored
    long long lastCentiseconds = 0;  // when the last GIF frame was taken
};

namespace {

constexpr const char *screenshotPattern = "screenshot%03i.png";
constexpr const char *recordingPattern = "screenrec%03i.gif";
constexpr int framesPerGifFrame = 10;
constexpr int finalFrameDelay = 2;   // centiseconds; the shortest delay players honour

std::string numberedName(const char *pattern, int number) {
    char name[64];
    std::snprintf(name, sizeof name, pattern, number);
    return name;
}

// Creates a new, empty, hidden file next to where the final one will go.
int createTemporary(const char *pattern, std::string &tempName) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[128];
        std::snprintf(name, sizeof name, ".%s.%ld.%u.part", numberedName(pattern, 0).c_str(),
                      static_cast<long>(getpid()), lib.capture.temporarySerial++);
        int fd = openat(lib.window.outputDir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            tempName = name;
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

int firstFreeNumber(const char *pattern) {
    struct stat st;
    int number = 0;
    while (fstatat(lib.window.outputDir, numberedName(pattern, number).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        ++number;
    return number;
}

// Gives the finished temporary file the first free numbered name, never
// replacing a file that exists. Answers 0 or an errno value.
int publish(const std::string &tempName, const char *pattern, std::string &finalName) {
    const int dir = lib.window.outputDir;
    for (int number = firstFreeNumber(pattern);; ++number) {
        finalName = numberedName(pattern, number);
        if (renameat2(dir, tempName.c_str(), dir, finalName.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // File systems without the no-replace rename: a hard link fails on an existing name too.
        if (linkat(dir, tempName.c_str(), dir, finalName.c_str(), 0) == 0) {
            unlinkat(dir, tempName.c_str(), 0);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
}

void discard(const std::string &tempName) {
    if (!tempName.empty()) unlinkat(lib.window.outputDir, tempName.c_str(), 0);
}

// Reads the canvas within area a row at a time, top to bottom, into row
// (the caller's, so that it outlives a longjmp out of eachRow).
template <typename EachRow>
void forEachRow(const Rect &area, std::vector<std::uint8_t> &row, EachRow eachRow) {
    row.resize(static_cast<std::size_t>(area.w) * 4);
    for (int y = area.y; y < area.y + area.h; ++y) {
        readCanvas({area.x, y, area.w, 1}, row.data());
        if (!eachRow(row.data())) return;
    }
}

// ---- screenshots ---------------------------------------------------------

struct PngFailure {
    std::jmp_buf jump;
    char message[256] = "";
    int savedErrno = 0;
};

void onPngError(png_structp png, png_const_charp message) {
    auto *failure = static_cast<PngFailure *>(png_get_error_ptr(png));
    failure->savedErrno = errno;
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    std::longjmp(failure->jump, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// Writes the canvas as an RGBA PNG to fd; answers an empty string or the cause of failure.
std::string writePng(int fd) {
    FILE *out = fdopen(fd, "wb");
    if (!out) {
        std::string cause = std::strerror(errno);
        close(fd);
        return cause;
    }
    PngFailure failure;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, onPngError, onPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(out);
        return "out of memory";
    }
    std::vector<std::uint8_t> rgba;  // declared before setjmp: it must outlive a longjmp
    if (setjmp(failure.jump)) {
        png_destroy_write_struct(&png, &info);
        std::fclose(out);
        return failure.savedErrno ? std::strerror(failure.savedErrno) : failure.message;
    }
    const int w = lib.window.width, h = lib.window.height;
    png_init_io(png, out);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    forEachRow({0, 0, w, h}, rgba, [&](const std::uint8_t *row) {
        png_write_row(png, row);
        return true;
    });
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    errno = 0;
    bool ok = std::fflush(out) == 0 && fsync(fileno(out)) == 0;
    int savedErrno = errno;
    ok = (std::fclose(out) == 0) && ok;
    if (!ok) return std::strerror(savedErrno ? savedErrno : errno);
    return "";
}

void takeScreenshot() {
    std::string tempName, finalName;
    int fd = createTemporary(screenshotPattern, tempName);
    std::string cause = fd < 0 ? std::strerror(errno) : writePng(fd);
    if (cause.empty()) {
        int err = publish(tempName, screenshotPattern, finalName);
        if (err) cause = std::strerror(err);
    }
    if (!cause.empty()) {
        if (fd >= 0) discard(tempName);
        logLine(LogLevel::Warning, "SYSTEM: Screenshot could not be saved: %s", cause.c_str());
        return;
    }
    logLine(LogLevel::Info, "SYSTEM: [%s] Screenshot taken successfully", finalName.c_str());
}

// ---- GIF recordings --------------------------------------------------------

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

// giflib hands every byte of the file to this function.
int writeGifBytes(GifFileType *file, const GifByteType *bytes, int length) {
    auto *gif = static_cast<GifStream *>(file->UserData);
    int done = 0;
    while (done < length && !gif->writeErrno) {
        ssize_t n = write(gif->fd, bytes + done, static_cast<std::size_t>(length - done));
        if (n > 0)
            done += static_cast<int>(n);
        else if (n < 0 && errno != EINTR)
            gif->writeErrno = errno;
    }
    gif->written += done;
    return done;
}

std::string gifErrorText(int code) {
    const char *text = GifErrorString(code);
    return text ? text : "unknown GIF error";
}

std::string gifError(const GifStream &gif) {
    if (gif.writeErrno) return std::strerror(gif.writeErrno);
    return gifErrorText(gif.file ? gif.file->Error : 0);
}

// Fills in the delay of the frame written last.
bool setLastDelay(GifStream &gif, long long centiseconds) {
    if (gif.delayOffset < 0) return true;
    const int delay = static_cast<int>(std::max(0LL, std::min(centiseconds, 65535LL)));
    const GifByteType bytes[2] = {static_cast<GifByteType>(delay & 0xff), static_cast<GifByteType>(delay >> 8)};
    if (pwrite(gif.fd, bytes, 2, gif.delayOffset) == 2) return true;
    if (!gif.writeErrno) gif.writeErrno = errno ? errno : EIO;
    return false;
}

// Writes one frame showing the canvas within area, kept on screen until the
// next frame (no disposal); its delay is filled in later.
bool writeFrame(GifStream &gif, const Rect &area, long long centiseconds) {
    if (!setLastDelay(gif, centiseconds - gif.lastCentiseconds)) return false;
    const GifByteType control[4] = {0x04 /* do not dispose */, 0, 0, 0};
    if (EGifPutExtensionLeader(gif.file, GRAPHICS_EXT_FUNC_CODE) == GIF_ERROR) return false;
    const off_t blockStart = gif.written;  // the block's length byte, then its four bytes
    if (EGifPutExtensionBlock(gif.file, 4, control) == GIF_ERROR) return false;
    if (EGifPutExtensionTrailer(gif.file) == GIF_ERROR) return false;
    gif.delayOffset = blockStart + 2;
    gif.lastCentiseconds = centiseconds;
    if (EGifPutImageDesc(gif.file, area.x, area.y, area.w, area.h, false, nullptr) == GIF_ERROR) return false;
    std::vector<std::uint8_t> row;
    std::vector<GifByteType> line(static_cast<std::size_t>(area.w));
    bool ok = true;
    forEachRow(area, row, [&](const std::uint8_t *rgba) {
        for (int x = 0; x < area.w; ++x) line[x] = paletteIndex(rgba + 4 * x);
        ok = EGifPutLine(gif.file, line.data(), area.w) != GIF_ERROR;
        return ok;
    });
    gif.changed = Rect{};
    return ok;
}

long long centisecondsSince(double start) { return std::llround((monotonicSeconds() - start) * 100.0); }

void closeGif(GifStream *gif) {
    if (gif->file) {
        int ignored;
        EGifCloseFile(gif->file, &ignored);
        gif->file = nullptr;
    }
    if (gif->fd >= 0) close(gif->fd);
    gif->fd = -1;
}

void abandonRecording(GifStream *gif, const std::string &cause) {
    closeGif(gif);
    discard(gif->tempName);
    logLine(LogLevel::Warning, "SYSTEM: Animated GIF recording failed and was not kept: %s", cause.c_str());
    delete gif;
}

void startRecording() {
    auto *gif = new GifStream;
    gif->fd = createTemporary(recordingPattern, gif->tempName);
    if (gif->fd < 0) {
        gif->tempName.clear();
        abandonRecording(gif, std::strerror(errno));
        return;
    }
    int err = 0;
    gif->file = EGifOpen(gif, writeGifBytes, &err);
    if (!gif->file) {
        abandonRecording(gif, gifErrorText(err));
        return;
    }
    EGifSetGifVersion(gif->file, true);
    ColorMapObject *palette = makePalette();
    bool ok = palette && EGifPutScreenDesc(gif->file, lib.window.width, lib.window.height, 8, 0, palette) != GIF_ERROR;
    GifFreeMapObject(palette);
    // Loop forever, as players expect of a screen recording.
    static const GifByteType netscape[] = "NETSCAPE2.0";
    static const GifByteType loop[] = {1, 0, 0};
    ok = ok && EGifPutExtensionLeader(gif->file, APPLICATION_EXT_FUNC_CODE) != GIF_ERROR &&
         EGifPutExtensionBlock(gif->file, 11, netscape) != GIF_ERROR &&
         EGifPutExtensionBlock(gif->file, 3, loop) != GIF_ERROR && EGifPutExtensionTrailer(gif->file) != GIF_ERROR;
    gif->startSeconds = monotonicSeconds();
    if (!ok || !writeFrame(*gif, {0, 0, lib.window.width, lib.window.height}, 0)) {
        abandonRecording(gif, gifError(*gif));
        return;
    }
    gif->finalName = numberedName(recordingPattern, firstFreeNumber(recordingPattern));
    lib.capture.gif = gif;
    logLine(LogLevel::Info, "SYSTEM: Start animated GIF recording: %s", gif->finalName.c_str());
}

}  // namespace

void captureEndOfFrame(const Rect &changed) {
    if (lib.input.screenshotRequested) {
        lib.input.screenshotRequested = false;
        takeScreenshot();
    }
    GifStream *gif = lib.capture.gif;
    if (gif) gif->changed = unite(gif->changed, changed);
    if (lib.input.recordToggleRequested) {
        lib.input.recordToggleRequested = false;
        if (gif)
            finishRecording();
        else
            startRecording();
        return;
    }
    if (!gif || ++gif->frameCount % framesPerGifFrame != 0) return;
    // A GIF frame cannot be empty: an unchanged one repeats a single pixel.
    const Rect area = gif->changed.empty() ? Rect{0, 0, 1, 1} : gif->changed;
    if (!writeFrame(*gif, area, centisecondsSince(gif->startSeconds))) {
        lib.capture.gif = nullptr;
        abandonRecording(gif, gifError(*gif));
    }
}

void finishRecording() {
    GifStream *gif = lib.capture.gif;
    if (!gif) return;
    lib.capture.gif = nullptr;
    const long long end = centisecondsSince(gif->startSeconds);
    // The last frame shows the canvas as it is now, if it changed since the
    // frame before; either way the delays add up to the time recorded (the
    // added frame only holds the shortest delay).
    bool ok;
    if (!gif->changed.empty())
        ok = writeFrame(*gif, gif->changed, end) && setLastDelay(*gif, finalFrameDelay);
    else
        ok = setLastDelay(*gif, end - gif->lastCentiseconds);
    if (!ok) {
        abandonRecording(gif, gifError(*gif));
        return;
    }
    int err = 0;
    const int closed = EGifCloseFile(gif->file, &err);
    gif->file = nullptr;
    std::string cause;
    if (closed == GIF_ERROR || gif->writeErrno)
        cause = gif->writeErrno ? std::strerror(gif->writeErrno) : gifErrorText(err);
    else if (fsync(gif->fd) != 0)
        cause = std::strerror(errno);
    else if (int e = publish(gif->tempName, recordingPattern, gif->finalName))
        cause = std::strerror(e);
    if (!cause.empty()) {
        abandonRecording(gif, cause);
        return;
    }
    closeGif(gif);
    logLine(LogLevel::Info, "SYSTEM: Finish animated GIF recording: %s", gif->finalName.c_str());
    delete gif;
}

bool indicatorVisible() {
    const GifStream *gif = lib.capture.gif;
    return gif && (gif->frameCount / 30) % 2 == 0;  // half a second on, half off
}

}  // namespace gfx
