// How the window keeps time: frames while a button is held and none while
// idle or minimised, the moment a screenshot takes within a drag, and how long
// each message about a capture stays on the screen. These tests measure
// seconds and frames against the clock. They bear a CPU-bound loop on each
// core, but not other tests' programs and servers beside them, so the suite
// runs them alone (tests/CMakeLists.txt; by hand: ctest -L timing). The other
// window tests are in x11_tests.
#include <gtest/gtest.h>

#include "toy.h"
#include "xsession.h"

#include <X11/Xutil.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

using namespace xtest;
using namespace std::chrono_literals;

namespace {

// ---- frames ---------------------------------------------------------------------

// What a window manager does to minimise and restore a window: set its
// WM_STATE and unmap or map it.
void setWindowState(Window window, long state) {
    Display *dpy = Server::get().connection();
    const Atom wmState = XInternAtom(dpy, "WM_STATE", False);
    const long data[2] = {state, 0};
    XChangeProperty(dpy, window, wmState, wmState, 32, PropModeReplace, reinterpret_cast<const unsigned char *>(data),
                    2);
    if (state == IconicState)
        XUnmapWindow(dpy, window);
    else
        XMapWindow(dpy, window);
    XSync(dpy, False);
}

bool viewable(Window window) {
    XWindowAttributes attrs;
    return XGetWindowAttributes(Server::get().connection(), window, &attrs) && attrs.map_state == IsViewable;
}

// Alone: it needs more than 15 frames a second while a button is held, which
// a program lagging beside other tests does not keep.
TEST_F(DrawingToy, WhileMinimisedItWaitsAndStillEndsOnASignal) {
    ASSERT_TRUE(waitForFontOutcome(app)) << app.out();
    stamp(640, 360, kLeft);
    app.button(kLeft, true);
    const long held = frameThreadWakeups(app.pid(), 1000ms);  // frames run: the measure sees them
    app.button(kLeft, false);
    setWindowState(app.window(), IconicState);
    EXPECT_TRUE(app.waitFor([](const Picture &p) { return p.at(100, 100) != kPaper; })) << "off the screen";
    const long minimised = frameThreadWakeups(app.pid(), 1000ms);
    EXPECT_LE(minimised, 15) << "no frames while minimised";
    EXPECT_GT(held, 15) << "frames ran while the button was held, so the measure can see them";
    setWindowState(app.window(), NormalState);
    EXPECT_TRUE(app.waitForPicture(model)) << "restored: " << difference(model, app.grab());

    setWindowState(app.window(), IconicState);
    ASSERT_TRUE(waitUntil([&] { return !viewable(app.window()); }, kPatience)) << "minimised again";
    ASSERT_TRUE(app.waitUntilAsleep()) << "the program has read the unmap and sleeps";
    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.waitExit(), 0) << app.err();
}

// Alone: a square for every presented frame of a drag. Beside other tests, a
// lagging program presented frames the pointer had not moved for.
TEST_F(DrawingToy, SleepsWhileNothingHappensAndPresentsASquareAFrameWhileAButtonIsHeld) {
    ASSERT_TRUE(waitForFontOutcome(app)) << app.out();
    ASSERT_TRUE(app.waitUntilAsleep());
    EXPECT_LE(frameThreadWakeups(app.pid(), 1000ms), 3) << "no frames while idle\n" << app.out();
    {
        // Motion alone changes nothing: each move is read, but nothing is presented.
        DamageWatch damage(Server::get().connection(), app.window());
        std::vector<double> presents;
        const double start = monotonicNow();
        for (int i = 0; i < 20; ++i) {
            app.moveTo(100 + i * 7, 100 + i * 3);
            damage.drain(start + (i + 1) * 0.05, presents);
        }
        damage.drain(monotonicNow() + 0.1, presents);
        EXPECT_EQ(presents.size(), 0u) << "the pointer only moved";
    }

    // A drag at about 1000 pixels per second: every frame stamps a square of
    // its own, about 17 pixels after the one before.
    DamageWatch damage(Server::get().connection(), app.window());
    app.moveTo(100, 400);
    app.button(kLeft, true);
    std::vector<double> presents;
    const double start = monotonicNow();
    for (int x = 100; x < 1150; x += 3) {
        app.moveTo(x, 400);
        damage.drain(start + (x - 97) / 1000.0, presents);
    }
    app.button(kLeft, false);
    damage.drain(monotonicNow() + 0.1, presents);
    std::vector<double> middle;  // one second, away from the ends of the drag
    for (double t : presents)
        if (t >= start + 0.02 && t < start + 1.02) middle.push_back(t);
    EXPECT_LE(middle.size(), 61u) << "never more than sixty frames a second";
    const Picture p = app.grab();
    int squares = 0;
    for (int x = 100; x < kWidth; ++x) squares += p.at(x, 405) == kInk && p.at(x - 1, 405) != kInk;
    EXPECT_NEAR(squares, presents.size(), 4) << "a square for every presented frame";
    EXPECT_GE(squares, 10) << "frames ran all through the drag";
}

