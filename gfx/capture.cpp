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
 * A recording takes one GIF frame every 10 frames and streams it to disk, so
 * memory stays bounded however long it runs. Each frame after the first
 * stores only the rectangle that changed. Frame delays follow the real time
 * between captures, in centiseconds counted from the start of the recording,
 * so rounding never accumulates. The palette holds the background and ink
 * colours exactly and a 6 x 6 x 6 colour cube for anything else.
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
    int syncFd = -1;                 // second descriptor of the file, for fsync after giflib closes it
    std::string tempName, finalName;
    double startSeconds = 0;
    std::uint64_t frameCount = 0;    // frames since the start, the start frame being 0
    std::vector<std::uint32_t> shown;  // canvas as the GIF shows it once the pending frame is written
    struct {
        bool present = false;
        int x = 0, y = 0, w = 0, h = 0;
        std::vector<GifByteType> indices;
        long long centiseconds = 0;  // capture time since the start
    } pending;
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
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[128];
        std::snprintf(name, sizeof name, ".%s.%ld.%u.part", numberedName(pattern, 0).c_str(),
                      static_cast<long>(getpid()), serial++);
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
    if (setjmp(failure.jump)) {
        png_destroy_write_struct(&png, &info);
        std::fclose(out);
        return failure.savedErrno ? std::strerror(failure.savedErrno) : failure.message;
    }
    const int w = lib.window.width, h = lib.window.height;
    png_init_io(png, out);
    png_set_compression_level(png, 6);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y)
        png_write_row(png, reinterpret_cast<png_const_bytep>(lib.canvas.pixels.data() + static_cast<std::size_t>(y) * w));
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

GifByteType paletteIndex(std::uint32_t pixel) {
    if (pixel == packColor(RAYWHITE)) return 0;
    if (pixel == packColor(BLACK)) return 1;
    Color c;
    std::memcpy(&c, &pixel, sizeof c);
    auto level = [](unsigned char v) { return (v * 5 + 127) / 255; };
    return static_cast<GifByteType>(2 + level(c.r) * 36 + level(c.g) * 6 + level(c.b));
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

std::string gifError(int code) {
    if (code == E_GIF_ERR_WRITE_FAILED || code == E_GIF_ERR_DISK_IS_FULL || code == E_GIF_ERR_CLOSE_FAILED) {
        if (errno) return std::strerror(errno);
    }
    const char *text = GifErrorString(code);
    return text ? text : "unknown GIF error";
}

bool writePending(GifStream &gif, int delay) {
    auto &p = gif.pending;
    if (!p.present) return true;
    delay = std::max(0, std::min(delay, 65535));
    const GifByteType control[4] = {0x04 /* keep the frame: do not dispose */, static_cast<GifByteType>(delay & 0xff),
                                    static_cast<GifByteType>(delay >> 8), 0};
    errno = 0;
    if (EGifPutExtension(gif.file, GRAPHICS_EXT_FUNC_CODE, 4, control) == GIF_ERROR) return false;
    if (EGifPutImageDesc(gif.file, p.x, p.y, p.w, p.h, false, nullptr) == GIF_ERROR) return false;
    for (int row = 0; row < p.h; ++row)
        if (EGifPutLine(gif.file, p.indices.data() + static_cast<std::size_t>(row) * p.w, p.w) == GIF_ERROR)
            return false;
    p.present = false;
    return true;
}

// The rectangle where the canvas differs from what the GIF shows; false if nowhere.
bool changedRect(const GifStream &gif, int &x0, int &y0, int &x1, int &y1) {
    const int w = lib.window.width, h = lib.window.height;
    x0 = w, y0 = h, x1 = -1, y1 = -1;
    for (int y = 0; y < h; ++y) {
        const std::uint32_t *now = lib.canvas.pixels.data() + static_cast<std::size_t>(y) * w;
        const std::uint32_t *was = gif.shown.data() + static_cast<std::size_t>(y) * w;
        if (std::memcmp(now, was, sizeof(std::uint32_t) * w) == 0) continue;
        int left = 0, right = w - 1;
        while (now[left] == was[left]) ++left;
        while (now[right] == was[right]) --right;
        x0 = std::min(x0, left), x1 = std::max(x1, right);
        y0 = std::min(y0, y), y1 = y;
    }
    return x1 >= 0;
}

enum class Take { Whole, Changes, OnlyIfChanged };

// Takes the canvas as the next frame: the previous one is written with its
// delay now known, the new one waits for its own. Answers false on a write
// error; *taken tells whether a frame was taken.
bool captureFrame(GifStream &gif, long long centiseconds, Take take, bool *taken = nullptr) {
    const int w = lib.window.width;
    int x0 = 0, y0 = 0, x1 = w - 1, y1 = lib.window.height - 1;
    if (take != Take::Whole && !changedRect(gif, x0, y0, x1, y1)) {
        if (take == Take::OnlyIfChanged) {
            if (taken) *taken = false;
            return true;
        }
        x0 = y0 = x1 = y1 = 0;  // a GIF frame cannot be empty: repeat one pixel
    }
    if (!writePending(gif, static_cast<int>(centiseconds - gif.pending.centiseconds))) return false;
    auto &p = gif.pending;
    p.x = x0, p.y = y0, p.w = x1 - x0 + 1, p.h = y1 - y0 + 1;
    p.indices.resize(static_cast<std::size_t>(p.w) * p.h);
    for (int y = y0; y <= y1; ++y) {
        const std::uint32_t *src = lib.canvas.pixels.data() + static_cast<std::size_t>(y) * w;
        std::uint32_t *shown = gif.shown.data() + static_cast<std::size_t>(y) * w;
        GifByteType *dst = p.indices.data() + static_cast<std::size_t>(y - y0) * p.w;
        for (int x = x0; x <= x1; ++x) {
            dst[x - x0] = paletteIndex(src[x]);
            shown[x] = src[x];
        }
    }
    p.centiseconds = centiseconds;
    p.present = true;
    if (taken) *taken = true;
    return true;
}

long long centisecondsSince(double start) { return std::llround((monotonicSeconds() - start) * 100.0); }

void abandonRecording(GifStream *gif, const std::string &cause) {
    if (gif->file) {
        int ignored;
        EGifCloseFile(gif->file, &ignored);
    }
    if (gif->syncFd >= 0) close(gif->syncFd);
    discard(gif->tempName);
    logLine(LogLevel::Warning, "SYSTEM: Animated GIF recording failed and was not kept: %s", cause.c_str());
    delete gif;
}

void startRecording() {
    auto *gif = new GifStream;
    int fd = createTemporary(recordingPattern, gif->tempName);
    if (fd < 0) {
        gif->tempName.clear();
        abandonRecording(gif, std::strerror(errno));
        return;
    }
    gif->syncFd = dup(fd);
    int err = 0;
    gif->file = EGifOpenFileHandle(fd, &err);
    if (!gif->file) {
        close(fd);
        abandonRecording(gif, gifError(err));
        return;
    }
    EGifSetGifVersion(gif->file, true);
    ColorMapObject *palette = makePalette();
    errno = 0;
    bool ok = palette && EGifPutScreenDesc(gif->file, lib.window.width, lib.window.height, 8, 0, palette) != GIF_ERROR;
    GifFreeMapObject(palette);
    // Loop forever, as players expect of a screen recording.
    static const GifByteType netscape[] = "NETSCAPE2.0";
    static const GifByteType loop[] = {1, 0, 0};
    ok = ok && EGifPutExtensionLeader(gif->file, APPLICATION_EXT_FUNC_CODE) != GIF_ERROR &&
         EGifPutExtensionBlock(gif->file, 11, netscape) != GIF_ERROR &&
         EGifPutExtensionBlock(gif->file, 3, loop) != GIF_ERROR && EGifPutExtensionTrailer(gif->file) != GIF_ERROR;
    if (ok) {
        gif->shown.resize(lib.canvas.pixels.size());
        gif->startSeconds = monotonicSeconds();
        ok = captureFrame(*gif, 0, Take::Whole);
    }
    if (!ok) {
        abandonRecording(gif, gifError(gif->file->Error));
        return;
    }
    gif->finalName = numberedName(recordingPattern, firstFreeNumber(recordingPattern));
    lib.capture.gif = gif;
    logLine(LogLevel::Info, "SYSTEM: Start animated GIF recording: %s", gif->finalName.c_str());
}

}  // namespace

