/*
 * canvas.cpp - the persistent canvas and the presented frame.
 *
 * The picture lives in an offscreen framebuffer object, never in the
 * window's back buffer, so it survives buffer swaps on every driver. Each
 * presented frame copies the canvas to the back buffer, adds overlays (the
 * recording indicator) there, and swaps. A copy of the canvas is kept in
 * memory too: it tells whether a fill changed anything, so an unchanged frame
 * is not presented again, and captures read it without stalling the GPU.
 *
 * Fills are clipped to the canvas when queued and drawn with scissored
 * clears, which cover exactly the pixels x..x+w-1, y..y+h-1. Colours replace
 * what is there; there is no blending.
 */
#include "internal.h"

#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cstring>

namespace gfx {

namespace {

constexpr Color indicatorColor = RED;

// 3 x 5 cells per letter, one row per string, '#' lit.
const char *const recGlyphs[5] = {
    "##. ### .##",
    "#.# #.. #..",
    "##. ##. #..",
    "#.# #.. #..",
    "#.# ### .##",
};

void clearRect(int x, int y, int w, int h, Color c, int framebufferHeight) {
    glScissor(x, framebufferHeight - (y + h), w, h);
    glClearColor(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

// Writes the fill into the memory copy; answers whether any pixel changed.
bool fillPixels(const Fill &f) {
    const std::uint32_t value = packColor(f.color);
    bool changed = false;
    for (int y = f.y; y < f.y + f.h; ++y) {
        std::uint32_t *row = lib.canvas.pixels.data() + static_cast<std::size_t>(y) * lib.window.width;
        for (int x = f.x; x < f.x + f.w; ++x) {
            changed |= row[x] != value;
            row[x] = value;
        }
    }
    return changed;
}

void drawIndicator() {
    const int cell = 3;
    const int left = 12, bottom = lib.window.height - 12;
    const int top = bottom - 5 * cell;
    clearRect(left, top, 5 * cell, 5 * cell, indicatorColor, lib.window.height);
    for (int row = 0; row < 5; ++row)
        for (int col = 0; recGlyphs[row][col]; ++col)
            if (recGlyphs[row][col] == '#')
                clearRect(left + 7 * cell + col * cell, top + row * cell, cell, cell, indicatorColor,
                          lib.window.height);
}

}  // namespace

std::uint32_t packColor(Color c) {
    std::uint32_t value;
    std::memcpy(&value, &c, sizeof value);
    return value;
}

bool createCanvas(int width, int height) {
    if (width <= 0 || height <= 0) return false;
    glGenTextures(1, &lib.canvas.texture);
    glBindTexture(GL_TEXTURE_2D, lib.canvas.texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glGenFramebuffers(1, &lib.canvas.fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, lib.canvas.fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, lib.canvas.texture, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        destroyCanvas();
        return false;
    }
    // Until the program clears it, the canvas is black, in memory as on the GPU.
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    lib.canvas.pixels.assign(static_cast<std::size_t>(width) * height, packColor(BLACK));
    lib.canvas.queue.reserve(64);
    lib.canvas.changed = true;
    return true;
}

void destroyCanvas() {
    if (lib.canvas.fbo) glDeleteFramebuffers(1, &lib.canvas.fbo);
    if (lib.canvas.texture) glDeleteTextures(1, &lib.canvas.texture);
    lib.canvas.fbo = lib.canvas.texture = 0;
}

void flushQueue() {
    if (lib.canvas.queue.empty()) return;
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, lib.canvas.fbo);
    glEnable(GL_SCISSOR_TEST);
    for (const Fill &f : lib.canvas.queue) {
        if (!fillPixels(f)) continue;
        clearRect(f.x, f.y, f.w, f.h, f.color, lib.window.height);
        lib.canvas.changed = true;
    }
    lib.canvas.queue.clear();
}

void present(bool showIndicator) {
    const int w = lib.window.width, h = lib.window.height;
    glDisable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, lib.canvas.fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    if (showIndicator) {
        glEnable(GL_SCISSOR_TEST);
        drawIndicator();
    }
    glfwSwapBuffers(lib.window.handle);
    lib.canvas.changed = false;
    lib.window.needsFullPresent = false;
    lib.canvas.indicatorShown = showIndicator;
}

}  // namespace gfx

using namespace gfx;

void ClearBackground(Color color) {
    if (!lib.window.ready) return;
    lib.canvas.queue.push_back({0, 0, lib.window.width, lib.window.height, color});
}

void DrawRectangle(int posX, int posY, int width, int height, Color color) {
    if (!lib.window.ready) return;
    const long long x0 = std::max<long long>(posX, 0);
    const long long y0 = std::max<long long>(posY, 0);
    const long long x1 = std::min<long long>(static_cast<long long>(posX) + width, lib.window.width);
    const long long y1 = std::min<long long>(static_cast<long long>(posY) + height, lib.window.height);
    if (x1 <= x0 || y1 <= y0) return;
    lib.canvas.queue.push_back({static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                                static_cast<int>(y1 - y0), color});
}
