// Internal interface of the graphics library: the one state struct and the
// functions by which its files call each other. Not for the program.
#ifndef PIXMARL_GFX_INTERNAL_H
#define PIXMARL_GFX_INTERNAL_H

#include "raylib.h"

#include <csignal>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct GLFWwindow;
struct _XDisplay;

namespace gfx {

enum class LogLevel { Trace, Debug, Info, Warning, Error, Fatal };

// A rectangle in canvas pixels, top-left origin; empty when w or h is 0.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
};
Rect unite(const Rect &a, const Rect &b);

// One filled rectangle, already clipped to the canvas and not empty.
struct Fill {
    Rect rect;
    Color color;
};

struct GifStream;  // capture.cpp

struct Library {
    struct {
        GLFWwindow *handle = nullptr;
        bool ready = false;
        bool closeRequested = false;
        bool minimised = false;
        bool needsFullPresent = true;  // exposure, restore, first frame
        int width = 0, height = 0;
        int outputDir = -1;            // directory current at InitWindow
        std::string lastError;         // the window system's last complaint
    } window;

    struct {
        volatile std::sig_atomic_t closeRequested = 0;  // SIGINT or SIGTERM arrived
        struct sigaction previousInt = {}, previousTerm = {}, previousXfsz = {};
        int (*previousIoErrorHandler)(_XDisplay *) = nullptr;
    } signals;

    struct {
        double mouseX = 0, mouseY = 0;
        bool buttonDown[8] = {};
        bool buttonPressedSincePoll[8] = {};
        bool screenshotRequested = false;
        bool recordToggleRequested = false;
    } input;

    struct {
        std::int64_t budgetNs = 0;     // 0: no pacing
        timespec deadline = {};        // end of the current frame's budget
        bool anchored = false;
    } time;

    struct {
        unsigned fbo = 0, texture = 0;               // the canvas on the GPU
        unsigned overlayFbo = 0, overlayTexture = 0;  // the indicator's area, indicator drawn in
        // The canvas in memory too, top row first: a colour slot per pixel,
        // or whole colours once it holds more than 256 different ones.
        std::vector<std::uint8_t> slots;
        std::vector<Color> slotColors;
        std::vector<std::uint32_t> wide;
        std::vector<Color> staging;    // pixels on their way to the GPU
        std::vector<Fill> queue;
        bool presentsPartially = false;  // the driver can show a part of the back buffer
        bool indicatorShown = false;   // state of the last present
    } canvas;

    struct {
        GifStream *gif = nullptr;      // non-null while recording
        unsigned temporarySerial = 0;  // makes temporary file names unique
    } capture;
};

extern Library lib;

// log.cpp
void logLine(LogLevel level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// window.cpp
void pollEvents();
double monotonicSeconds();

// frame.cpp
void waitForFrameEnd();

// canvas.cpp
bool createCanvas(int width, int height);
void destroyCanvas();
Rect flushQueue();  // answers the area it changed
void present(const Rect &changed, bool showIndicator);
void readCanvas(const Rect &area, std::uint8_t *rgba);  // from memory; top row first, RGBA

// capture.cpp
void captureEndOfFrame(const Rect &changed);  // act on F12 / Ctrl+F12, take GIF frames
// Keeps a recording in progress. Needs no GL context: safe after the X connection is lost.
void finishRecording();
bool indicatorVisible();

}  // namespace gfx

#endif
