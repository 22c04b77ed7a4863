/*
 * requests.cpp - what a frame does for screenshots (F12) and animated GIF
 * recordings (Left Control + F12): the frame side of the capture pipeline.
 *
 * What it does
 *   At the end of each frame, captureEndOfFrame() acts on the capture keys
 *   pressed since the last one, in turn: presses are counted, so two F12
 *   presses in one frame give two files. It copies what a file needs from the
 *   in-memory canvas (the whole canvas for a screenshot or the start of a
 *   recording, under a millisecond; the area changed since the last GIF frame
 *   otherwise) into a recycled buffer and hands it to the writer thread
 *   (writer.cpp). While recording it takes a GIF frame when the canvas
 *   changed, at most one in each 1/30 s, and blinks the recording sign every
 *   half second: both counted in time, since the frame loop sleeps while
 *   nothing changes. It hands the overlay
 *   what the writer reported, and the font once the writer has found one.
 *
 *   handOverLastCaptures() hands over what was still asked for and ends a
 *   recording in progress, so a capture asked for in the frame that ends the
 *   run is still made; CloseWindow calls it before the window goes, so the
 *   window closes at once. finishCaptures() (after the window is gone, and on
 *   every path on which the window system ends the run) then waits until the
 *   writer has written all of it, saying so when it has anything left. A close
 *   signal while it waits ends the process at once (signals.cpp): the files
 *   stay under their temporary names for the next start to recover.
 *
 * What it guarantees
 *   Captures read the canvas itself, so the recording sign and anything else
 *   drawn over it never end up in a file.
 *
 * What it does not do
 *   Touch a file: encoding, writing and naming are the writer's (png.cpp,
 *   gif.cpp, files.cpp).
 */
#include "pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace gfx {

namespace {

// Counted in time, not frames: while nothing changes the frame loop sleeps.
constexpr double gifFramesPerSecond = 30;
constexpr double blinkSeconds = 0.5;      // the sign is on for half a second, then off for as long

// The frame thread's alone.
struct CaptureRequests {
    int outputDir = -1;            // the directory current at InitWindow
    std::string noFolder;          // why there is none
    std::string outputPath;        // its path, for messages
    unsigned recordingId = 0;      // the recording in progress, counted from 1 in this run; 0: none
    unsigned lastRecordingId = 0;  // (its file's number is only known once it is written)
    double recordingStart = 0;     // monotonic seconds
    long long lastGifSlot = -1;    // the 1/30 s the last GIF frame was taken in
    Rect changedSinceGifFrame;     // where the canvas changed since the last GIF frame
};
CaptureRequests requests;

long long centisecondsSince(double start) { return std::llround((monotonicSeconds() - start) * 100.0); }

long long gifSlotNow() {
    return static_cast<long long>((monotonicSeconds() - requests.recordingStart) * gifFramesPerSecond);
}

void refuse(FileKind kind) {
    Outcome o;
    o.result = Outcome::Result::Refused;
    o.kind = kind;
    report(o);
}

void startRecordingNow() {
    auto &c = requests;
    const unsigned id = c.lastRecordingId + 1;
    if (!handToWriter(Job::startRecording(id, copyForWriter(wholeCanvas())))) {
        refuse(FileKind::Recording);
        return;
    }
    c.recordingId = c.lastRecordingId = id;
    c.recordingStart = monotonicSeconds();
    c.lastGifSlot = 0;  // the first frame is the start's
    c.changedSinceGifFrame = Rect{};
}

void stopRecordingNow() {
    auto &c = requests;
    handRecordingFrame(c.recordingId, c.changedSinceGifFrame, centisecondsSince(c.recordingStart), true);
    c.recordingId = 0;
}

// Screenshots and recording toggles asked for since the last frame, in turn.
void handleRequests() {
    auto &in = platform.input;
    // Each its own copy, so that each job owns its buffer; two presses in one frame are rare.
    for (; in.screenshotRequests > 0; --in.screenshotRequests)
        if (!handToWriter(Job::screenshot(copyForWriter(wholeCanvas())))) refuse(FileKind::Screenshot);
    for (; in.recordToggles > 0; --in.recordToggles) {
        if (requests.recordingId)
            stopRecordingNow();
        else
            startRecordingNow();
    }
}

}  // namespace

void takeCaptureMessages() {
    for (Note &note : takeNotes()) showMessage(note.warning, std::move(note.text));
}

