/*
 * drawing.h - what the drawing layer offers capture/ and library.cpp: the
 * canvas (kept on the GPU and in memory) and its present, copies of it for
 * captures, the overlay of messages and the recording sign, and the
 * desktop's font. It builds on platform/ only.
 *
 * Who may touch what
 *   `drawing` is the frame thread's alone. A Font is used by one thread at a
 *   time: the one that opened it until it hands it over, then the frame
 *   thread's overlay.
 */
#ifndef PIXMARL_GFX_DRAWING_H
#define PIXMARL_GFX_DRAWING_H

#include "platform/platform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace gfx {

// A rectangle in canvas pixels, top-left origin; empty when w or h is 0.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
};
Rect unite(const Rect &a, const Rect &b);
Rect intersection(const Rect &a, const Rect &b);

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

// ---- text.cpp: the desktop's sans-serif face ---------------------------------------
struct Font;
Font *openFont();  // nullptr when no face can be found or opened; may take a while
void closeFont(Font *font);

// ---- the frame thread's state ------------------------------------------------------
// A message over the canvas that answers a capture.
struct OverlayMessage {
    std::string text;
    bool warning = false;
    double expires = 0;  // monotonic seconds
};
// The recording sign, as the capture side says it is this frame.
struct RecordingSign {
    bool shown = false;
    bool lit = false;    // its square blinks
    long seconds = 0;    // recorded so far
};
struct OverlayLayout {
    Rect area;              // on the canvas; empty when nothing is shown
    std::string signature;  // what it shows: a present is due when this changes
};
constexpr int overlayMaxHeight = 200;  // rows at the canvas's bottom the overlay may take

struct CanvasState {
    int width = 0, height = 0;     // fixed at InitWindow; the window may be resized, the canvas never is
    unsigned fbo = 0, texture = 0; // the canvas on the GPU
    // The canvas in memory too, top row first: a colour slot per pixel,
    // or whole colours once it holds more than 256 different ones.
    std::vector<std::uint8_t> slots;
    std::vector<Color> slotColors;
    std::vector<std::uint32_t> wide;
    std::vector<Color> staging;    // pixels on their way to the GPU
    std::vector<Fill> queue;
    bool presentsPartially = false;  // the driver can show a part of the back buffer
};

struct OverlayState {
    std::vector<OverlayMessage> messages;  // oldest first
    RecordingSign sign;
    Font *font = nullptr;          // null: messages in the log only
    Rect shownArea;                // what the last present showed
    std::string shownSignature;
    unsigned fbo = 0, texture = 0; // canvas width x overlayMaxHeight
    std::vector<Color> staging;
};

struct Drawing {
    CanvasState canvas;
    OverlayState overlay;
};
extern Drawing drawing;  // the frame thread's alone

// ---- canvas.cpp ---------------------------------------------------------------------
bool createCanvas(int width, int height);
void destroyCanvas();  // and the overlay's GPU objects; the window's context must still be current
Rect flushQueue();     // draws what was queued; answers the area it changed
void present(const Rect &changed, const OverlayLayout &overlay);
Snapshot snapshotCanvas(const Rect &area);
Rect wholeCanvas();
Color canvasPixel(int x, int y);
// Uploads pixels into `area` of a texture `textureHeight` rows high; the
// pixels come bottom row first, as GL reads them.
void uploadPixels(unsigned texture, int textureHeight, const Rect &area, const Color *pixels);
// Copies `from`, an area of the framebuffer object `fbo` (`fboHeight` rows
// high), to `to`, an area of the window's back buffer.
void copyToBackBuffer(unsigned fbo, int fboHeight, const Rect &from, const Rect &to);

// ---- overlay.cpp --------------------------------------------------------------------
void showMessage(bool warning, const std::string &text);  // shown once a font is there
void useFont(Font *font);    // the overlay's from now on; null: messages stay in the log
void expireMessages();
double nextMessageExpiry();  // monotonic seconds; 0: none shown
OverlayLayout overlayLayout();
bool overlayChanged();       // since the last present
void drawOverlay(const OverlayLayout &layout);

}  // namespace gfx

#endif
