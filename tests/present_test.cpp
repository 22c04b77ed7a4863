// The real library in-process, in a private X server, on both of its present
// paths: the partial one (GLX_MESA_copy_sub_buffer, which Mesa has) and the
// full-frame swap that drivers without it take. The test holds the library's
// state, so it can turn partial presents off while the real present code runs.
#include <gtest/gtest.h>

#include "drawing/drawing.h"
#include "raylib.h"
#include "xsession.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

using namespace std::chrono_literals;

namespace {

using xtest::kWidth;
using xtest::kHeight;

xtest::Picture sized(int w, int h, std::uint32_t rgb = xtest::kPaper) {
    xtest::Picture p;
    p.width = w, p.height = h;
    p.pixels.assign(static_cast<std::size_t>(w) * h, rgb);
    return p;
}

class Presenting : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pixmarl-present-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir = pattern;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        setenv("DISPLAY", server.display().c_str(), 1);
        InitWindow(xtest::kWidth, xtest::kHeight, "present");
        ASSERT_TRUE(IsWindowReady());
        ASSERT_TRUE(gfx::drawing.canvas.presentsPartially) << "Mesa can show part of the back buffer";
        gfx::drawing.canvas.presentsPartially = GetParam();
        SetTargetFPS(60);
        ClearBackground(RAYWHITE);
        frame();
        window = xtest::viewableWindowOf(dpy(), getpid());
        ASSERT_NE(window, 0u);
        XSetInputFocus(dpy(), window, RevertToPointerRoot, CurrentTime);
        XSync(dpy(), False);
    }
    void TearDown() override {
        CloseWindow();
        std::filesystem::remove_all(dir);
    }

    Display *dpy() const { return server.connection(); }

    // One frame; a frame that changes nothing sleeps until the window system has something.
    void frame() {
        BeginDrawing();
        if (IsMouseButtonDown(MOUSE_BUTTON_LEFT)) {
            DrawRectangle(GetMouseX(), GetMouseY(), 10, 10, BLACK);
            model.fill(GetMouseX(), GetMouseY(), 10, 10, xtest::kInk);
        }
        EndDrawing();
    }

    void draw(int x, int y, int w, int h) {
        BeginDrawing();
        DrawRectangle(x, y, w, h, BLACK);
        EndDrawing();
        model.fill(x, y, w, h, xtest::kInk);
    }

    // A frame that surely runs: a middle click, which draws nothing, ends an idle sleep.
    void nudgedFrame() {
        click(kWidth / 2, kHeight / 2, 2);
        frame();
    }

    // Frames run until `done`: for a file that the writer thread writes, or
    // the font that the search finds, each in its own time. A guard against a
    // hang, not a measure.
    bool framesUntil(const std::function<bool()> &done) {
        return xtest::waitUntil([&] { return done() || (nudgedFrame(), false); }, xtest::kPatience);
    }

    // After something the window system reports: one frame sees it, the next
    // presents (after a resize, the one after that too).
    void settle() {
        frame();
        frame();
        nudgedFrame();
    }

    void key(unsigned long keysym, bool withControl = false) {
        xtest::pause(5ms);  // two presses of one key with one time stamp would be taken for one
        const KeyCode control = XKeysymToKeycode(dpy(), XK_Control_L), code = XKeysymToKeycode(dpy(), keysym);
        if (withControl) XTestFakeKeyEvent(dpy(), control, True, CurrentTime);
        XTestFakeKeyEvent(dpy(), code, True, CurrentTime);
        XTestFakeKeyEvent(dpy(), code, False, CurrentTime);
        if (withControl) XTestFakeKeyEvent(dpy(), control, False, CurrentTime);
        XSync(dpy(), False);
    }

    void click(int x, int y, int button = 1) {
        int ox = 0, oy = 0;
        Window child;
        XTranslateCoordinates(dpy(), window, DefaultRootWindow(dpy()), 0, 0, &ox, &oy, &child);
        XTestFakeMotionEvent(dpy(), -1, ox + x, oy + y, CurrentTime);
        XTestFakeButtonEvent(dpy(), button, True, CurrentTime);
        XTestFakeButtonEvent(dpy(), button, False, CurrentTime);
        XSync(dpy(), False);
    }

    // What the screen shows where the window is, once it matches `want`, or
    // how it differs once frames have run for a while (a message over the
    // canvas goes in two seconds; the font search takes its own time).
    std::string screenDiffers(const xtest::Picture &want) {
        std::string difference;
        framesUntil([&] {
            return (difference = xtest::difference(want, xtest::grabScreen(server, window))).empty() ||
                   (xtest::pause(20ms), false);
        });
        return difference;
    }

    bool screenShowsRed() {
        const xtest::Picture p = xtest::grabScreen(server, window);
        return xtest::contains(p, xtest::kRecordingRed);
    }

    xtest::Server server;
    std::string dir;
    Window window = 0;
    xtest::Picture model = xtest::Picture::blank();
};