void startCaptures() {
    auto &c = requests;
    // Started from the menu without a folder to save in, the launcher says why.
    if (const char *why = std::getenv("PIXMARL_NO_FOLDER"); why && *why) {
        c.noFolder = why;
        logLine(LogLevel::Warning, "FILEIO: Captures cannot be saved: %s", why);
        return;
    }
    c.outputDir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (c.outputDir < 0) {
        c.noFolder = std::string("the start-up directory is not usable: ") + std::strerror(errno);
        logLine(LogLevel::Warning, "FILEIO: Captures cannot be saved: %s", c.noFolder.c_str());
        return;
    }
    // Its whole path, however deep: getcwd() walks up the tree where the
    // kernel's answer would pass PATH_MAX. Empty when it cannot be had.
    if (char *path = getcwd(nullptr, 0)) {
        c.outputPath = path;
        std::free(path);
    } else {
        logLine(LogLevel::Warning, "FILEIO: The start-up folder's path cannot be read (%s): if it is removed and "
                "made again, captures cannot follow it", std::strerror(errno));
    }
}

void captureEndOfFrame(const Rect &changed) {
    auto &c = requests;
    // The writer starts at the end of the first frame: that frame does not wait for it.
    if (!writerRunning() && c.outputDir >= 0)
        startWriter(c.outputDir, c.outputPath, drawing.canvas.width, drawing.canvas.height);
    if (!writerRunning()) {
        if (platform.input.screenshotRequests || platform.input.recordToggles) {
            Outcome o;
            o.result = Outcome::Result::NoFolder;
            o.cause = c.noFolder;
            report(o);
        }
        platform.input.screenshotRequests = platform.input.recordToggles = 0;
        takeCaptureMessages();
        return;
    }
    if (writerGaveUpRecording(c.recordingId)) c.recordingId = 0;
    if (c.recordingId) c.changedSinceGifFrame = unite(c.changedSinceGifFrame, changed);
    handleRequests();
    takeCaptureMessages();
    if (!c.recordingId || c.changedSinceGifFrame.empty()) return;
    const long long slot = gifSlotNow();
    if (slot <= c.lastGifSlot) return;  // one GIF frame in each 1/30 s at most
    // With every buffer at the writer, the change stays here for a later frame.
    if (!handRecordingFrame(c.recordingId, c.changedSinceGifFrame, centisecondsSince(c.recordingStart))) return;
    c.lastGifSlot = slot;
    c.changedSinceGifFrame = Rect{};
}

bool gifFrameDue() {
    return requests.recordingId && !requests.changedSinceGifFrame.empty() && !gifFrameWaitsForBuffer();
}

double nextSignChange() {
    if (!requests.recordingId) return 0;
    const double since = monotonicSeconds() - requests.recordingStart;
    return requests.recordingStart + (std::floor(since / blinkSeconds) + 1) * blinkSeconds;
}

void handOverLastCaptures() {
    if (!writerRunning()) return;
    handOffWriter();  // what is left is written at the program's own priority (stopWriter)
    handleRequests();
    if (requests.recordingId) stopRecordingNow();
}

void finishCaptures() {
    if (writerRunning()) {
        handOverLastCaptures();
        if (const int left = writerJobsLeft(); left > 0) {
            logLine(LogLevel::Info,
                    "SYSTEM: Finishing %d capture job%s still being written to %s; a second Control+C or SIGTERM "
                    "stops at once, and the next start in that folder recovers what was written",
                    left, left == 1 ? "" : "s",
                    requests.outputPath.empty() ? "the start-up folder" : requests.outputPath.c_str());
        }
        setCloseSignalEndsRun(true);  // a close signal now ends the process at once
        stopWriter();
        setCloseSignalEndsRun(false);
    }
    if (requests.outputDir >= 0) close(requests.outputDir);
    requests = CaptureRequests{};
}

bool recording() {
    const unsigned id = requests.recordingId;
    return id && !writerGaveUpRecording(id);
}

RecordingSign recordingSign() {
    const auto &c = requests;
    RecordingSign sign;
    sign.shown = c.recordingId != 0;
    const double since = monotonicSeconds() - c.recordingStart;
    sign.lit = sign.shown && static_cast<long long>(since / blinkSeconds) % 2 == 0;
    sign.seconds = sign.shown ? static_cast<long>(since) : 0;
    return sign;
}

}  // namespace gfx