void captureEndOfFrame() {
    if (lib.input.screenshotRequested) {
        lib.input.screenshotRequested = false;
        takeScreenshot();
    }
    if (lib.input.recordToggleRequested) {
        lib.input.recordToggleRequested = false;
        if (lib.capture.gif)
            finishRecording();
        else
            startRecording();
        return;
    }
    GifStream *gif = lib.capture.gif;
    if (!gif || ++gif->frameCount % framesPerGifFrame != 0) return;
    if (!captureFrame(*gif, centisecondsSince(gif->startSeconds), Take::Changes)) {
        lib.capture.gif = nullptr;
        abandonRecording(gif, gifError(gif->file->Error));
    }
}

void finishRecording() {
    GifStream *gif = lib.capture.gif;
    if (!gif) return;
    lib.capture.gif = nullptr;
    const long long end = centisecondsSince(gif->startSeconds);
    // The last frame shows the canvas as it is now. If it had to be added,
    // the delays already add up to the time recorded and it gets the
    // shortest delay; otherwise the frame shown last lasts until the end.
    bool added = false;
    bool ok = captureFrame(*gif, end, Take::OnlyIfChanged, &added) &&
              writePending(*gif, added ? finalFrameDelay : static_cast<int>(end - gif->pending.centiseconds));
    if (!ok) {
        abandonRecording(gif, gifError(gif->file->Error));
        return;
    }
    int err = 0;
    errno = 0;
    int closed = EGifCloseFile(gif->file, &err);
    gif->file = nullptr;
    std::string cause;
    if (closed == GIF_ERROR)
        cause = gifError(err);
    else if (fsync(gif->syncFd) != 0)
        cause = std::strerror(errno);
    else if (int e = publish(gif->tempName, recordingPattern, gif->finalName))
        cause = std::strerror(e);
    if (!cause.empty()) {
        abandonRecording(gif, cause);
        return;
    }
    close(gif->syncFd);
    logLine(LogLevel::Info, "SYSTEM: Finish animated GIF recording: %s", gif->finalName.c_str());
    delete gif;
}

bool indicatorVisible() {
    const GifStream *gif = lib.capture.gif;
    return gif && (gif->frameCount / 30) % 2 == 0;  // half a second on, half off
}

}  // namespace gfx
