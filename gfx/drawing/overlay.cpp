/*
 * overlay.cpp - what is shown over the canvas but never drawn into it: the
 * recording sign and the messages that answer a capture.
 *
 * What it does
 *   Bottom-left over the part of the canvas the window shows (a tiling
 *   window manager may make it smaller than the canvas), newest at the
 *   bottom: while recording, the sign (a blinking red square and "REC 0:07",
 *   the time recorded so far, as the capture side sets it in
 *   drawing.overlay.sign each frame);
 *   above it up to maxShown messages, each in a small dark panel of its own:
 *   "Saved screenshot003.png" for infoSeconds, warnings (a capture not saved,
 *   a recording stopped, a file kept under its temporary name) for
 *   warningSeconds and in amber. A message's time starts when it is first
 *   laid out to be drawn, not when it comes: one that waits for the font
 *   still shows its full time. Where more come, routine notes give way
 *   first, so a warning stays its full time. A line wider than the visible
 *   canvas is cut, and ends with "...". Text is in the desktop's sans-serif face
 *   (text.cpp). Without a font the messages stay in the log and the sign is
 *   the old one drawn in cells: a square and "REC".
 *
 *   overlayLayout() says, cheaply and without allocating, what the overlay
 *   shows this frame: its lines, their area and a signature of its content.
 *   The present path compares that with what it last showed and calls
 *   drawOverlay() only when it changed or the canvas changed under it: that
 *   draws exactly the lines laid out, inside their area, over the canvas's own
 *   pixels (from the copy in memory) and copies it to the back buffer.
 *
 * What it guarantees
 *   The canvas, screenshots and GIF frames never hold an overlay pixel: the
 *   overlay lives only in the presented frame, and where it was the canvas
 *   shows again once it goes.
 *
 * What it does not do
 *   Take input, or show anything but the sign and capture messages.
 */
#include "text.h"

#include <algorithm>
#include <cstring>

namespace gfx {

namespace {

constexpr double infoSeconds = 2, warningSeconds = 5;
constexpr std::size_t maxShown = 4;
constexpr int margin = 12, gap = 4, padX = 8, padY = 4, dotSize = 10;
constexpr char ellipsis[] = "...";  // the face is sure to draw ASCII only
constexpr Color panelColor = {28, 28, 30, 255};
constexpr int panelAlpha = 215;  // of 255: the drawing shows faintly through
constexpr Color textColor = {245, 245, 245, 255};
constexpr Color warningColor = {255, 193, 37, 255};  // amber
constexpr Color signColor = RED;

// The sign without a font: a square, then "REC", 3 x 5 cells per letter, '#' lit.
constexpr int cell = 3;
const char *const cellSign[5] = {
    "#####  ##. ### .##",
    "#####  #.# #.. #..",
    "#####  ##. ##. #..",
    "#####  #.# #.. #..",
    "#####  #.# ### .##",
};
constexpr int cellSignWidth = 18 * cell, cellSignHeight = 5 * cell;

// Cuts `text` to fit `width` pixels, ending it with an ellipsis where it was
// cut; empty when not even that fits. Allocates nothing once `text` has room.
void fitText(Font &font, std::string &text, int width) {
    if (textWidth(font, text) <= width) return;
    const int room = width - textWidth(font, ellipsis);
    std::size_t keep = room > 0 ? fittingBytes(font, text, room) : 0;
    while (keep > 0 && text[keep - 1] == ' ') --keep;
    text.resize(keep);
    if (room > 0) text.append(ellipsis);
}

// Lays out what the overlay shows now into `layout`, boxes placed bottom-up
// in the part of the canvas the window shows, reusing its room: nothing is
// allocated once it has held as much. A message laid out for the first time
// starts its time.
void layOut(OverlayLayout &layout) {
    OverlayState &o = drawing.overlay;
    const int visibleWidth = std::min(drawing.canvas.width, platform.window.framebufferWidth);
    const int visibleHeight = std::min(drawing.canvas.height, platform.window.framebufferHeight);
    auto &lines = layout.lines;
    std::size_t count = 0;
    const auto next = [&]() -> OverlayLine & {
        if (count == lines.size()) lines.emplace_back();
        OverlayLine &line = lines[count++];
        line.warning = line.sign = line.lit = false;
        return line;
    };
    if (o.font)
        for (const OverlayMessage &m : o.messages) {
            OverlayLine &line = next();
            line.text.assign(m.text);
            line.warning = m.warning;
        }
    if (o.sign.shown) {
        OverlayLine &sign = next();
        sign.sign = true;
        sign.lit = o.sign.lit;
        char text[32];
        std::snprintf(text, sizeof text, "REC %ld:%02ld", o.sign.seconds / 60, o.sign.seconds % 60);
        sign.text.assign(text);
    }
    int bottom = visibleHeight - margin;
    for (std::size_t i = count; i-- > 0;) {
        OverlayLine &line = lines[i];
        if (!o.font) {
            line.box = {margin, bottom - cellSignHeight, cellSignWidth, cellSignHeight};
        } else {
            const int textHeight = lineHeight(*o.font);
            const int around = 2 * padX + (line.sign ? dotSize + padX : 0);
            fitText(*o.font, line.text, visibleWidth - 2 * margin - around);
            const int width = line.text.empty() ? 0 : textWidth(*o.font, line.text) + around;
            line.box = {margin, bottom - textHeight - 2 * padY, width, textHeight + 2 * padY};
        }
        // Cut to what shows; a line with no room left is left out.
        line.box.w = std::min(line.box.w, visibleWidth - margin);
        if (line.box.y < std::max(0, visibleHeight - overlayMaxHeight) || line.box.w <= 0) line.box = {};
        bottom = line.box.y - gap;
    }
    if (o.font) {  // the message lines come first, in the messages' order
        const double now = monotonicSeconds();
        for (std::size_t i = 0; i < o.messages.size(); ++i)
            if (o.messages[i].expires == 0 && !lines[i].box.empty()) o.messages[i].expires = now + o.messages[i].seconds;
    }
    // Lines left out go to the end, past `count`, where they keep their room.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (!lines[i].box.empty()) std::swap(lines[kept++], lines[i]);
    layout.area = Rect{};
    layout.signature.clear();
    for (std::size_t i = 0; i < kept; ++i) {
        const OverlayLine &line = lines[i];
        layout.area = unite(layout.area, line.box);
        layout.signature.append(line.text);
        if (line.warning) layout.signature.push_back('!');
        if (line.sign) layout.signature.push_back(line.lit ? '*' : 'o');
        layout.signature.push_back('\n');
    }
    layout.shown = kept;
}

Color over(Color under, Color color, int alpha) {
    const auto mix = [alpha](int u, int o) { return static_cast<unsigned char>((o * alpha + u * (255 - alpha) + 127) / 255); };
    return {mix(under.r, color.r), mix(under.g, color.g), mix(under.b, color.b), 255};
}

void fill(std::vector<Color> &pixels, int width, const Rect &r, Color color, int alpha) {
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) {
            Color &p = pixels[static_cast<std::size_t>(y) * width + x];
            p = over(p, color, alpha);
        }
}

// Draws one line into `pixels`, the overlay's area (top row first, `area` on
// the canvas); its box lies inside the area, and text is clipped to the box.
void drawLine(const OverlayLine &line, const Rect &area, std::vector<Color> &pixels) {
    const Rect box = {line.box.x - area.x, line.box.y - area.y, line.box.w, line.box.h};
    if (!drawing.overlay.font) {  // the sign in cells
        for (int y = 0; y < box.h; ++y)
            for (int x = 0; x < box.w; ++x)
                if (line.lit && cellSign[y / cell][x / cell] == '#')
                    pixels[static_cast<std::size_t>(box.y + y) * area.w + box.x + x] = signColor;
        return;
    }
    fill(pixels, area.w, box, panelColor, panelAlpha);
    int x = box.x + padX;
    if (line.sign) {
        const Rect dot = {x, box.y + (box.h - dotSize) / 2, dotSize, dotSize};
        if (line.lit) fill(pixels, area.w, dot, signColor, 255);
        x += dotSize + padX;
    }
    // A box is only ever cut at the edge of what shows, which is the area's: drawText clips there.
    drawText(*drawing.overlay.font, line.text, x, box.y + padY, line.warning ? warningColor : textColor, pixels.data(),
             area.w, area.h);
}

}  // namespace

