/*
 * capture.cpp - what a frame does for screenshots (F12) and animated GIF
 * recordings (Left Control + F12).
 *
 * What it does
 *   At the end of each frame, captureEndOfFrame() acts on the capture keys
 *   pressed since the last one, in turn: presses are counted, so two F12
 *   presses in one frame give two files. It copies what a file needs from the
 *   in-memory canvas (the whole canvas for a screenshot or the start of a
 *   recording, under a millisecond; the area changed since the last GIF frame
 *   otherwise) and hands the copy to the writer thread (writer.cpp). While
 *   recording it takes a GIF frame every second frame (30 per second) when
 *   the canvas changed, and blinks the recording sign.
 *
 *   handOverLastCaptures() hands over what was still asked for and ends a
 *   recording in progress, so a capture asked for in the frame that ends the
 *   run is still made; CloseWindow calls it before the window goes, so the
 *   window closes at once. finishCaptures() (after the window is gone, and on
 *   every path on which the window system ends the run) then waits until the
 *   writer has written all of it, saying so when it has anything left. A close
 *   signal while it waits ends the process at once (window.cpp): the files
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
#include "capture_internal.h"

#include <cmath>

namespace gfx {

namespace {

constexpr int framesPerGifFrame = 2;      // 30 GIF frames a second at 60 frames a second
constexpr int indicatorBlinkFrames = 30;  // the sign is on for half a second, then off for as long

long long centisecondsSince(double start) { return std::llround((monotonicSeconds() - start) * 100.0); }

Snapshot wholeCanvas() { return snapshotCanvas({0, 0, lib.canvas.width, lib.canvas.height}); }

// A capture refused because the copies waiting to be written take maxWaitingBytes already.
void sayRefused(const char *what) {
    logLine(LogLevel::Warning,
            "SYSTEM: %s: the captures still waiting to be written take %zu MiB already (the storage is slow); try "
            "again once they are written",
            what, maxWaitingBytes >> 20);
    showMessage(true, std::string(what) + ": earlier captures are still being written");
}

void startRecordingNow() {
    auto &c = lib.capture;
    const unsigned id = c.lastRecordingId + 1;
    if (!handToWriter(Job::startRecording(id, wholeCanvas()))) {
        sayRefused("Recording not started");
        return;
    }
    c.recordingId = c.lastRecordingId = id;
    c.recordingStart = monotonicSeconds();
    c.framesRecorded = 0;
    c.changedSinceGifFrame = Rect{};
}

void stopRecordingNow() {
    auto &c = lib.capture;
    handToWriter(Job::finishRecording(c.recordingId, snapshotCanvas(c.changedSinceGifFrame),
                                      centisecondsSince(c.recordingStart)));
    c.recordingId = 0;
}

// Screenshots and recording toggles asked for since the last frame, in turn.
void handleRequests() {
    auto &in = lib.input;
    if (in.screenshotRequests > 0) {
        const Snapshot image = wholeCanvas();
        for (; in.screenshotRequests > 0; --in.screenshotRequests)
            if (!handToWriter(Job::screenshot(image))) sayRefused("Screenshot not saved");
    }
    for (; in.recordToggles > 0; --in.recordToggles) {
        if (lib.capture.recordingId)
            stopRecordingNow();
        else
            startRecordingNow();
    }
}

}  // namespace

void startCaptures() { startWriter(lib.window.outputDir, lib.window.outputPath); }

void captureEndOfFrame(const Rect &changed) {
    auto &c = lib.capture;
    if (!writerRunning()) {
        if (lib.input.screenshotRequests || lib.input.recordToggles)
            logLine(LogLevel::Warning, "SYSTEM: Captures cannot be saved: the start-up directory is not usable");
        lib.input.screenshotRequests = lib.input.recordToggles = 0;
        return;
    }
    takeCaptureMessages();
    if (writerGaveUpRecording(c.recordingId)) c.recordingId = 0;
    if (c.recordingId) c.changedSinceGifFrame = unite(c.changedSinceGifFrame, changed);
    handleRequests();
    if (!c.recordingId || ++c.framesRecorded % framesPerGifFrame != 0 || c.changedSinceGifFrame.empty()) return;
    handRecordingFrame(c.recordingId, c.changedSinceGifFrame, centisecondsSince(c.recordingStart));
    c.changedSinceGifFrame = Rect{};
}

void handOverLastCaptures() {
    if (!writerRunning()) return;
    handleRequests();
    if (lib.capture.recordingId) stopRecordingNow();
}

void finishCaptures() {
    if (!writerRunning()) return;
    handOverLastCaptures();
    if (const int left = writerJobsLeft(); left > 0) {
        logLine(LogLevel::Info,
                "SYSTEM: Finishing %d capture job%s still being written to %s; a second Control+C or SIGTERM stops at "
                "once, and the next start in that folder recovers what was written",
                left, left == 1 ? "" : "s", lib.window.outputPath.c_str());
    }
    lib.signals.finishingCaptures = true;  // a close signal now ends the process at once
    stopWriter();
    lib.signals.finishingCaptures = false;
}

bool capturesBusy() {
    const unsigned id = lib.capture.recordingId;
    if (id && !writerGaveUpRecording(id)) return true;
    return writerJobsLeft() > 0;
}

long recordingSeconds() {
    return lib.capture.recordingId ? static_cast<long>(monotonicSeconds() - lib.capture.recordingStart) : 0;
}

void takeCaptureMessages() {
    for (WriterNote &note : takeWriterNotes(lib.overlay.font)) showMessage(note.warning, note.text);
}

bool indicatorVisible() {
    const auto &c = lib.capture;
    return c.recordingId && (c.framesRecorded / indicatorBlinkFrames) % 2 == 0;
}

}  // namespace gfx
