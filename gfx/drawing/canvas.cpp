/*
 * canvas.cpp - the persistent canvas and the presented frame.
 *
 * The picture lives in an offscreen framebuffer object, never in the
 * window's back buffer, so it survives buffer swaps on every driver. A
 * present copies the canvas to the back buffer, adds the overlay (the
 * recording sign and capture messages, overlay.cpp) there, and shows the
 * result.
 *
 * The canvas is kept in memory as well, one byte per pixel naming one of up
 * to 256 colours (whole colours per pixel beyond that). The copy tells
 * whether a fill changed anything, so an unchanged frame is not presented
 * again, and captures read it without reading back from the GPU.
 *
 * Only what changed is presented where the driver can show part of the back
 * buffer (GLX_MESA_copy_sub_buffer): the back buffer is then never swapped,
 * keeps the last picture, and a stamp costs a few hundred pixels instead of
 * a whole frame. Elsewhere, and whenever the window system asks for a redraw,
 * the whole frame is copied and swapped.
 *
 * The canvas keeps the size the window was opened with, whatever size a
 * window manager gives the window later: it stays anchored at the window's
 * top-left corner, window pixel (x, y) is canvas pixel (x, y), and any part
 * of the window beyond the canvas shows the background colour. The overlay
 * is left out where it does not fit inside the canvas.
 *
 * Fills are clipped to the canvas when queued and uploaded into the canvas
 * texture, covering exactly the pixels x..x+w-1, y..y+h-1. Colours replace
 * what is there; there is no blending. Uploads and 1:1 copies are used
 * instead of scissored clears or readbacks because, with Mesa's software
 * renderer, those compile shaders and cost megabytes of memory (the first
 * framebuffer copy of a run still compiles one).
 */
#include "drawing.h"

#include <epoxy/gl.h>
#include <epoxy/glx.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>

#include <algorithm>
#include <cstring>

