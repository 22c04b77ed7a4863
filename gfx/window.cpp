/*
 * window.cpp - the window, its context and input.
 *
 * InitWindow opens one fixed-size, decorated window centred on the primary
 * monitor with an OpenGL 3.3 core context, no vsync and no multisampling.
 * Input arrives through GLFW callbacks during pollEvents(), which EndDrawing
 * calls at the very end of each frame; the queries read what that poll saw.
 *
 * A press that is released again before the next poll still reads as down for
 * one frame, so a quick tap is never lost; key presses are counted, so two
 * F12 presses between polls give two screenshots. Control + F12 is told from
 * F12 by the key event's own modifier state, which also holds a Control that
 * was pressed before the window had the focus.
 *
 * Escape (on press), the close control and the close signals (signals.cpp)
 * make WindowShouldClose() answer true; the run then ends through
 * CloseWindow like any other.
 */
#include "icon.h"
#include "internal.h"

#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace gfx {

Library lib;

namespace {

void onGlfwError(int, const char *description) {
    lib.window.lastError = description;
    logLine(LogLevel::Warning, "GLFW: %s", description);
}

void onKey(GLFWwindow *, int key, int, int action, int mods) {
    if (action != GLFW_PRESS) return;
    if (key == GLFW_KEY_ESCAPE) lib.window.closeRequested = true;
    if (key == GLFW_KEY_F12) {
        if (mods & GLFW_MOD_CONTROL)
            ++lib.input.recordToggles;
        else
            ++lib.input.screenshotRequests;
    }
}

void onMouseButton(GLFWwindow *, int button, int action, int) {
    if (button < 0 || button >= mouseButtonCount) return;
    lib.input.buttonDown[button] = action == GLFW_PRESS;
    if (action == GLFW_PRESS) lib.input.buttonPressedSincePoll[button] = true;
}

void onCursor(GLFWwindow *, double x, double y) {
    lib.input.mouseX = x;
    lib.input.mouseY = y;
}

void onRefresh(GLFWwindow *) { lib.window.needsFullPresent = true; }

// Window managers that tile ignore the fixed-size hints.
void onFramebufferSize(GLFWwindow *, int width, int height) {
    lib.window.framebufferWidth = width;
    lib.window.framebufferHeight = height;
    lib.window.needsFullPresent = true;
    lib.window.resized = true;
}

void onIconify(GLFWwindow *, int iconified) {
    lib.window.minimised = iconified == GLFW_TRUE;
    if (!iconified) lib.window.needsFullPresent = true;
}

void setIcon(GLFWwindow *window) {
    std::vector<std::uint8_t> small = iconPixels(32), large = iconPixels(64);
    GLFWimage images[2] = {{32, 32, small.data()}, {64, 64, large.data()}};
    glfwSetWindowIcon(window, 2, images);
}

void failInit(const char *what) {
    const std::string cause = lib.window.lastError.empty() ? what : lib.window.lastError;
    logLine(LogLevel::Warning, "DISPLAY: Window could not be opened: %s", cause.c_str());
    std::fprintf(stderr, "%s: cannot open the window: %s\n", program_invocation_short_name,
                 cause.c_str());
    if (lib.window.handle) glfwDestroyWindow(lib.window.handle);
    lib.window.handle = nullptr;
    glfwTerminate();
}

}  // namespace

double monotonicSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void pollEvents() {
    for (bool &pressed : lib.input.buttonPressedSincePoll) pressed = false;
    watchXErrors();
    glfwPollEvents();
}

void waitForEvent(double deadline) {
    Display *display = glfwGetX11Display();
    watchXErrors();
    // Events Xlib has already read would not wake the poll.
    if (XPending(display) == 0 && !lib.signals.closeRequested) {
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {lib.signals.wakeFds[0], POLLIN, 0}};
        const int timeoutMs =
            deadline > 0 ? static_cast<int>(std::max(0.0, std::ceil((deadline - monotonicSeconds()) * 1000))) : -1;
        poll(fds, lib.signals.wakeFds[0] >= 0 ? 2 : 1, timeoutMs);
    }
    char drain[64];
    while (lib.signals.wakeFds[0] >= 0 && read(lib.signals.wakeFds[0], drain, sizeof drain) > 0) {
    }
    glfwPollEvents();
}

}  // namespace gfx

using namespace gfx;

