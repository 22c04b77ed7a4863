/*
 * canvas.cpp - the persistent canvas.
 *
 * The picture lives in an offscreen framebuffer object, never in the
 * window's back buffer, so it survives buffer swaps on every driver;
 * present.cpp shows it. It is kept in memory as well, one byte per pixel
 * naming one of up to 256 colours (whole colours per pixel beyond that). The
 * copy tells whether a fill changed anything, so an unchanged frame is not
 * presented again, and captures read it without reading back from the GPU.
 *
 * The canvas keeps the size the window was opened with, whatever size a
 * window manager gives the window later: it stays anchored at the window's
 * top-left corner, and window pixel (x, y) is canvas pixel (x, y). Its size
 * is known from InitWindow, so drawing clips to it from the start; its GPU
 * objects and memory are made only once the first frame is on the screen
 * (present.cpp), since a first frame that only clears needs none of them.
 *
 * Fills are clipped to the canvas when queued and uploaded into the canvas
 * texture, covering exactly the pixels x..x+w-1, y..y+h-1. Colours replace
 * what is there; there is no blending. Uploads and 1:1 copies are used
 * instead of scissored clears or readbacks because, with Mesa's software
 * renderer, those compile shaders and cost megabytes of memory (the first
 * framebuffer copy of a run still compiles one: it is made once the canvas
 * is built, before a stamp needs it).
 */
#include "drawing.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstring>

namespace gfx {

Drawing drawing;

int rowFromBottom(const Rect &r, int surfaceHeight) { return surfaceHeight - (r.y + r.h); }

namespace {

constexpr int bandRows = 32;  // rows uploaded at a time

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

bool sizeCanvas(int width, int height) {
    if (width <= 0 || height <= 0) return false;
    drawing.canvas.width = width;
    drawing.canvas.height = height;
    drawing.canvas.queue.reserve(64);
    return true;
}

bool buildCanvas(Color color) {
    auto &c = drawing.canvas;
    if (!makeTextureFramebuffer(c.width, c.height, c.texture, c.fbo) ||
        !makeTextureFramebuffer(c.width, overlayMaxHeight, drawing.overlay.texture, drawing.overlay.fbo)) {
        destroyCanvas();
        return false;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, c.fbo);
    glClearColor(color.r / 255.0f, color.g / 255.0f, color.b / 255.0f, color.a / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    c.slots.assign(static_cast<std::size_t>(c.width) * c.height, 0);
    c.slotColors.assign(1, color);
    return true;
}

bool canvasBuilt() { return drawing.canvas.fbo != 0; }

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

void copyCanvas(const Rect &area, Snapshot &into) {
    const auto &c = drawing.canvas;
    into.area = area;
    into.whole = !c.wide.empty();
    const std::size_t n = into.pixels();
    // Grown only, never shrunk: a recycled buffer is already in memory.
    if (into.whole) {
        if (into.wide.size() < n) into.wide.resize(n);
        into.colors.clear();
    } else {
        if (into.slots.size() < n) into.slots.resize(n);
        into.colors.assign(c.slotColors.begin(), c.slotColors.end());
    }
    for (int y = 0; y < area.h; ++y) {
        const std::size_t from = static_cast<std::size_t>(area.y + y) * c.width + area.x;
        const std::size_t to = static_cast<std::size_t>(y) * area.w;
        if (into.whole)
            std::memcpy(&into.wide[to], &c.wide[from], static_cast<std::size_t>(area.w) * sizeof(std::uint32_t));
        else
            std::memcpy(&into.slots[to], &c.slots[from], static_cast<std::size_t>(area.w));
    }
}

void Snapshot::readRow(int row, std::uint8_t *rgba) const {
    const std::size_t start = static_cast<std::size_t>(row) * area.w;
    for (int x = 0; x < area.w; ++x, rgba += 4) {
        Color c;
        if (whole) std::memcpy(&c, &wide[start + x], sizeof c);
        else c = colors[slots[start + x]];
        rgba[0] = c.r, rgba[1] = c.g, rgba[2] = c.b, rgba[3] = c.a;
    }
}

Rect wholeCanvas() { return {0, 0, drawing.canvas.width, drawing.canvas.height}; }

Color canvasPixel(int x, int y) { return pixelAt(static_cast<std::size_t>(y) * drawing.canvas.width + x); }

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