namespace gfx {

Drawing drawing;

namespace {

constexpr int bandRows = 32;  // rows uploaded at a time

// Everything here counts rows from the top, as the program does; GL counts
// them from the bottom of each surface (the canvas texture, the sign's
// texture, the window's back buffer). This is the one conversion, made where
// a rectangle is handed to GL.
int rowFromBottom(const Rect &r, int surfaceHeight) { return surfaceHeight - (r.y + r.h); }

bool sameColor(Color a, Color b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

std::uint32_t packColor(Color c) {
    std::uint32_t value;
    std::memcpy(&value, &c, sizeof value);
    return value;
}

// Pixel i of a canvas kept as slots naming colours, or as whole colours.
Color colorAt(const std::vector<std::uint8_t> &slots, const std::vector<Color> &colors,
              const std::vector<std::uint32_t> &wide, std::size_t i) {
    if (wide.empty()) return colors[slots[i]];
    Color color;
    std::memcpy(&color, &wide[i], sizeof color);
    return color;
}

Color pixelAt(std::size_t i) { return colorAt(drawing.canvas.slots, drawing.canvas.slotColors, drawing.canvas.wide, i); }

// The slot holding color, taking a free one if needed; -1 when all 256 are in use.
int slotFor(Color color) {
    auto &colors = drawing.canvas.slotColors;
    for (std::size_t i = 0; i < colors.size(); ++i)
        if (sameColor(colors[i], color)) return static_cast<int>(i);
    if (colors.size() == 256) return -1;
    colors.push_back(color);
    return static_cast<int>(colors.size() - 1);
}

// Frees the slots of colours painted over everywhere.
void dropUnusedSlots() {
    auto &c = drawing.canvas;
    bool used[256] = {};
    for (std::uint8_t s : c.slots) used[s] = true;
    std::uint8_t renumber[256] = {};
    std::vector<Color> kept;
    for (int s = 0; s < 256 && s < static_cast<int>(c.slotColors.size()); ++s)
        if (used[s]) renumber[s] = static_cast<std::uint8_t>(kept.size()), kept.push_back(c.slotColors[s]);
    for (std::uint8_t &s : c.slots) s = renumber[s];
    c.slotColors = std::move(kept);
}

// More than 256 colours on the canvas: keep whole colours from now on.
void widen() {
    auto &c = drawing.canvas;
    c.wide.resize(c.slots.size());
    for (std::size_t i = 0; i < c.slots.size(); ++i) c.wide[i] = packColor(c.slotColors[c.slots[i]]);
    std::vector<std::uint8_t>().swap(c.slots);
    c.slotColors.clear();
}

// Writes the fill into the memory copy; answers whether any pixel changed.
bool fillMemory(const Fill &f) {
    auto &c = drawing.canvas;
    int slot = -1;
    if (c.wide.empty()) {
        slot = slotFor(f.color);
        if (slot < 0) dropUnusedSlots(), slot = slotFor(f.color);
        if (slot < 0) widen();
    }
    bool changed = false;
    for (int y = f.rect.y; y < f.rect.y + f.rect.h; ++y) {
        const std::size_t start = static_cast<std::size_t>(y) * drawing.canvas.width + f.rect.x;
        if (slot >= 0) {
            std::uint8_t *row = c.slots.data() + start;
            changed = changed || std::any_of(row, row + f.rect.w, [slot](std::uint8_t s) { return s != slot; });
            std::memset(row, slot, static_cast<std::size_t>(f.rect.w));
        } else {
            std::uint32_t *row = c.wide.data() + start;
            const std::uint32_t value = packColor(f.color);
            changed = changed || std::any_of(row, row + f.rect.w, [value](std::uint32_t v) { return v != value; });
            std::fill(row, row + f.rect.w, value);
        }
    }
    return changed;
}

}  // namespace

void uploadPixels(unsigned texture, int textureHeight, const Rect &area, const Color *pixels) {
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, area.x, rowFromBottom(area, textureHeight), area.w, area.h, GL_RGBA,
                    GL_UNSIGNED_BYTE, pixels);
}

namespace {

// A fill is one colour, so one band of staging pixels serves for every band
// of rows: it is filled once and uploaded bandRows rows at a time.
void uploadFill(const Fill &f) {
    auto &staging = drawing.canvas.staging;
    staging.assign(static_cast<std::size_t>(f.rect.w) * std::min(f.rect.h, bandRows), f.color);
    for (int done = 0; done < f.rect.h; done += bandRows) {
        const Rect band = {f.rect.x, f.rect.y + done, f.rect.w, std::min(bandRows, f.rect.h - done)};
        uploadPixels(drawing.canvas.texture, drawing.canvas.height, band, staging.data());
    }
}

}  // namespace

void copyToBackBuffer(unsigned fbo, int fboHeight, const Rect &from, const Rect &to) {
    const int fromY = rowFromBottom(from, fboHeight), toY = rowFromBottom(to, platform.window.framebufferHeight);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glBlitFramebuffer(from.x, fromY, from.x + from.w, fromY + from.h, to.x, toY, to.x + to.w, toY + to.h,
                      GL_COLOR_BUFFER_BIT, GL_NEAREST);
}

namespace {

bool makeTextureFramebuffer(int w, int h, unsigned &texture, unsigned &fbo) {
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    return glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

bool driverPresentsPartially() {
    Display *display = glfwGetX11Display();
    return display && epoxy_has_glx_extension(display, DefaultScreen(display), "GLX_MESA_copy_sub_buffer");
}

}  // namespace

Rect intersection(const Rect &a, const Rect &b) {
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect unite(const Rect &a, const Rect &b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
    return {x0, y0, x1 - x0, y1 - y0};
}

bool createCanvas(int width, int height) {
    if (width <= 0 || height <= 0) return false;
    drawing.canvas.width = width;
    drawing.canvas.height = height;
    if (!makeTextureFramebuffer(width, height, drawing.canvas.texture, drawing.canvas.fbo) ||
        !makeTextureFramebuffer(width, overlayMaxHeight, drawing.overlay.texture, drawing.overlay.fbo)) {
        destroyCanvas();
        return false;
    }
    // Until the program clears it, the canvas is black.
    glBindFramebuffer(GL_FRAMEBUFFER, drawing.canvas.fbo);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    drawing.canvas.slots.assign(static_cast<std::size_t>(width) * height, 0);
    drawing.canvas.slotColors.assign(1, BLACK);
    drawing.canvas.queue.reserve(64);
    drawing.canvas.presentsPartially = driverPresentsPartially();
    return true;
}

void destroyCanvas() {
    auto &c = drawing.canvas;
    for (unsigned *fbo : {&c.fbo, &drawing.overlay.fbo})
        if (*fbo) glDeleteFramebuffers(1, fbo), *fbo = 0;
    for (unsigned *texture : {&c.texture, &drawing.overlay.texture})
        if (*texture) glDeleteTextures(1, texture), *texture = 0;
}

Rect flushQueue() {
    Rect changed;
    for (const Fill &f : drawing.canvas.queue) {
        if (!fillMemory(f)) continue;
        uploadFill(f);
        changed = unite(changed, f.rect);
    }
    drawing.canvas.queue.clear();
    return changed;
}

Snapshot snapshotCanvas(const Rect &area) {
    const auto &c = drawing.canvas;
    Snapshot s;
    s.area = area;
    const std::size_t n = static_cast<std::size_t>(area.w) * area.h;
    if (c.wide.empty()) s.slots.resize(n), s.colors = c.slotColors;
    else s.wide.resize(n);
    for (int y = 0; y < area.h; ++y) {
        const std::size_t from = static_cast<std::size_t>(area.y + y) * drawing.canvas.width + area.x;
        const std::size_t to = static_cast<std::size_t>(y) * area.w;
        if (c.wide.empty())
            std::memcpy(&s.slots[to], &c.slots[from], static_cast<std::size_t>(area.w));
        else
            std::memcpy(&s.wide[to], &c.wide[from], static_cast<std::size_t>(area.w) * sizeof(std::uint32_t));
    }
    return s;
}

void Snapshot::readRow(int row, std::uint8_t *rgba) const {
    const std::size_t start = static_cast<std::size_t>(row) * area.w;
    for (int x = 0; x < area.w; ++x, rgba += 4) {
        const Color c = colorAt(slots, colors, wide, start + x);
        rgba[0] = c.r, rgba[1] = c.g, rgba[2] = c.b, rgba[3] = c.a;
    }
}

Rect wholeCanvas() { return {0, 0, drawing.canvas.width, drawing.canvas.height}; }

Color canvasPixel(int x, int y) { return pixelAt(static_cast<std::size_t>(y) * drawing.canvas.width + x); }

void present(const Rect &changed, const OverlayLayout &overlay) {
    const Rect whole = {0, 0, drawing.canvas.width, drawing.canvas.height};
    const Rect window = {0, 0, platform.window.framebufferWidth, platform.window.framebufferHeight};
    const bool partial = drawing.canvas.presentsPartially && !platform.window.needsFullPresent;
    const bool overlayNew = overlay.signature != drawing.overlay.shownSignature;
    const bool overlayUnderStroke = !intersection(changed, overlay.area).empty();
    // The stroke, where the overlay was and where it is are shown as separate
    // areas: their union can be most of the window, and showing that every
    // frame costs frames.
    Rect parts[3] = {partial ? changed : whole, {}, {}};
    if (partial && overlayNew) parts[1] = drawing.overlay.shownArea;  // the canvas shows again there
    if (partial && (overlayNew || overlayUnderStroke)) parts[2] = overlay.area;

    // A window larger than the canvas: what lies beyond it is background.
    const bool beyondCanvas = window.w > whole.w || window.h > whole.h;
    if (!partial && beyondCanvas) {
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        glClearColor(RAYWHITE.r / 255.0f, RAYWHITE.g / 255.0f, RAYWHITE.b / 255.0f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    for (const Rect &part : parts)
        if (!part.empty()) copyToBackBuffer(drawing.canvas.fbo, drawing.canvas.height, part, part);
    if (!partial || overlayNew || overlayUnderStroke) drawOverlay(overlay);
    // The driver learns a new window size only from a swap: after a resize the
    // first present swaps, and the next one presents the whole frame again.
    const bool swap = !drawing.canvas.presentsPartially || platform.window.resized;
    if (swap) {
        glfwSwapBuffers(platform.window.handle);
    } else {
        if (!partial) parts[0] = window;
        for (const Rect &part : parts)
            if (!part.empty())
                glXCopySubBufferMESA(glfwGetX11Display(), glfwGetGLXWindow(platform.window.handle), part.x,
                                     rowFromBottom(part, platform.window.framebufferHeight), part.w, part.h);
    }
    platform.window.needsFullPresent = drawing.canvas.presentsPartially && platform.window.resized;
    platform.window.resized = false;
    drawing.overlay.shownArea = overlay.area;
    drawing.overlay.shownSignature = overlay.signature;
}

}  // namespace gfx

using namespace gfx;

void ClearBackground(Color color) {
    if (!platform.window.ready) return;
    drawing.canvas.queue.push_back({{0, 0, drawing.canvas.width, drawing.canvas.height}, color});
}

void DrawRectangle(int posX, int posY, int width, int height, Color color) {
    if (!platform.window.ready) return;
    const long long x0 = std::max<long long>(posX, 0);
    const long long y0 = std::max<long long>(posY, 0);
    const long long x1 = std::min<long long>(static_cast<long long>(posX) + width, drawing.canvas.width);
    const long long y1 = std::min<long long>(static_cast<long long>(posY) + height, drawing.canvas.height);
    if (x1 <= x0 || y1 <= y0) return;
    drawing.canvas.queue.push_back(
        {{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)}, color});
}
