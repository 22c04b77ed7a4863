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
// Its buffers are recycled: they keep their size from one copy to the next
// and may hold more than `area` needs.
struct Snapshot {
    Rect area;                         // where on the canvas it was taken
    bool whole = false;                // whole colours per pixel (`wide`), or slots naming `colors`
    std::vector<std::uint8_t> slots;   // one per pixel, row by row, naming one of colors ...
    std::vector<Color> colors;
    std::vector<std::uint32_t> wide;   // ... or whole colours, when the canvas keeps those
    void readRow(int row, std::uint8_t *rgba) const;  // row 0 is the top one; RGBA
    std::size_t pixels() const { return area.empty() ? 0 : static_cast<std::size_t>(area.w) * area.h; }
    std::size_t capacity() const { return slots.capacity() + (colors.capacity() + wide.capacity()) * 4; }
};

// ---- text.cpp: the desktop's sans-serif face ---------------------------------------
struct Font;
// The file and face index of the best face that draws the plain letters; may take
// a while, or never end (fontconfig opens every file in the font folders).
bool findFontFile(std::string &file, int &index);
// That face from the file's bytes, mapped with mmap (the font's from now on,
// whatever the answer); nullptr when it does not open or draws nothing.
Font *openFontData(const void *data, std::size_t size, int index);
void closeFont(Font *font);

// ---- font_search.cpp: that face, looked for in a process of its own ----------------
void prepareFontSearch();  // InitWindow, before anything else: while the process is small
void startFontSearch();    // after the first frame; messages wait for its answer
void takeFoundFont();      // frame thread: the overlay gets the font once it is found
void stopFontSearch();     // on every way out: ends the search at once, closes the font

// ---- the frame thread's state ------------------------------------------------------
// A message over the canvas that answers a capture.
struct OverlayMessage {
    std::string text;
    bool warning = false;
    double seconds = 0;  // how long it shows ...
    double expires = 0;  // ... from when it is first laid out to be drawn (monotonic seconds); 0 before
};
// The recording sign, as the capture side says it is this frame.
struct RecordingSign {
    bool shown = false;
    bool lit = false;    // its square blinks
    long seconds = 0;    // recorded so far
};
// One panel of the overlay, as laid out for this frame.
struct OverlayLine {
    std::string text;
    bool warning = false;
    bool sign = false;    // the recording sign: text after a square
    bool lit = false;     // the sign's square is shown (it blinks)
    Rect box;             // on the canvas
};
struct OverlayLayout {
    std::vector<OverlayLine> lines;  // bottom-most last; drawn exactly as laid out
    std::size_t shown = 0;           // lines[0, shown) are shown; those after keep their room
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
    OverlayLayout layout;          // this frame's, kept so that laying out allocates nothing
    Font *font = nullptr;          // null: messages in the log only ...
    bool fontPending = false;      // ... unless the font is still being looked for: then they wait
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
bool sizeCanvas(int width, int height);  // InitWindow: drawing clips to it from now on
bool buildCanvas(Color color);           // its GPU objects and memory, cleared to `color`
bool canvasBuilt();
void destroyCanvas();  // and the overlay's GPU objects; the window's context must still be current
Rect flushQueue();     // draws what was queued; answers the area it changed
// Rows counted from the top, as here, to rows counted from the bottom, as GL
// counts them on each surface: the one conversion, made where a rectangle is handed to GL.
int rowFromBottom(const Rect &r, int surfaceHeight);

// ---- present.cpp --------------------------------------------------------------------
void choosePresentPath();  // InitWindow: partial presents where the driver has them
// The first frame, before the canvas is built: shows it, building the canvas
// after when it was only a clear, before otherwise. Sets `presented` when it
// was shown; answers false when the canvas could not be built.
bool presentFirstFrame(bool &presented);
void present(const Rect &changed, const OverlayLayout &overlay);
// Copies `area` of the canvas into `into`, reusing its buffers: no
// allocation once they are large enough.
void copyCanvas(const Rect &area, Snapshot &into);
Rect wholeCanvas();
Color canvasPixel(int x, int y);
// Uploads pixels into `area` of a texture `textureHeight` rows high; the
// pixels come bottom row first, as GL reads them.
void uploadPixels(unsigned texture, int textureHeight, const Rect &area, const Color *pixels);
// Copies `from`, an area of the framebuffer object `fbo` (`fboHeight` rows
// high), to `to`, an area of the window's back buffer.
void copyToBackBuffer(unsigned fbo, int fboHeight, const Rect &from, const Rect &to);

// ---- overlay.cpp --------------------------------------------------------------------
void showMessage(bool warning, std::string text);  // shown once a font is there
void useFont(Font *font);    // the overlay's from now on; null: messages stay in the log
void expireMessages();
double nextMessageExpiry();  // monotonic seconds; 0: none shown yet
const OverlayLayout &overlayLayout();  // lays out what is shown now
void drawOverlay(const OverlayLayout &layout);

}  // namespace gfx

#endif