void showMessage(bool warning, std::string text) {
    if (!drawing.overlay.font && !drawing.overlay.fontPending) return;  // the log has said it
    auto &m = drawing.overlay.messages;
    m.reserve(maxShown + 1);  // once: from then on a message costs the frame no allocation
    m.push_back({std::move(text), warning, warning ? warningSeconds : infoSeconds, 0});
    if (m.size() <= maxShown) return;
    // Room is short: a routine note gives way first, a warning only to a newer warning.
    auto oldest = std::find_if(m.begin(), m.end(), [](const OverlayMessage &x) { return !x.warning; });
    m.erase(oldest != m.end() ? oldest : m.begin());
}

void useFont(Font *font) {
    drawing.overlay.font = font;
    drawing.overlay.fontPending = false;
    if (!font) drawing.overlay.messages.clear();  // the log has said them
}

void expireMessages() {
    const double now = monotonicSeconds();
    auto &m = drawing.overlay.messages;
    m.erase(std::remove_if(m.begin(), m.end(), [now](const OverlayMessage &x) { return x.expires != 0 && x.expires <= now; }),
            m.end());
}

double nextMessageExpiry() {
    double next = 0;
    for (const OverlayMessage &m : drawing.overlay.messages)
        if (m.expires != 0 && (next == 0 || m.expires < next)) next = m.expires;
    return next;
}

const OverlayLayout &overlayLayout() {
    layOut(drawing.overlay.layout);
    return drawing.overlay.layout;
}

void drawOverlay(const OverlayLayout &layout) {
    const Rect area = layout.area;
    if (area.empty()) return;
    std::vector<Color> &pixels = drawing.overlay.staging;
    pixels.resize(static_cast<std::size_t>(area.w) * area.h);
    for (int y = 0; y < area.h; ++y)
        for (int x = 0; x < area.w; ++x) pixels[static_cast<std::size_t>(y) * area.w + x] = canvasPixel(area.x + x, area.y + y);
    for (std::size_t i = 0; i < layout.shown; ++i) drawLine(layout.lines[i], area, pixels);
    // GL reads rows bottom first.
    std::vector<Color> &flipped = drawing.canvas.staging;
    flipped.resize(pixels.size());
    for (int y = 0; y < area.h; ++y)
        std::memcpy(&flipped[static_cast<std::size_t>(area.h - 1 - y) * area.w], &pixels[static_cast<std::size_t>(y) * area.w],
                    static_cast<std::size_t>(area.w) * sizeof(Color));
    const Rect inTexture = {0, 0, area.w, area.h};
    uploadPixels(drawing.overlay.texture, overlayMaxHeight, inTexture, flipped.data());
    copyToBackBuffer(drawing.overlay.fbo, overlayMaxHeight, inTexture, area);
}

}  // namespace gfx
