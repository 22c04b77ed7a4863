/*
 * capture.cpp - screenshots (F12) and animated GIF recordings (Left Control + F12).
 *
 * What it does
 *   Saves the canvas as screenshotNNN.png, and records it as screenrecNNN.gif,
 *   in the directory that was current when the window opened. Both read the
 *   canvas itself, so overlays such as the recording indicator never end up in
 *   a file.
 *
 * How the work is split
 *   A frame never encodes or writes. At the end of a frame it copies what a
 *   file needs from the in-memory canvas (the whole canvas for a screenshot or
 *   the start of a recording, under a millisecond; the area changed since the
 *   last GIF frame otherwise) and hands the copy to a writer thread that this
 *   file owns. The writer does the jobs in order: encoding, fsync, renaming.
 *   At most maxWaitingJobs wait at once; a frame that would add one more waits
 *   for the writer instead, so no request is dropped and memory stays bounded
 *   (a job holds at most one copy of the canvas).
 *
 *   startCaptures() (from InitWindow) starts the writer; its first job is to
 *   look for files an earlier run left unfinished. finishCaptures() (from
 *   CloseWindow, and from every path on which the window system ends the run)
 *   hands over what was still asked for, closes a recording, waits for the
 *   writer to finish all of it and joins it. Presses are counted, so two F12
 *   presses in one frame give two files, and a capture asked for in the frame
 *   that ends the run is still made.
 *
 * Files are never lost or overwritten
 *   A file is written under a hidden temporary name that says which machine,
 *   boot and process wrote it, and takes its final name only when complete:
 *   the first free number, by a rename that never replaces a file. Where the
 *   file system has neither that rename nor hard links, a plain rename onto a
 *   name checked to be free is used; if the file cannot get a name at all it
 *   stays under its temporary name, and the WARNING says where.
 *   A recording whose writing fails (disk full, file-size limit) is cut back
 *   to its last complete frame, closed and kept. At start-up, a temporary file
 *   left by a process that is certainly gone (same machine, and an earlier boot
 *   or a process that no longer exists) is completed the same way and given
 *   the next free number. INFO lines come only once a file has its final name.
 *
 * Recordings
 *   A GIF frame every second frame (30 per second), holding only the area that
 *   changed since the frame before; a frame with no change is not written and
 *   the previous frame's delay grows instead. Delays follow real time in
 *   centiseconds counted from the start, so rounding never adds up; a pause
 *   longer than one delay can hold is written as several frames. The palette
 *   holds the background and ink colours exactly and a 6 x 6 x 6 colour cube.
 *
 * What it does not do
 *   No other image formats, no audio, no recording of the indicator or of
 *   anything outside the canvas.
 */
#include "internal.h"

#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace gfx {

namespace {

constexpr const char *screenshotPattern = "screenshot%03i.png";
constexpr const char *recordingPattern = "screenrec%03i.gif";
constexpr int framesPerGifFrame = 2;
constexpr int finalFrameDelay = 2;     // centiseconds; the shortest delay players honour
constexpr int longestDelay = 65535;    // centiseconds; what a GIF delay can hold
constexpr std::size_t maxWaitingJobs = 8;
constexpr GifByteType fillerIndex = 255;  // unused by the palette; transparent in filler frames

struct Job {
    enum class Kind { Recover, Screenshot, StartRecording, RecordFrame, FinishRecording, Quit } kind;
    Snapshot image;
    unsigned recording = 0;        // which recording a recording job belongs to
    long long centiseconds = 0;    // since that recording started
};

// A recording being written; the writer thread's alone.
struct GifStream {
    unsigned number = 0;             // which recording; 0: none is being written
    GifFileType *file = nullptr;
    int fd = -1;
    off_t written = 0;               // bytes handed to the file so far
    int writeErrno = 0;              // cause of the first failed write
    bool discardWrites = false;      // giflib is being closed after a failure
    std::string tempName;
    off_t completeEnd = 0;           // end of the last complete frame
    off_t delayOffset = -1;          // where the last frame's delay is stored
    long long lastCentiseconds = 0;  // when the last frame was taken
    std::uint64_t frames = 0;
};

}  // namespace