// ---- captures -------------------------------------------------------------------

// Alone: where the drag had got to when the key was pressed.
TEST_F(Capture, AScreenshotIsTheCanvasOfItsMomentWhileDrawingGoesOn) {
    app.moveTo(100, 300);
    app.button(kLeft, true);
    for (int x = 100; x <= 1100; x += 5) {
        app.moveTo(x, 300);
        pause(8ms);
        if (x == 500) app.tapKey(XK_F12);
    }
    app.button(kLeft, false);
    ASSERT_TRUE(app.waitForOutput("[screenshot000.png] Screenshot taken successfully")) << app.out();
    ASSERT_TRUE(app.waitFor(nothingOver)) << "the message has gone";
    const Picture now = app.grab(), shot = readPng(file("screenshot000.png"));
    ASSERT_EQ(shot.width, kWidth);
    int lastInk = -1;
    for (int x = 0; x < kWidth; ++x)
        if (shot.at(x, 305) == kInk) lastInk = x;
    EXPECT_GE(lastInk, 500);
    EXPECT_LT(lastInk, 1000) << "drawing went on after the key press, and not into the file";
    Picture moment = now;
    moment.fill(lastInk + 1, 0, kWidth, kHeight, kPaper);
    EXPECT_EQ(difference(moment, shot), "") << "the file is the canvas at one moment";
}

// ---- what the window says about each capture ----------------------------------

// Alone: the message's seconds on the screen.
TEST_F(Capture, AScreenshotIsAnsweredInTheWindowForAMomentAndNeverInTheFile) {
    stamp(30, 695);  // under where the message goes
    app.tapKey(XK_F12);
    ASSERT_TRUE(app.waitForOutput("[screenshot000.png] Screenshot taken successfully")) << app.out();
    const double named = monotonicNow();
    EXPECT_TRUE(app.waitFor([](const Picture &p) { return !nothingOver(p); }, 1000ms))
        << "shown once the file has its name";
    EXPECT_TRUE(holdsThroughout(app, [](const Picture &p) { return !nothingOver(p); }, 1000ms))
        << "for a moment, long enough to read";
    EXPECT_TRUE(app.waitForPicture(model, 3s)) << "then gone, the drawing under it whole: " << difference(model, app.grab());
    EXPECT_LT(monotonicNow() - named, 3.0);
    EXPECT_EQ(difference(model, readPng(file("screenshot000.png"))), "") << "no message in the file";
}

// Alone: the sign's time moving on, and the message's seconds on the screen.
TEST_F(Capture, TheRecordingSignShowsTheRunningTimeAndTheSavedFileIsAnnounced) {
    stamp(40, 700);  // under the sign
    app.tapKeyWithLeftControl(XK_F12);
    ASSERT_TRUE(app.waitForOutput("Start animated GIF recording")) << app.out();
    // The time, right of the blinking square, reads 0:00 and then 0:01.
    const auto timeShown = [this] {
        const Picture p = app.grab();
        Picture part = Picture::blank(0);
        part.width = 120, part.height = 30;
        part.pixels.resize(120 * 30);
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 120; ++x) part.pixels[y * 120 + x] = p.at(36 + x, 682 + y);
        return part;
    };
    pause(200ms);
    const Picture early = timeShown();
    pause(1200ms);
    EXPECT_NE(difference(early, timeShown()), "") << "the time moved on";
    app.tapKeyWithLeftControl(XK_F12);
    ASSERT_TRUE(app.waitForOutput("Finish animated GIF recording: screenrec000.gif")) << app.out();
    EXPECT_TRUE(app.waitFor([](const Picture &p) { return !nothingOver(p); }, 1000ms)) << "the saved file is announced";
    EXPECT_TRUE(app.waitForPicture(model, 3s)) << difference(model, app.grab());
    const Gif gif = readGif(file("screenrec000.gif"));
    ASSERT_EQ(gif.error, "");
    for (const Picture &frame : gif.frames) EXPECT_EQ(difference(model, frame), "") << "no sign or message in a frame";
}

// Alone: the warning's seconds on the screen, longer than a saved file's message.
TEST_F(Capture, AFailedScreenshotIsAWarningInTheWindow) {
    ASSERT_EQ(chmod(app.dir().c_str(), 0555), 0);
    app.tapKey(XK_F12);
    ASSERT_TRUE(app.waitForOutput("WARNING: SYSTEM: Screenshot could not be saved")) << app.out();
    EXPECT_TRUE(app.waitFor([](const Picture &p) { return contains(p, kWarningAmber); }, 1000ms))
        << "in the warning colour";
    EXPECT_TRUE(holdsThroughout(app, [](const Picture &p) { return contains(p, kWarningAmber); }, 3000ms))
        << "longer than a saved file's message";
    EXPECT_TRUE(app.waitForPicture(model, 4s)) << difference(model, app.grab());
}

}  // namespace