TEST_P(Presenting, DrawingShowsAndComesBackAfterCoveringAndMinimising) {
    draw(100, 100, 10, 10);
    draw(1275, 715, 10, 10);
    EXPECT_EQ(screenDiffers(model), "");

    const Window cover = xtest::mapCover(dpy(), 0, 0, 1600, 900, 0x0000FF);
    xtest::pause(100ms);
    XDestroyWindow(dpy(), cover);
    XSync(dpy(), False);
    settle();
    EXPECT_EQ(screenDiffers(model), "") << "uncovered";

    // Minimise and restore, as a window manager does it.
    const Atom wmState = XInternAtom(dpy(), "WM_STATE", False);
    long state[2] = {IconicState, 0};
    XChangeProperty(dpy(), window, wmState, wmState, 32, PropModeReplace, reinterpret_cast<unsigned char *>(state), 2);
    XUnmapWindow(dpy(), window);
    XSync(dpy(), False);
    xtest::pause(100ms);
    state[0] = NormalState;
    XChangeProperty(dpy(), window, wmState, wmState, 32, PropModeReplace, reinterpret_cast<unsigned char *>(state), 2);
    XMapWindow(dpy(), window);
    XSync(dpy(), False);
    settle();
    EXPECT_EQ(screenDiffers(model), "") << "restored";
}

TEST_P(Presenting, TheRecordingSignComesAndGoesAndCapturesHoldTheCanvas) {
    draw(20, 700, 10, 10);  // where the sign goes
    key(XK_F12, true);
    bool shown = false;
    for (int i = 0; i < 120 && !shown; ++i) nudgedFrame(), shown = screenShowsRed();
    EXPECT_TRUE(shown) << "the sign shows while recording";
    key(XK_F12);
    key(XK_F12, true);
    EXPECT_TRUE(framesUntil([&] {
        return xtest::fileExists(dir + "/screenrec000.gif") && xtest::fileExists(dir + "/screenshot000.png");
    }));
    EXPECT_EQ(screenDiffers(model), "") << "the sign is gone and the drawing under it is whole";
    EXPECT_EQ(xtest::difference(model, xtest::readPng(dir + "/screenshot000.png")), "");
    const xtest::Gif gif = xtest::readGif(dir + "/screenrec000.gif");
    ASSERT_EQ(gif.error, "");
    for (const xtest::Picture &f : gif.frames) EXPECT_EQ(xtest::difference(model, f), "");
}

