/*
 * canvas.cpp - the persistent canvas and the presented frame.
 *
 * The picture lives in an offscreen framebuffer object, never in the
 * window's back buffer, so it survives buffer swaps on every driver. A
 * present copies the canvas to the back buffer, adds overlays (the recording
 * indicator) there, and shows the result. A frame that draws exactly what the
 * frame before it drew (a button held still) cannot change the picture, as
 * every fill is opaque: it draws nothing and is not presented again.
 *
 * Only what changed is presented where the driver can show part of the back
 * buffer (GLX_MESA_copy_sub_buffer): the back buffer is then never swapped,
 * keeps the last picture, and a stamp costs a few hundred pixels instead of
 * a whole frame. Elsewhere, and whenever the window system asks for a redraw,
 * the whole frame is copied and swapped.
 *
 * Fills are clipped to the canvas when queued and drawn with scissored
 * clears, which cover exactly the pixels x..x+w-1, y..y+h-1. Colours replace
 * what is there; there is no blending.
 */
#include "internal.h"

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

constexpr int indicatorCell = 3;

// GL counts rows from the bottom.
int glY(const Rect &r) { return lib.window.height - (r.y + r.h); }

void clearRect(const Rect &r, Color c) {
    glScissor(r.x, glY(r), r.w, r.h);
    glClearColor(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

bool sameFill(const Fill &a, const Fill &b) {
    return a.rect.x == b.rect.x && a.rect.y == b.rect.y && a.rect.w == b.rect.w && a.rect.h == b.rect.h &&
           a.color.r == b.color.r && a.color.g == b.color.g && a.color.b == b.color.b && a.color.a == b.color.a;
}

// A square and "REC", bottom left.
Rect indicatorArea() {
    const int size = 5 * indicatorCell;
    return {12, lib.window.height - 12 - size, 7 * indicatorCell + 11 * indicatorCell, size};
}

void drawIndicator() {
    const Rect area = indicatorArea();
    const int cell = indicatorCell;
    clearRect({area.x, area.y, 5 * cell, 5 * cell}, indicatorColor);
    for (int row = 0; row < 5; ++row)
        for (int col = 0; recGlyphs[row][col]; ++col)
            if (recGlyphs[row][col] == '#')
                clearRect({area.x + 7 * cell + col * cell, area.y + row * cell, cell, cell}, indicatorColor);
}

bool driverPresentsPartially() {
    Display *display = glfwGetX11Display();
    return display && epoxy_has_glx_extension(display, DefaultScreen(display), "GLX_MESA_copy_sub_buffer");
}

}  // namespace

Rect unite(const Rect &a, const Rect &b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
    return {x0, y0, x1 - x0, y1 - y0};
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
    // Until the program clears it, the canvas is black.
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    lib.canvas.queue.reserve(64);
    lib.canvas.previousQueue.reserve(64);
    lib.canvas.presentsPartially = driverPresentsPartially();
    return true;
}

void destroyCanvas() {
    if (lib.canvas.fbo) glDeleteFramebuffers(1, &lib.canvas.fbo);
    if (lib.canvas.texture) glDeleteTextures(1, &lib.canvas.texture);
    lib.canvas.fbo = lib.canvas.texture = 0;
}

Rect flushQueue() {
    std::vector<Fill> &queue = lib.canvas.queue;
    Rect changed;
    const std::vector<Fill> &previous = lib.canvas.previousQueue;
    if (!std::equal(queue.begin(), queue.end(), previous.begin(), previous.end(), sameFill)) {
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, lib.canvas.fbo);
        glEnable(GL_SCISSOR_TEST);
        for (const Fill &f : queue) {
            clearRect(f.rect, f.color);
            changed = unite(changed, f.rect);
        }
        lib.canvas.damage = unite(lib.canvas.damage, changed);
    }
    std::swap(queue, lib.canvas.previousQueue);
    queue.clear();
    return changed;
}

void readCanvas(const Rect &area, std::uint8_t *rgba) {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, lib.canvas.fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(area.x, glY(area), area.w, area.h, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    // GL hands the bottom row first.
    const std::size_t stride = static_cast<std::size_t>(area.w) * 4;
    std::vector<std::uint8_t> row(stride);
    for (int top = 0, bottom = area.h - 1; top < bottom; ++top, --bottom) {
        std::memcpy(row.data(), rgba + top * stride, stride);
        std::memcpy(rgba + top * stride, rgba + bottom * stride, stride);
        std::memcpy(rgba + bottom * stride, row.data(), stride);
    }
}

void present(bool showIndicator) {
    const Rect whole = {0, 0, lib.window.width, lib.window.height};
    const bool partial = lib.canvas.presentsPartially && !lib.window.needsFullPresent;
    Rect area = partial ? lib.canvas.damage : whole;
    if (showIndicator || lib.canvas.indicatorShown) area = unite(area, indicatorArea());

    glDisable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, lib.canvas.fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glBlitFramebuffer(area.x, glY(area), area.x + area.w, glY(area) + area.h, area.x, glY(area), area.x + area.w,
                      glY(area) + area.h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    if (showIndicator) {
        glEnable(GL_SCISSOR_TEST);
        drawIndicator();
    }
    if (lib.canvas.presentsPartially)
        glXCopySubBufferMESA(glfwGetX11Display(), glfwGetGLXWindow(lib.window.handle), area.x, glY(area), area.w,
                             area.h);
    else
        glfwSwapBuffers(lib.window.handle);
    lib.canvas.damage = Rect{};
    lib.window.needsFullPresent = false;
    lib.canvas.indicatorShown = showIndicator;
}

}  // namespace gfx

using namespace gfx;

void ClearBackground(Color color) {
    if (!lib.window.ready) return;
    lib.canvas.queue.push_back({{0, 0, lib.window.width, lib.window.height}, color});
}

void DrawRectangle(int posX, int posY, int width, int height, Color color) {
    if (!lib.window.ready) return;
    const long long x0 = std::max<long long>(posX, 0);
    const long long y0 = std::max<long long>(posY, 0);
    const long long x1 = std::min<long long>(static_cast<long long>(posX) + width, lib.window.width);
    const long long y1 = std::min<long long>(static_cast<long long>(posY) + height, lib.window.height);
    if (x1 <= x0 || y1 <= y0) return;
    lib.canvas.queue.push_back(
        {{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)}, color});
}
