/*
 * window.cpp - the window, its context and input.
 *
 * openWindow() (from InitWindow) opens one fixed-size, decorated window
 * centred on the primary monitor with an OpenGL 3.3 core context, no vsync
 * and no multisampling; it stays hidden until showWindow().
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
#include "platform.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace gfx {

Platform platform;

namespace {

void onGlfwError(int, const char *description) {
    platform.window.lastError = description;
    logLine(LogLevel::Warning, "GLFW: %s", description);
}

void onKey(GLFWwindow *, int key, int, int action, int mods) {
    if (action != GLFW_PRESS) return;
    if (key == GLFW_KEY_ESCAPE) platform.window.closeRequested = true;
    if (key == GLFW_KEY_F12) {
        if (mods & GLFW_MOD_CONTROL)
            ++platform.input.recordToggles;
        else
            ++platform.input.screenshotRequests;
    }
}

void onMouseButton(GLFWwindow *window, int button, int action, int) {
    if (button < 0 || button >= mouseButtonCount) return;
    // GLFW drops a motion to its last pointer warp, which starts at (0, 0): a
    // press asks where the pointer is, so that it inks where it happens.
    if (action == GLFW_PRESS) glfwGetCursorPos(window, &platform.input.mouseX, &platform.input.mouseY);
    platform.input.buttonDown[button] = action == GLFW_PRESS;
    if (action == GLFW_PRESS) platform.input.buttonPressedSincePoll[button] = true;
}

void onCursor(GLFWwindow *, double x, double y) {
    platform.input.mouseX = x;
    platform.input.mouseY = y;
}

void onRefresh(GLFWwindow *) { platform.window.needsFullPresent = true; }

// Window managers that tile ignore the fixed-size hints.
void onFramebufferSize(GLFWwindow *, int width, int height) {
    platform.window.framebufferWidth = width;
    platform.window.framebufferHeight = height;
    platform.window.needsFullPresent = true;
    platform.window.resized = true;
}

void onIconify(GLFWwindow *, int iconified) {
    platform.window.minimised = iconified == GLFW_TRUE;
    if (!iconified) platform.window.needsFullPresent = true;
}

void setIcon(GLFWwindow *window) {
    std::vector<std::uint8_t> small = iconPixels(32), large = iconPixels(64);
    GLFWimage images[2] = {{32, 32, small.data()}, {64, 64, large.data()}};
    glfwSetWindowIcon(window, 2, images);
}

}  // namespace

void failWindow(const char *what) {
    // Ours first, then the window system's own words, which name the detail.
    std::string cause = what;
    if (!platform.window.lastError.empty()) cause += " (" + platform.window.lastError + ")";
    logLine(LogLevel::Warning, "DISPLAY: Window could not be opened: %s", cause.c_str());
    std::fprintf(stderr, "%s: cannot open the window: %s\n", program_invocation_short_name,
                 cause.c_str());
    if (platform.window.handle) glfwDestroyWindow(platform.window.handle);
    platform.window.handle = nullptr;
    glfwTerminate();
}

double monotonicSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void pollEvents() {
    for (bool &pressed : platform.input.buttonPressedSincePoll) pressed = false;
    watchXErrors();
    glfwPollEvents();
}

void waitForEvent(double deadline) {
    Display *display = glfwGetX11Display();
    watchXErrors();
    // Events Xlib has already read would not wake the poll.
    const int wake = wakeFd();
    if (XPending(display) == 0 && !closeSignalArrived()) {
        // A signal that interrupts the poll is news: it returns, and the caller looks again.
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
        const int timeoutMs =
            deadline > 0 ? static_cast<int>(std::max(0.0, std::ceil((deadline - monotonicSeconds()) * 1000))) : -1;
        poll(fds, wake >= 0 ? 2 : 1, timeoutMs);
    }
    char drain[64];
    while (wake >= 0 && read(wake, drain, sizeof drain) > 0) {
    }
    glfwPollEvents();
}

bool openWindow(int width, int height, const char *title) {
    platform.window.lastError.clear();
    glfwSetErrorCallback(onGlfwError);
    if (width <= 0 || height <= 0) {
        failWindow("the window size must be positive");
        return false;
    }
    watchXConnection();
    if (!glfwInit()) {
        failWindow("the window system could not be initialised");
        return false;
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
    guardContextCreation(ConnectionNumber(glfwGetX11Display()));
    platform.window.handle = glfwCreateWindow(width, height, title ? title : "", nullptr, nullptr);
    if (platform.window.handle) glfwMakeContextCurrent(platform.window.handle);
    endContextGuard();
    if (!platform.window.handle) {
        failWindow("OpenGL 3.3 is needed, and the driver gave no such context");
        return false;
    }
    GLFWwindow *window = platform.window.handle;
    glfwSwapInterval(0);

    if (GLFWmonitor *monitor = glfwGetPrimaryMonitor()) {
        const GLFWvidmode *mode = glfwGetVideoMode(monitor);
        int mx = 0, my = 0;
        glfwGetMonitorPos(monitor, &mx, &my);
        if (mode) glfwSetWindowPos(window, mx + (mode->width - width) / 2, my + (mode->height - height) / 2);
    }
    glfwGetFramebufferSize(window, &platform.window.framebufferWidth, &platform.window.framebufferHeight);
    return true;
}

void showWindow() {
    GLFWwindow *window = platform.window.handle;
    setIcon(window);
    glfwSetKeyCallback(window, onKey);
    glfwSetMouseButtonCallback(window, onMouseButton);
    glfwSetCursorPosCallback(window, onCursor);
    glfwSetWindowRefreshCallback(window, onRefresh);
    glfwSetFramebufferSizeCallback(window, onFramebufferSize);
    glfwSetWindowIconifyCallback(window, onIconify);
    glfwShowWindow(window);
    platform.window.closeRequested = false;
    platform.window.needsFullPresent = true;
    platform.window.ready = true;
}

void closeWindow() {
    glfwDestroyWindow(platform.window.handle);
    glfwTerminate();
    platform = Platform{};
}

bool windowAskedToClose() {
    return platform.window.closeRequested || closeSignalArrived() || glfwWindowShouldClose(platform.window.handle);
}

}  // namespace gfx

using namespace gfx;

bool IsWindowReady(void) { return platform.window.ready; }

int GetMouseX(void) { return static_cast<int>(platform.input.mouseX); }

int GetMouseY(void) { return static_cast<int>(platform.input.mouseY); }

bool IsMouseButtonDown(int button) {
    if (button < 0 || button >= mouseButtonCount) return false;
    return platform.input.buttonDown[button] || platform.input.buttonPressedSincePoll[button];
}