TEST_P(Presenting, AResizedWindowKeepsTheCanvasAtItsTopLeft) {
    draw(1270, 710, 10, 10);
    XMoveResizeWindow(dpy(), window, 0, 0, 1400, 900);  // all of it on the screen
    XSync(dpy(), False);
    settle();
    xtest::Picture larger = sized(1400, 900);
    for (int y = 0; y < xtest::kHeight; ++y)
        for (int x = 0; x < xtest::kWidth; ++x) larger.pixels[y * 1400 + x] = model.at(x, y);
    EXPECT_EQ(screenDiffers(larger), "") << "the canvas at the top-left, background beyond";

    click(100, 100);
    settle();
    larger.fill(100, 100, 10, 10, xtest::kInk);
    EXPECT_EQ(screenDiffers(larger), "") << "the cursor maps to canvas pixels one to one";
    key(XK_F12);
    EXPECT_TRUE(framesUntil([&] { return xtest::fileExists(dir + "/screenshot000.png"); }));
    EXPECT_EQ(xtest::difference(model, xtest::readPng(dir + "/screenshot000.png")), "") << "1280 x 720";

    XMoveResizeWindow(dpy(), window, 0, 0, 900, 500);
    XSync(dpy(), False);
    settle();
    xtest::Picture smaller = sized(900, 500);
    for (int y = 0; y < 500; ++y)
        for (int x = 0; x < 900; ++x) smaller.pixels[y * 900 + x] = model.at(x, y);
    EXPECT_EQ(screenDiffers(smaller), "");
}

// A tiling window manager may give the window less than the canvas: the
// recording sign and the messages sit in the part that shows, and a line too
// wide for it is cut, ending with an ellipsis.
TEST_P(Presenting, InAWindowSmallerThanTheCanvasTheOverlayShowsWhole) {
    constexpr int width = 700, height = 400;  // still holding the nudging click at the middle of the canvas
    XMoveResizeWindow(dpy(), window, 0, 0, width, height);
    XSync(dpy(), False);
    settle();
    framesUntil([] { return gfx::drawing.overlay.font != nullptr; });
    ASSERT_TRUE(gfx::drawing.overlay.font) << "the desktop's font";
    key(XK_F12, true);
    bool shown = false;
    for (int i = 0; i < 120 && !shown; ++i) nudgedFrame(), shown = screenShowsRed();
    EXPECT_TRUE(shown) << "the recording sign";
    key(XK_F12, true);
    EXPECT_TRUE(framesUntil([&] { return xtest::fileExists(dir + "/screenrec000.gif"); }));

    gfx::showMessage(true, "Screenshot could not be saved: " + std::string(120, 'w') + " the end");
    nudgedFrame();
    const gfx::OverlayLayout &layout = gfx::overlayLayout();
    std::vector<std::string> cut;
    for (std::size_t i = 0; i < layout.shown; ++i) {
        const gfx::OverlayLine &line = layout.lines[i];
        EXPECT_LE(line.box.x + line.box.w, width) << line.text;
        EXPECT_LE(line.box.y + line.box.h, height) << line.text;
        if (line.warning) cut.push_back(line.text);
    }
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].rfind("Screenshot could not be saved: www", 0), 0u) << cut[0];
    EXPECT_EQ(cut[0].substr(cut[0].size() - 3), "...") << cut[0];
    bool amberShown = false;
    for (int i = 0; i < 50 && !amberShown; ++i) {
        const xtest::Picture p = xtest::grabScreen(server, window);
        amberShown = xtest::contains(p, xtest::kWarningAmber);
        if (!amberShown) nudgedFrame();
    }
    EXPECT_TRUE(amberShown) << "the warning in sight";
}