struct Writer {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;    // a job arrived, or one was taken
    std::deque<Job> jobs;
    std::atomic<unsigned> recordingGivenUp{0};  // the writer ended this recording on its own
    // The writer thread's own.
    int dir = -1;
    std::string dirPath;
    std::string machine, boot;       // who writes: part of every temporary name
    unsigned serial = 0;
    GifStream gif;
};

namespace {

std::string numberedName(const char *pattern, int number) {
    char name[64];
    std::snprintf(name, sizeof name, pattern, number);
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

// ".screenrec000.gif.MACHINE.BOOT.PID.SERIAL.part"
std::string temporaryName(const Writer &w, const char *pattern, unsigned serial) {
    char name[160];
    std::snprintf(name, sizeof name, ".%s.%s.%s.%ld.%u.part", numberedName(pattern, 0).c_str(), w.machine.c_str(),
                  w.boot.c_str(), static_cast<long>(getpid()), serial);
    return name;
}

struct TemporaryOwner {
    std::string machine, boot;
    long pid = 0;
};

// Reads who wrote a temporary file of ours from its name.
bool parseTemporaryName(const std::string &name, const char *pattern, TemporaryOwner &owner) {
    const std::string prefix = "." + numberedName(pattern, 0) + ".";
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
bool certainlyGone(const Writer &w, const TemporaryOwner &owner) {
    if (owner.machine != w.machine || w.boot.empty()) return false;
    if (owner.boot != w.boot) return true;
    return owner.pid > 0 && owner.pid != getpid() && kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH;
}

// ---- files --------------------------------------------------------------------

// Creates a new, empty, hidden file next to where the final one will go.
int createTemporary(Writer &w, const char *pattern, std::string &tempName) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempName = temporaryName(w, pattern, w.serial++);
        int fd = openat(w.dir, tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

bool exists(const Writer &w, const std::string &name) {
    struct stat st;
    return fstatat(w.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int firstFreeNumber(const Writer &w, const char *pattern) {
    int number = 0;
    while (exists(w, numberedName(pattern, number))) ++number;
    return number;
}

// Gives the complete temporary file the first free numbered name, never
// replacing a file that exists. Answers 0 or an errno value; on failure the
// temporary file is still there (unless its directory went away).
int publish(const Writer &w, const std::string &tempName, const char *pattern, std::string &finalName) {
    const int dir = w.dir;
    for (int number = firstFreeNumber(w, pattern);; ++number) {
        finalName = numberedName(pattern, number);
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
        if (exists(w, finalName)) continue;
        if (renameat(dir, tempName.c_str(), dir, finalName.c_str()) == 0) return 0;
        return errno;
    }
}

// Where a file that could not get its name is: said in the WARNING.
std::string whereKept(const Writer &w, const std::string &tempName) {
    if (!exists(w, tempName)) return "it is lost with its directory";
    return "it is kept as " + w.dirPath + "/" + tempName;
}

void discard(const Writer &w, const std::string &tempName) {
    if (!tempName.empty()) unlinkat(w.dir, tempName.c_str(), 0);
}

bool writeAll(int fd, const void *data, std::size_t size, off_t at, int &err) {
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

// ---- screenshots ---------------------------------------------------------

struct PngFailure {
    std::jmp_buf jump;
    char message[256] = "";
    int savedErrno = 0;
};

void onPngError(png_structp png, png_const_charp message) {
    auto *failure = static_cast<PngFailure *>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    std::longjmp(failure->jump, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

struct PngOutput {
    int fd;
    off_t at = 0;
    PngFailure *failure;
};

void writePngBytes(png_structp png, png_bytep data, png_size_t length) {
    auto *out = static_cast<PngOutput *>(png_get_io_ptr(png));
    if (!writeAll(out->fd, data, length, out->at, out->failure->savedErrno)) png_error(png, "write failed");
    out->at += static_cast<off_t>(length);
}

void flushPng(png_structp) {}

// Writes the image as an RGBA PNG to fd; answers "" or the cause of failure.
std::string writePng(int fd, const Snapshot &image) {
    PngFailure failure;
    PngOutput out = {fd, 0, &failure};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, onPngError, onPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        return "out of memory";
    }
    std::vector<std::uint8_t> row;  // declared before setjmp: it must outlive a longjmp
    if (setjmp(failure.jump)) {
        png_destroy_write_struct(&png, &info);
        return failure.savedErrno ? std::strerror(failure.savedErrno) : failure.message;
    }
    const int w = image.area.w, h = image.area.h;
    png_set_write_fn(png, &out, writePngBytes, flushPng);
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
    if (fsync(fd) != 0) return std::strerror(errno);
    return "";
}

void takeScreenshot(Writer &w, const Snapshot &image) {
    std::string tempName, finalName;
    const int fd = createTemporary(w, screenshotPattern, tempName);
    if (fd < 0) {
        logLine(LogLevel::Warning, "SYSTEM: Screenshot could not be saved: %s", std::strerror(errno));
        return;
    }
    const std::string cause = writePng(fd, image);
    const int closed = close(fd) == 0 ? 0 : errno;
    if (!cause.empty() || closed) {
        discard(w, tempName);  // a PNG cut short shows nothing
        logLine(LogLevel::Warning, "SYSTEM: Screenshot could not be saved: %s",
                cause.empty() ? std::strerror(closed) : cause.c_str());
        return;
    }
    if (int err = publish(w, tempName, screenshotPattern, finalName)) {
        logLine(LogLevel::Warning, "SYSTEM: Screenshot could not be given its name: %s; %s", std::strerror(err),
                whereKept(w, tempName).c_str());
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
    if (gif->discardWrites) return length;
    if (gif->writeErrno || !writeAll(gif->fd, bytes, static_cast<std::size_t>(length), gif->written, gif->writeErrno))
        return 0;
    gif->written += length;
    return length;
}

std::string gifErrorText(int code) {
    const char *text = GifErrorString(code);
    return text ? text : "unknown GIF error";
}

std::string gifError(const GifStream &gif) {
    if (gif.writeErrno) return std::strerror(gif.writeErrno);
    return gifErrorText(gif.file ? gif.file->Error : 0);
}

bool setDelay(GifStream &gif, long long centiseconds) {
    if (gif.delayOffset < 0) return true;
    const int delay = static_cast<int>(std::max(0LL, std::min(centiseconds, static_cast<long long>(longestDelay))));
    const GifByteType bytes[2] = {static_cast<GifByteType>(delay & 0xff), static_cast<GifByteType>(delay >> 8)};
    return gif.writeErrno == 0 && writeAll(gif.fd, bytes, 2, gif.delayOffset, gif.writeErrno);
}

// Writes one frame, kept on screen until the next (no disposal), whose delay
// is filled in later. With no image it is a filler: one transparent pixel.
bool writeFrame(GifStream &gif, const Snapshot *image, long long centiseconds) {
    const Rect area = image ? image->area : Rect{0, 0, 1, 1};
    const GifByteType control[4] = {static_cast<GifByteType>(image ? 0x04 : 0x05), 0, 0, fillerIndex};
    if (EGifPutExtensionLeader(gif.file, GRAPHICS_EXT_FUNC_CODE) == GIF_ERROR) return false;
    const off_t blockStart = gif.written;  // the block's length byte, then its four bytes
    if (EGifPutExtensionBlock(gif.file, 4, control) == GIF_ERROR) return false;
    if (EGifPutExtensionTrailer(gif.file) == GIF_ERROR) return false;
    if (EGifPutImageDesc(gif.file, area.x, area.y, area.w, area.h, false, nullptr) == GIF_ERROR) return false;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(area.w) * 4);
    std::vector<GifByteType> line(static_cast<std::size_t>(area.w), fillerIndex);
    for (int y = 0; y < area.h; ++y) {
        if (image) {
            image->readRow(y, rgba.data());
            for (int x = 0; x < area.w; ++x) line[x] = paletteIndex(&rgba[4 * x]);
        }
        if (EGifPutLine(gif.file, line.data(), area.w) == GIF_ERROR) return false;
    }
    if (gif.writeErrno) return false;
    // giflib has flushed the frame's last data block: the frame is complete on disk.
    gif.delayOffset = blockStart + 2;
    gif.completeEnd = gif.written;
    gif.lastCentiseconds = centiseconds;
    ++gif.frames;
    return true;
}

// Holds the last frame until `centiseconds`; a pause longer than one delay
// can hold continues in filler frames.
bool holdLastFrameUntil(GifStream &gif, long long centiseconds) {
    long long hold = centiseconds - gif.lastCentiseconds;
    while (hold > longestDelay) {
        const long long at = gif.lastCentiseconds + longestDelay;
        if (!setDelay(gif, longestDelay) || !writeFrame(gif, nullptr, at)) return false;
        hold -= longestDelay;
    }
    return setDelay(gif, hold);
}

long long centisecondsSince(double start) { return std::llround((monotonicSeconds() - start) * 100.0); }

// Frees giflib's handle without letting it write anything more (its trailer
// is written by whoever closes the file).
void releaseGiflib(GifStream &gif) {
    if (!gif.file) return;
    gif.discardWrites = true;
    int ignored;
    EGifCloseFile(gif.file, &ignored);
    gif.file = nullptr;
}

// Cuts the file back to `end`, where the last complete frame ends, and closes
// it with the GIF trailer. Answers 0 or an errno value.
int closeGifAt(int fd, off_t end) {
    int err = 0;
    if (ftruncate(fd, end) != 0) return errno;
    const GifByteType trailer = 0x3B;
    if (!writeAll(fd, &trailer, 1, end, err)) return err;
    return fsync(fd) == 0 ? 0 : errno;
}

// Writing failed: keep what was recorded up to the last complete frame.
void salvageRecording(Writer &w, const std::string &cause) {
    GifStream &gif = w.gif;
    w.recordingGivenUp = gif.number;
    releaseGiflib(gif);
    if (gif.frames == 0) {
        if (gif.fd >= 0) close(gif.fd), discard(w, gif.tempName);
        logLine(LogLevel::Warning, "SYSTEM: Animated GIF recording failed and was not kept: %s", cause.c_str());
    } else {
        gif.writeErrno = 0;
        int err = setDelay(gif, finalFrameDelay) ? closeGifAt(gif.fd, gif.completeEnd) : gif.writeErrno;
        close(gif.fd);
        std::string finalName;
        if (!err) err = publish(w, gif.tempName, recordingPattern, finalName);
        if (!err)
            logLine(LogLevel::Warning,
                    "SYSTEM: Animated GIF recording stopped early: %s; the first %.2f s (%llu frames) were kept as %s",
                    cause.c_str(), gif.lastCentiseconds / 100.0, static_cast<unsigned long long>(gif.frames),
                    finalName.c_str());
        else
            logLine(LogLevel::Warning,
                    "SYSTEM: Animated GIF recording stopped early: %s; it could not be closed: %s; %s", cause.c_str(),
                    std::strerror(err), whereKept(w, gif.tempName).c_str());
    }
    gif = GifStream{};
}

void startRecording(Writer &w, const Job &job) {
    if (w.gif.number) return;
    GifStream &gif = w.gif;
    gif.number = job.recording;
    gif.fd = createTemporary(w, recordingPattern, gif.tempName);
    if (gif.fd < 0) {
        salvageRecording(w, std::strerror(errno));
        return;
    }
    int err = 0;
    gif.file = EGifOpen(&gif, writeGifBytes, &err);
    if (!gif.file) {
        salvageRecording(w, gifErrorText(err));
        return;
    }
    EGifSetGifVersion(gif.file, true);
    ColorMapObject *palette = makePalette();
    bool ok = palette &&
              EGifPutScreenDesc(gif.file, job.image.area.w, job.image.area.h, 8, 0, palette) != GIF_ERROR;
    GifFreeMapObject(palette);
    // Loop forever, as players expect of a screen recording.
    static const GifByteType netscape[] = "NETSCAPE2.0";
    static const GifByteType loop[] = {1, 0, 0};
    ok = ok && EGifPutExtensionLeader(gif.file, APPLICATION_EXT_FUNC_CODE) != GIF_ERROR &&
         EGifPutExtensionBlock(gif.file, 11, netscape) != GIF_ERROR &&
         EGifPutExtensionBlock(gif.file, 3, loop) != GIF_ERROR && EGifPutExtensionTrailer(gif.file) != GIF_ERROR;
    if (!ok || !writeFrame(gif, &job.image, 0)) {
        salvageRecording(w, gifError(gif));
        return;
    }
    logLine(LogLevel::Info, "SYSTEM: Start animated GIF recording");
}

void recordFrame(Writer &w, const Job &job) {
    if (w.gif.number != job.recording) return;
    if (!holdLastFrameUntil(w.gif, job.centiseconds) || !writeFrame(w.gif, &job.image, job.centiseconds))
        salvageRecording(w, gifError(w.gif));
}

void finishRecording(Writer &w, const Job &job) {
    if (w.gif.number != job.recording) return;
    GifStream &gif = w.gif;
    // The last frame is held until the recording stopped; if the canvas
    // changed since, the change shows for the shortest delay at the end.
    bool ok = holdLastFrameUntil(gif, job.centiseconds);
    if (ok && !job.image.area.empty())
        ok = writeFrame(gif, &job.image, job.centiseconds) && setDelay(gif, finalFrameDelay);
    if (!ok) {
        salvageRecording(w, gifError(gif));
        return;
    }
    int err = 0;
    const int closed = EGifCloseFile(gif.file, &err);
    gif.file = nullptr;
    std::string cause;
    if (closed == GIF_ERROR || gif.writeErrno)
        cause = gif.writeErrno ? std::strerror(gif.writeErrno) : gifErrorText(err);
    else if (fsync(gif.fd) != 0)
        cause = std::strerror(errno);
    if (!cause.empty()) {
        salvageRecording(w, cause);
        return;
    }
    close(gif.fd);
    gif.fd = -1;
    std::string finalName;
    if (int e = publish(w, gif.tempName, recordingPattern, finalName))
        logLine(LogLevel::Warning, "SYSTEM: Animated GIF recording could not be given its name: %s; %s",
                std::strerror(e), whereKept(w, gif.tempName).c_str());
    else
        logLine(LogLevel::Info, "SYSTEM: Finish animated GIF recording: %s", finalName.c_str());
    gif = GifStream{};
}

// ---- recovery of files an earlier run left unfinished ----------------------------

// Skips GIF data sub-blocks from `at`; answers the offset after the block
// terminator, or 0 when the file ends first.
std::size_t skipSubBlocks(const std::vector<std::uint8_t> &bytes, std::size_t at) {
    while (at < bytes.size()) {
        const std::size_t length = bytes[at];
        at += 1 + length;
        if (length == 0) return at <= bytes.size() ? at : 0;
    }
    return 0;
}

struct GifScan {
    std::uint64_t frames = 0;
    std::size_t completeEnd = 0;     // end of the last complete frame
    std::size_t lastDelayOffset = 0; // its delay; 0 if it has none
};

GifScan scanGif(const std::vector<std::uint8_t> &b) {
    GifScan scan;
    if (b.size() < 13 || std::memcmp(b.data(), "GIF8", 4) != 0) return scan;
    std::size_t at = 13;
    if (b[10] & 0x80) at += 3u << ((b[10] & 7) + 1);
    std::size_t pendingDelay = 0;
    while (at < b.size()) {
        if (b[at] == 0x21 && at + 2 < b.size()) {
            if (b[at + 1] == 0xF9 && b[at + 2] == 4) pendingDelay = at + 4;
            if (!(at = skipSubBlocks(b, at + 2))) break;
        } else if (b[at] == 0x2C && at + 10 < b.size()) {
            const std::uint8_t flags = b[at + 9];
            at += 10;
            if (flags & 0x80) at += 3u << ((flags & 7) + 1);
            if (!(at = skipSubBlocks(b, at + 1))) break;  // after the LZW code size
            scan.frames++, scan.completeEnd = at, scan.lastDelayOffset = pendingDelay;
            pendingDelay = 0;
        } else {
            break;  // the trailer, or where writing stopped
        }
    }
    return scan;
}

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
std::string completeFile(int fd, bool gif) {
    std::vector<std::uint8_t> bytes;
    if (!readWhole(fd, bytes)) return std::strerror(errno ? errno : EIO);
    if (!gif) {
        static const std::uint8_t pngEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
        const bool complete = bytes.size() > 12 && std::memcmp(&bytes[bytes.size() - 12], pngEnd, 12) == 0;
        return complete ? "" : "the screenshot was cut short";
    }
    const GifScan scan = scanGif(bytes);
    if (scan.frames == 0) return "no complete frame";
    int err = 0;
    if (scan.lastDelayOffset && scan.lastDelayOffset + 2 <= scan.completeEnd && bytes[scan.lastDelayOffset] == 0 &&
        bytes[scan.lastDelayOffset + 1] == 0) {
        const GifByteType hold[2] = {finalFrameDelay, 0};  // was still to be filled in
        if (!writeAll(fd, hold, 2, static_cast<off_t>(scan.lastDelayOffset), err)) return std::strerror(err);
    }
    err = closeGifAt(fd, static_cast<off_t>(scan.completeEnd));
    return err ? std::strerror(err) : "";
}

void recoverOne(Writer &w, const std::string &name, const char *pattern) {
    TemporaryOwner owner;
    if (!parseTemporaryName(name, pattern, owner) || !certainlyGone(w, owner)) return;
    // Take it over first, so that two runs starting together never both work on it.
    std::string ours = temporaryName(w, pattern, w.serial++);
    if (renameat2(w.dir, name.c_str(), w.dir, ours.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EINVAL || errno == ENOSYS) ours = name;  // no such rename here: work on it where it is
        else return;                                          // someone else took it
    }
    const bool gif = pattern == recordingPattern;
    const char *what = gif ? "animated GIF recording" : "screenshot";
    const int fd = openat(w.dir, ours.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    std::string cause = fd < 0 ? std::strerror(errno) : completeFile(fd, gif);
    if (fd >= 0) close(fd);
    std::string finalName;
    if (cause.empty()) {
        if (int err = publish(w, ours, pattern, finalName)) cause = std::strerror(err);
    }
    if (cause.empty()) {
        logLine(LogLevel::Info, "SYSTEM: [%s] Recovered the %s an earlier run left unfinished", finalName.c_str(),
                what);
        return;
    }
    // Left as it was found, under its own name.
    if (ours != name && renameat2(w.dir, ours.c_str(), w.dir, name.c_str(), RENAME_NOREPLACE) == 0) ours = name;
    logLine(LogLevel::Warning, "SYSTEM: An unfinished %s from an earlier run could not be recovered: %s; %s", what,
            cause.c_str(), whereKept(w, ours).c_str());
}

void recoverUnfinished(Writer &w) {
    const int fd = openat(w.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
        for (const char *pattern : {screenshotPattern, recordingPattern}) recoverOne(w, name, pattern);
}

// ---- the writer thread ----------------------------------------------------------

void runWriter(Writer *w) {
    // Signals are the main thread's to take: an idle wait there must wake on them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Encoding yields to the frame loop (and the renderer) on a busy machine.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    w->machine = machineId();
    w->boot = hexIdFrom("/proc/sys/kernel/random/boot_id");
    if (w->boot.empty()) w->boot = "0000000000000000";  // unknown: no file of ours is ever taken as gone
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(w->mutex);
            w->wake.wait(lock, [w] { return !w->jobs.empty(); });
            job = std::move(w->jobs.front());
        }
        switch (job.kind) {
        case Job::Kind::Recover: recoverUnfinished(*w); break;
        case Job::Kind::Screenshot: takeScreenshot(*w, job.image); break;
        case Job::Kind::StartRecording: startRecording(*w, job); break;
        case Job::Kind::RecordFrame: recordFrame(*w, job); break;
        case Job::Kind::FinishRecording: finishRecording(*w, job); break;
        case Job::Kind::Quit: break;
        }
        bool allDone;
        {
            // Taken off the queue only now, so an empty queue means all is written.
            std::lock_guard<std::mutex> lock(w->mutex);
            w->jobs.pop_front();
            allDone = w->jobs.empty();
        }
        w->wake.notify_all();
        if (allDone) wakeFrameLoop();  // it may sleep now that nothing is left to write
        if (job.kind == Job::Kind::Quit) return;
    }
}

void hand(Job job) {
    Writer &w = *lib.capture.writer;
    {
        std::unique_lock<std::mutex> lock(w.mutex);
        w.wake.wait(lock, [&w] { return w.jobs.size() < maxWaitingJobs; });
        w.jobs.push_back(std::move(job));
    }
    w.wake.notify_all();
}

Snapshot wholeCanvas() { return snapshotCanvas({0, 0, lib.window.width, lib.window.height}); }

long long recordingCentiseconds() { return centisecondsSince(lib.capture.recordingStart); }

void startRecordingNow() {
    auto &c = lib.capture;
    c.recording = ++c.lastRecording;
    c.recordingStart = monotonicSeconds();
    c.frames = 0;
    c.changed = Rect{};
    hand({Job::Kind::StartRecording, wholeCanvas(), c.recording, 0});
}

void stopRecordingNow() {
    auto &c = lib.capture;
    hand({Job::Kind::FinishRecording, snapshotCanvas(c.changed), c.recording, recordingCentiseconds()});
    c.recording = 0;
}

// Screenshots and recording toggles asked for since the last frame, in turn.
void handleRequests() {
    auto &in = lib.input;
    if (in.screenshotRequests > 0) {
        const Snapshot image = wholeCanvas();
        for (; in.screenshotRequests > 0; --in.screenshotRequests) hand({Job::Kind::Screenshot, image, 0, 0});
    }
    for (; in.recordToggles > 0; --in.recordToggles) {
        if (lib.capture.recording)
            stopRecordingNow();
        else
            startRecordingNow();
    }
}

}  // namespace

void startCaptures() {
    if (lib.capture.writer || lib.window.outputDir < 0) return;
    auto *w = new Writer;
    w->dir = lib.window.outputDir;
    w->dirPath = lib.window.outputPath;
    w->jobs.push_back({Job::Kind::Recover, {}, 0, 0});
    w->thread = std::thread(runWriter, w);
    lib.capture.writer = w;
}

void captureEndOfFrame(const Rect &changed) {
    auto &c = lib.capture;
    if (!c.writer) {
        if (lib.input.screenshotRequests || lib.input.recordToggles)
            logLine(LogLevel::Warning, "SYSTEM: Captures cannot be saved: the start-up directory is not usable");
        lib.input.screenshotRequests = lib.input.recordToggles = 0;
        return;
    }
    if (c.recording && c.writer->recordingGivenUp == c.recording) c.recording = 0;
    if (c.recording) c.changed = unite(c.changed, changed);
    handleRequests();
    if (!c.recording || ++c.frames % framesPerGifFrame != 0 || c.changed.empty()) return;
    hand({Job::Kind::RecordFrame, snapshotCanvas(c.changed), c.recording, recordingCentiseconds()});
    c.changed = Rect{};
}

void finishCaptures() {
    Writer *w = lib.capture.writer;
    if (!w) return;
    handleRequests();
    if (lib.capture.recording) stopRecordingNow();
    hand({Job::Kind::Quit, {}, 0, 0});
    w->thread.join();
    delete w;
    lib.capture.writer = nullptr;
}

bool capturesBusy() {
    Writer *w = lib.capture.writer;
    if (!w) return false;
    if (lib.capture.recording && w->recordingGivenUp != lib.capture.recording) return true;
    std::lock_guard<std::mutex> lock(w->mutex);
    return !w->jobs.empty();
}

bool indicatorVisible() {
    const auto &c = lib.capture;
    return c.recording && (c.frames / 30) % 2 == 0;  // half a second on, half off
}

}  // namespace gfx