void InitWindow(int width, int height, const char *title) {
    if (lib.window.ready) return;
    lib.window.lastError.clear();
    glfwSetErrorCallback(onGlfwError);
    if (width <= 0 || height <= 0) {
        failInit("the window size must be positive");
        return;
    }
    if (!glfwInit()) {
        failInit("the window system could not be initialised");
        return;
    }
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_DECORATED, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);  // shown once centred
    glfwWindowHint(GLFW_SAMPLES, 0);
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    lib.window.handle = glfwCreateWindow(width, height, title ? title : "", nullptr, nullptr);
    if (!lib.window.handle) {
        failInit("no OpenGL 3.3 context could be created");
        return;
    }
    GLFWwindow *window = lib.window.handle;
    glfwMakeContextCurrent(window);
    glfwSwapInterval(0);

    if (GLFWmonitor *monitor = glfwGetPrimaryMonitor()) {
        const GLFWvidmode *mode = glfwGetVideoMode(monitor);
        int mx = 0, my = 0;
        glfwGetMonitorPos(monitor, &mx, &my);
        if (mode) glfwSetWindowPos(window, mx + (mode->width - width) / 2, my + (mode->height - height) / 2);
    }

    int fbWidth = 0, fbHeight = 0;
    glfwGetFramebufferSize(window, &fbWidth, &fbHeight);
    lib.window.framebufferWidth = fbWidth;
    lib.window.framebufferHeight = fbHeight;
    if (!createCanvas(fbWidth, fbHeight)) {
        failInit("the drawing canvas could not be created");
        return;
    }

    lib.window.outputDir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (lib.window.outputDir < 0) {
        logLine(LogLevel::Warning, "FILEIO: Current directory is not usable for captures: %s",
                std::strerror(errno));
    } else {
        char path[PATH_MAX] = "";
        const std::string link = "/proc/self/fd/" + std::to_string(lib.window.outputDir);
        const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
        lib.window.outputPath = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : ".";
    }

    setIcon(window);
    glfwSetKeyCallback(window, onKey);
    glfwSetMouseButtonCallback(window, onMouseButton);
    glfwSetCursorPosCallback(window, onCursor);
    glfwSetWindowRefreshCallback(window, onRefresh);
    glfwSetFramebufferSizeCallback(window, onFramebufferSize);
    glfwSetWindowIconifyCallback(window, onIconify);
    glfwShowWindow(window);

    lib.signals.closeRequested = false;
    lib.window.closeRequested = false;
    lib.window.needsFullPresent = true;
    lib.window.ready = true;
    openLog();
    installSignalHandlers();
    startCaptures();

    logLine(LogLevel::Info, "DISPLAY: Window opened: %i x %i, \"%s\"", width, height, title ? title : "");
    logLine(LogLevel::Info, "GL: OpenGL %s, %s", reinterpret_cast<const char *>(glGetString(GL_VERSION)),
            reinterpret_cast<const char *>(glGetString(GL_RENDERER)));
}

void CloseWindow(void) {
    if (!lib.window.ready) return;
    // The window goes at once; what was asked for is written after, however slow the storage.
    handOverLastCaptures();
    destroyCanvas();
    glfwDestroyWindow(lib.window.handle);
    glfwTerminate();
    logLine(LogLevel::Info, "DISPLAY: Window closed");
    finishCaptures();
    closeLog();  // while a gone log reader is still harmless
    restoreSignalHandlers();
    if (lib.window.outputDir >= 0) close(lib.window.outputDir);
    lib.window = {};
    lib.input = {};
    lib.time = {};
    lib.canvas = {};
    lib.capture = {};
    lib.overlay = {};
    lib.signals.closeRequested = false;
}

bool WindowShouldClose(void) {
    if (!lib.window.ready) return true;
    return lib.window.closeRequested || lib.signals.closeRequested || glfwWindowShouldClose(lib.window.handle);
}

bool IsWindowReady(void) { return lib.window.ready; }

int GetMouseX(void) { return static_cast<int>(lib.input.mouseX); }

int GetMouseY(void) { return static_cast<int>(lib.input.mouseY); }

bool IsMouseButtonDown(int button) {
    if (button < 0 || button >= mouseButtonCount) return false;
    return lib.input.buttonDown[button] || lib.input.buttonPressedSincePoll[button];
}
