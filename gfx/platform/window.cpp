/*
 * window.cpp - the window, its context and input.
 *
 * openWindow() (from InitWindow) opens one fixed-size, decorated window
 * centred on the primary monitor with an OpenGL 3.3 core context, no vsync
 * and no multisampling; it stays hidden until showWindow().
 * Input arrives through GLFW callbacks during pollEvents(), which EndDrawing
 * calls at the very end of each frame; the queries read what the poll handed
 * to the next frame.
 *
 * Button events go through a queue (pointer.h) in the order they happened,
 * each with the pointer position of its own moment, read from the X event
 * itself: presses that arrive together are drawn one a frame, each where it
 * was made, and a press released again before the next poll still reads as
 * down for its frame, so a quick tap is never lost. Key presses are counted,
 * so two F12 presses between polls give two screenshots. Control + F12 is
 * told from F12 by the key event's own modifier state, which also holds a
 * Control that was pressed before the window had the focus.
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

// GLFW's number for an X button, as its event handler reckons it; -1: none
// (4 to 7 are the scroll wheels, and it counts no further than 8 buttons).
int glfwButtonOf(unsigned int xButton) {
    if (xButton == Button1) return GLFW_MOUSE_BUTTON_LEFT;
    if (xButton == Button2) return GLFW_MOUSE_BUTTON_MIDDLE;
    if (xButton == Button3) return GLFW_MOUSE_BUTTON_RIGHT;
    if (xButton < 8) return -1;
    const int button = static_cast<int>(xButton) - 5;
    return button < mouseButtonCount ? button : -1;
}

// An Xlib predicate: notes each button event for our window and takes none.
// Runs with the display locked, so it calls nothing of Xlib's.
Bool noteButtonEvent(Display *, XEvent *event, XPointer arg) {
    auto &seen = *reinterpret_cast<SeenButtonEvents *>(arg);
    if (event->type != ButtonPress && event->type != ButtonRelease) return False;
    const XButtonEvent &e = event->xbutton;
    const int button = glfwButtonOf(e.button);
    if (e.window != seen.window || button < 0 || seen.count == SeenButtonEvents::capacity) return False;
    seen.items[seen.count++] = {button, event->type == ButtonPress, e.x, e.y};
    return False;
}

// GLFW's button callback gives no position, and asking for one answers where
// the pointer is now, not where it was at the press (a round trip, and a
// press after a stall would all land where the pointer rests). So the button
// events waiting in Xlib's queue are noted, in order, just before GLFW takes
// them; the callbacks pair with them one by one.
void noteButtonEvents() {
    SeenButtonEvents &seen = platform.input.seen;
    seen.count = seen.next = 0;
    seen.window = glfwGetX11Window(platform.window.handle);
    XEvent unused;
    XCheckIfEvent(glfwGetX11Display(), &unused, noteButtonEvent, reinterpret_cast<XPointer>(&seen));
}

void onMouseButton(GLFWwindow *window, int button, int action, int) {
    if (button < 0 || button >= mouseButtonCount) return;
    InputState &input = platform.input;
    const bool down = action == GLFW_PRESS;
    double x = input.lastX, y = input.lastY;
    SeenButtonEvents &seen = input.seen;
    if (!down && input.focusRelease[button]) {
        input.focusRelease[button] = false;  // made up by GLFW, no event of the server's
    } else if (seen.next < seen.count && seen.items[seen.next].button == button &&
               seen.items[seen.next].down == down) {
        x = seen.items[seen.next].x;
        y = seen.items[seen.next].y;
        ++seen.next;
    } else {
        // Read after the notes were made, or out of step with them: a press
        // takes the position the motions before it delivered, in event order.
        // Only before any motion does it ask where the pointer is (GLFW drops a
        // motion to its last warp, (0, 0) at first, so none may have come).
        seen.next = seen.count;
        if (down && !input.motionHeard) glfwGetCursorPos(window, &x, &y);
    }
    input.lastX = x, input.lastY = y;
    if (!queueButton(input.pointerQueue, button, down, x, y) && input.pointerQueue.droppedPresses == 1)
        logLine(LogLevel::Warning,
                "INPUT: More than %d mouse button presses and releases came before the frames could draw them: "
                "later clicks are dropped until they catch up",
                pointerQueueCapacity);
}

// GLFW releases every button it holds down when the focus goes, right after this.
void onFocus(GLFWwindow *window, int focused) {
    if (focused) return;
    for (int b = 0; b < mouseButtonCount; ++b)
        platform.input.focusRelease[b] = glfwGetMouseButton(window, b) == GLFW_PRESS;
}

void onCursor(GLFWwindow *, double x, double y) {
    platform.input.lastX = x, platform.input.lastY = y;
    platform.input.motionHeard = true;
    queueMotion(platform.input.pointerQueue, x, y);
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
    watchXErrors();
    noteButtonEvents();
    glfwPollEvents();
    takeFrameInput(platform.input.pointerQueue, platform.input.pointer);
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
    noteButtonEvents();
    glfwPollEvents();
    takeFrameInput(platform.input.pointerQueue, platform.input.pointer);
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
    glfwSetWindowFocusCallback(window, onFocus);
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

int GetMouseX(void) { return static_cast<int>(platform.input.pointer.x); }

int GetMouseY(void) { return static_cast<int>(platform.input.pointer.y); }

bool IsMouseButtonDown(int button) {
    if (button < 0 || button >= mouseButtonCount) return false;
    return platform.input.pointer.down[button] || platform.input.pointer.pressed[button];
}
