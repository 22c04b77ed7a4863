// Internal interface of the graphics library: the one state struct and the
// functions by which its files call each other. Not for the program.
#ifndef PIXMARL_GFX_INTERNAL_H
#define PIXMARL_GFX_INTERNAL_H

#include "raylib.h"

#include <X11/Xlib.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <iterator>
#include <string>
#include <vector>

struct GLFWwindow;

namespace gfx {

enum class LogLevel { Trace, Debug, Info, Warning, Error, Fatal };

// A rectangle in canvas pixels, top-left origin; empty when w or h is 0.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
};
Rect unite(const Rect &a, const Rect &b);
Rect intersection(const Rect &a, const Rect &b);

// A message over the canvas that answers a capture (overlay.cpp).
struct OverlayMessage {
    std::string text;
    bool warning = false;
    double expires = 0;  // monotonic seconds
};
struct OverlayLayout {
    Rect area;              // on the canvas; empty when nothing is shown
    std::string signature;  // what it shows: a present is due when this changes
};
constexpr int overlayMaxHeight = 200;  // rows at the canvas's bottom the overlay may take
struct Font;

// One filled rectangle, already clipped to the canvas and not empty.
struct Fill {
    Rect rect;
    Color color;
};

// A copy of part of the canvas, for a writer that works while frames go on.
struct Snapshot {
    Rect area;                         // where on the canvas it was taken
    std::vector<std::uint8_t> slots;   // one per pixel, row by row, naming one of colors ...
    std::vector<Color> colors;
    std::vector<std::uint32_t> wide;   // ... or whole colours, when the canvas keeps those
    void readRow(int row, std::uint8_t *rgba) const;  // row 0 is the top one; RGBA
    std::size_t bytes() const { return slots.size() + (colors.size() + wide.size()) * 4; }
};

struct Writer;  // writer.cpp

constexpr int mouseButtonCount = 8;  // as GLFW counts them
// The signals that end the run like the close control, and those ignored while the window is open.
inline constexpr int closeSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
inline constexpr int ignoredSignals[] = {SIGPIPE, SIGXFSZ};

struct Library {
    struct {
        GLFWwindow *handle = nullptr;
        bool ready = false;
        bool closeRequested = false;
        bool minimised = false;
        bool needsFullPresent = true;  // exposure, restore, first frame
        bool resized = false;          // since the last present
        int framebufferWidth = 0, framebufferHeight = 0;  // the window now, which may differ from the canvas
        int outputDir = -1;            // directory current at InitWindow
        std::string outputPath;        // its path, for messages
        std::string lastError;         // the window system's last complaint
    } window;

    struct {
        // Read and written by signal handlers, which may run on any thread: lock-free atomics.
        std::atomic<bool> closeRequested{false};       // SIGINT, SIGTERM, SIGHUP or SIGQUIT arrived
        std::atomic<bool> finishingCaptures{false};    // the window is gone; captures are being written
        struct sigaction previousClose[std::size(closeSignals)] = {};  // what the process had before
        struct sigaction previousIgnored[std::size(ignoredSignals)] = {};  // InitWindow
        sigset_t previousMask = {};                     // the main thread's signal mask before InitWindow
        int wakeFds[2] = {-1, -1};                      // a signal writes a byte: ends an idle wait
        XIOErrorHandler previousIoErrorHandler = nullptr;
        XErrorHandler previousErrorHandler = nullptr;
    } signals;

    struct {
        double mouseX = 0, mouseY = 0;
        bool buttonDown[mouseButtonCount] = {};
        bool buttonPressedSincePoll[mouseButtonCount] = {};
        int screenshotRequests = 0;    // F12 presses since the last frame's captures
        int recordToggles = 0;         // Control + F12 presses since then
    } input;

    struct {
        std::int64_t budgetNs = 0;     // 0: no pacing
        timespec deadline = {};        // end of the current frame's budget
        bool anchored = false;
    } time;

    struct {
        int width = 0, height = 0;     // fixed at InitWindow; the window may be resized, the canvas never is
        unsigned fbo = 0, texture = 0;               // the canvas on the GPU
        // The canvas in memory too, top row first: a colour slot per pixel,
        // or whole colours once it holds more than 256 different ones.
        std::vector<std::uint8_t> slots;
        std::vector<Color> slotColors;
        std::vector<std::uint32_t> wide;
        std::vector<Color> staging;    // pixels on their way to the GPU
        std::vector<Fill> queue;
        bool presentsPartially = false;  // the driver can show a part of the back buffer
    } canvas;

