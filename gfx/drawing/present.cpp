/*
 * present.cpp - showing the canvas, and the overlay over it, in the window.
 *
 * A present copies the canvas to the back buffer, adds the overlay (the
 * recording sign and capture messages, overlay.cpp) there, and shows the
 * result. Only what changed is presented where the driver can show part of
 * the back buffer (GLX_MESA_copy_sub_buffer): the back buffer is then never
 * swapped and a stamp costs a few hundred pixels instead of a whole frame.
 * Elsewhere, and whenever the window system asks for a redraw, the whole
 * frame is copied and swapped. Any part of the window beyond the canvas
 * shows the background colour; the overlay is left out where it does not
 * fit inside the canvas.
 *
 * The first frame costs what the platform costs: when all it draws is a
 * clear of the whole canvas (what a program does before its first frame),
 * the back buffer is cleared to that colour and swapped, and only then is
 * the canvas built (its GPU objects, memory, and the first framebuffer copy,
 * which compiles a shader in Mesa's software renderer). A first frame that
 * draws more builds the canvas first and is presented as any other.
 */
#include "drawing.h"

#include <epoxy/gl.h>
#include <epoxy/glx.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>

namespace gfx {

namespace {

bool driverPresentsPartially() {
    Display *display = glfwGetX11Display();
    return display && epoxy_has_glx_extension(display, DefaultScreen(display), "GLX_MESA_copy_sub_buffer");
}

bool isWholeCanvas(const Rect &r) { return r.x == 0 && r.y == 0 && r.w == drawing.canvas.width && r.h == drawing.canvas.height; }

// Builds the canvas on the GPU and in memory, cleared to `color`, and makes
// the first framebuffer copy now, so that no stamp waits for its shader.
bool buildCanvasAndWarmUp(Color color) {
    if (!buildCanvas(color)) return false;
    // One pixel of the canvas onto the same pixel of the back buffer: it holds that colour already.
    copyToBackBuffer(drawing.canvas.fbo, drawing.canvas.height, {0, 0, 1, 1}, {0, 0, 1, 1});
    glFlush();
    return true;
}

}  // namespace

void choosePresentPath() { drawing.canvas.presentsPartially = driverPresentsPartially(); }

void copyToBackBuffer(unsigned fbo, int fboHeight, const Rect &from, const Rect &to) {
    const int fromY = rowFromBottom(from, fboHeight), toY = rowFromBottom(to, platform.window.framebufferHeight);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glBlitFramebuffer(from.x, fromY, from.x + from.w, fromY + from.h, to.x, toY, to.x + to.w, toY + to.h,
                      GL_COLOR_BUFFER_BIT, GL_NEAREST);
}

bool presentFirstFrame(bool &presented) {
    auto &queue = drawing.canvas.queue;
    const bool onlyAClear = queue.size() == 1 && isWholeCanvas(queue.front().rect) &&
                            platform.window.framebufferWidth == drawing.canvas.width &&
                            platform.window.framebufferHeight == drawing.canvas.height;
    presented = onlyAClear;
    if (!onlyAClear) return buildCanvasAndWarmUp(BLACK);  // until the program clears it, the canvas is black
    const Color color = queue.front().color;
    queue.clear();
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glClearColor(color.r / 255.0f, color.g / 255.0f, color.b / 255.0f, color.a / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(platform.window.handle);
    platform.window.needsFullPresent = false;
    return buildCanvasAndWarmUp(color);
}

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