INSTANTIATE_TEST_SUITE_P(Library, Presenting, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Partial" : "FullFrame"; });

// A first frame that draws more than a clear is drawn whole, on both present paths.
TEST(FirstFrame, ThatDrawsMoreThanAClearIsDrawnWhole) {
    xtest::Server server;
    char pattern[] = "/tmp/pixmarl-first-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    ASSERT_EQ(chdir(pattern), 0);
    setenv("DISPLAY", server.display().c_str(), 1);
    InitWindow(kWidth, kHeight, "first");
    ASSERT_TRUE(IsWindowReady());
    SetTargetFPS(60);
    ClearBackground(RAYWHITE);
    BeginDrawing();
    DrawRectangle(100, 200, 30, 40, BLACK);
    DrawRectangle(1270, 710, 20, 20, BLACK);  // clipped to the canvas from the start
    EndDrawing();
    xtest::Picture model = xtest::Picture::blank();
    model.fill(100, 200, 30, 40, xtest::kInk);
    model.fill(1270, 710, 10, 10, xtest::kInk);
    Window window = 0;
    std::string difference = "not shown";
    xtest::waitUntil(  // the server shows it in its own time
        [&] {
            if ((window = xtest::viewableWindowOf(server.connection(), getpid())))
                difference = xtest::difference(model, xtest::grabScreen(server, window));
            return difference.empty() || (xtest::pause(20ms), false);
        },
        xtest::kPatience);
    EXPECT_EQ(difference, "");
    CloseWindow();
    std::filesystem::remove_all(pattern);
}

// Five quick captures, one of which failed: the warning keeps its place and
// its five seconds; the routine notes after it give way instead.
TEST(Messages, AWarningIsNeverPushedOutByRoutineNotes) {
    auto &overlay = gfx::drawing.overlay;
    overlay.font = reinterpret_cast<gfx::Font *>(&overlay);  // stands for a font: only whether there is one matters here
    gfx::showMessage(false, "Saved screenshot000.png");
    gfx::showMessage(false, "Saved screenshot001.png");
    gfx::showMessage(true, "Screenshot could not be saved: No space left on device");
    for (const char *text : {"Saved screenshot002.png", "Saved screenshot003.png", "Saved screenshot004.png"})
        gfx::showMessage(false, text);
    std::vector<std::string> shown;
    for (const gfx::OverlayMessage &m : overlay.messages) shown.push_back(m.text);
    EXPECT_EQ(shown, (std::vector<std::string>{"Screenshot could not be saved: No space left on device",
                                               "Saved screenshot002.png", "Saved screenshot003.png",
                                               "Saved screenshot004.png"}));
    overlay = gfx::OverlayState{};
}

// Any size the API accepts is safe, even one smaller than the recording sign.
TEST(TinyWindow, RecordsWithoutTouchingAnythingOutsideTheCanvas) {
    xtest::Server server;
    char pattern[] = "/tmp/pixmarl-tiny-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    ASSERT_EQ(chdir(pattern), 0);
    setenv("DISPLAY", server.display().c_str(), 1);
    InitWindow(48, 20, "tiny");
    ASSERT_TRUE(IsWindowReady());
    SetTargetFPS(60);
    ClearBackground(RAYWHITE);
    Display *dpy = server.connection();
    const Window window = xtest::viewableWindowOf(dpy, getpid());
    XSetInputFocus(dpy, window, RevertToPointerRoot, CurrentTime);
    const KeyCode control = XKeysymToKeycode(dpy, XK_Control_L), f12 = XKeysymToKeycode(dpy, XK_F12);
    XTestFakeKeyEvent(dpy, control, True, CurrentTime);
    XTestFakeKeyEvent(dpy, f12, True, CurrentTime);
    XTestFakeKeyEvent(dpy, f12, False, CurrentTime);
    XTestFakeKeyEvent(dpy, control, False, CurrentTime);
    XSync(dpy, False);
    for (int i = 0; i < 90; ++i) {  // each frame changes the canvas, so none sleeps
        BeginDrawing();
        DrawRectangle(10 + i % 2, 5, 5, 5, i % 2 ? BLACK : RAYWHITE);
        EndDrawing();
    }
    CloseWindow();
    const xtest::Gif gif = xtest::readGif(std::string(pattern) + "/screenrec000.gif");
    ASSERT_EQ(gif.error, "");
    EXPECT_EQ(gif.frames.front().width, 48);
    EXPECT_EQ(gif.frames.front().height, 20);
    std::filesystem::remove_all(pattern);
}

}  // namespace