    struct {
        Writer *writer = nullptr;      // the file-writing thread, from InitWindow to CloseWindow
        unsigned recordingId = 0;      // the recording in progress, counted from 1 in this run; 0: none
        unsigned lastRecordingId = 0;  // (its file's number is only known once it is written)
        double recordingStart = 0;     // monotonic seconds
        std::uint64_t framesRecorded = 0;  // frames since the recording started
        Rect changedSinceGifFrame;     // where the canvas changed since the last GIF frame
    } capture;

    struct {
        std::vector<OverlayMessage> messages;  // oldest first
        Font *font = nullptr;          // the writer's, once it has found one; null: messages in the log only
        Rect shownArea;                // what the last present showed
        std::string shownSignature;
        unsigned fbo = 0, texture = 0; // canvas width x overlayMaxHeight
        std::vector<Color> staging;
    } overlay;

    // Standard output, shared by the frame loop and the writer thread under
    // `mutex`; it outlives the window, and CloseWindow leaves it be (log.cpp).
    struct {
        std::mutex mutex;
        int fd = 1;                 // our own non-blocking description while the window is open
        bool socket = false;        // written with MSG_DONTWAIT instead
        std::string pending;        // lines the output has not taken yet
        unsigned long dropped = 0;  // lines that did not fit while it took none
    } log;
};

extern Library lib;

// log.cpp
void logLine(LogLevel level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void openLog();   // InitWindow: from now on a log line never waits for its reader
void closeLog();  // CloseWindow: gives what waits a moment to go out
void writeLogFromSignalHandler(const char *text);

// signals.cpp
void installSignalHandlers();  // InitWindow
void restoreSignalHandlers();  // CloseWindow
// GLFW puts Xlib's default error handler back after its own guarded calls:
// ours is set again before every stretch of X traffic.
void watchXErrors();
void wakeFrameLoop();  // from any thread, or a signal handler

// window.cpp
void pollEvents();
// Until the window system has something, a close signal, wakeFrameLoop(), or
// `deadline` (monotonic seconds; 0: none).
void waitForEvent(double deadline = 0);
double monotonicSeconds();

// frame.cpp
void waitForFrameEnd();

// canvas.cpp
bool createCanvas(int width, int height);
void destroyCanvas();
Rect flushQueue();  // answers the area it changed
void present(const Rect &changed, const OverlayLayout &overlay);
bool overlayChanged();               // since the last present
Snapshot snapshotCanvas(const Rect &area);
Color canvasPixel(int x, int y);
// Uploads pixels into `area` of a texture `textureHeight` rows high; the
// pixels come bottom row first, as GL reads them.
void uploadPixels(unsigned texture, int textureHeight, const Rect &area, const Color *pixels);
// Copies `from`, an area of the framebuffer object `fbo` (`fboHeight` rows
// high), to `to`, an area of the window's back buffer.
void copyToBackBuffer(unsigned fbo, int fboHeight, const Rect &from, const Rect &to);

// overlay.cpp
void showMessage(bool warning, const std::string &text);  // shown once a font is there; always logged elsewhere
void expireMessages();
double nextMessageExpiry();  // monotonic seconds; 0: none shown
OverlayLayout overlayLayout();
void drawOverlay(const OverlayLayout &layout);

// capture.cpp (with writer.cpp, png.cpp, gif.cpp, files.cpp and recovery.cpp behind it)
void startCaptures();                          // the writer thread; looks for unfinished files
void captureEndOfFrame(const Rect &changed);  // act on F12 / Ctrl+F12, take GIF frames
// Hands over what was asked for and ends a recording in progress; never waits.
void handOverLastCaptures();
// Then waits until every file is written. Needs no window or GL: safe after
// the X connection is lost.
void finishCaptures();
bool capturesBusy();                           // a recording runs or files wait to be written
bool indicatorVisible();
long recordingSeconds();  // of the recording in progress
void takeCaptureMessages();  // what the writer has to tell, into the overlay

}  // namespace gfx

#endif
