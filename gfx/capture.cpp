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
 *   finishCaptures() (from CloseWindow, and from every path on which the
 *   window system ends the run) hands over what was still asked for, ends a
 *   recording in progress and waits until the writer has written all of it,
 *   so a capture asked for in the frame that ends the run is still made.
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

void startRecordingNow() {
    auto &c = lib.capture;
    c.recordingId = ++c.lastRecordingId;
    c.recordingStart = monotonicSeconds();
    c.framesRecorded = 0;
    c.changedSinceGifFrame = Rect{};
    handToWriter(Job::startRecording(c.recordingId, wholeCanvas()));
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
        for (; in.screenshotRequests > 0; --in.screenshotRequests) handToWriter(Job::screenshot(image));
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
    if (writerGaveUpRecording(c.recordingId)) c.recordingId = 0;
    if (c.recordingId) c.changedSinceGifFrame = unite(c.changedSinceGifFrame, changed);
    handleRequests();
    if (!c.recordingId || ++c.framesRecorded % framesPerGifFrame != 0 || c.changedSinceGifFrame.empty()) return;
    handToWriter(Job::recordFrame(c.recordingId, snapshotCanvas(c.changedSinceGifFrame),
                                  centisecondsSince(c.recordingStart)));
    c.changedSinceGifFrame = Rect{};
}

void finishCaptures() {
    if (!writerRunning()) return;
    handleRequests();
    if (lib.capture.recordingId) stopRecordingNow();
    stopWriter();
}

bool capturesBusy() {
    const unsigned id = lib.capture.recordingId;
    if (id && !writerGaveUpRecording(id)) return true;
    return writerHasWork();
}

bool indicatorVisible() {
    const auto &c = lib.capture;
    return c.recordingId && (c.framesRecorded / indicatorBlinkFrames) % 2 == 0;
}

}  // namespace gfx
