// Screenshots and GIF recordings, taken with the program's own keys and
// decoded with the same libraries.
#include <gtest/gtest.h>

#include "toy.h"
#include "xsession.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace xtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

TEST_F(Capture, ScreenshotsAreTheCanvasNumberedInTurn) {
    // Ink is a 10 by 10 square, so the stamp at (1275, 715) on the 1280 by 720 canvas keeps only
    // its first 5 columns and 5 rows. The comparison with the model therefore covers clipping at
    // the far corner as well as a whole square.
    stamp(100, 100);
    stamp(1275, 715);
    app.tapKey(XK_F12);
    // The log line has to come before the file is read: the key press only asks for the capture,
    // and a read straight after it could find no file yet.
    ASSERT_TRUE(app.waitForOutput("INFO: SYSTEM: [screenshot000.png] Screenshot taken successfully")) << app.out();
    std::string error;
    Picture shot = readPng(file("screenshot000.png"), &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(difference(model, shot), "");
    EXPECT_TRUE(app.waitForPicture(shot)) << "the screenshot shows what the window shows, once the message has gone";

    stamp(200, 300);
    app.tapKey(XK_F12);
    ASSERT_TRUE(app.waitForOutput("[screenshot001.png] Screenshot taken successfully")) << app.out();
    EXPECT_EQ(difference(model, readPng(file("screenshot001.png"))), "");
    EXPECT_EQ(listDir(app.dir()), (std::vector<std::string>{"screenshot000.png", "screenshot001.png"}))
        << "no temporary file is left behind";
}

TEST_F(Capture, PressesInOneFrameAreEachCounted) {
    app.moveTo(600, 500);
    app.button(kLeft, true);  // frames run at their full rate: the keys arrive between two polls
    // Gives the press time to take effect, so that the burst below meets frames already running at
    // the full rate.
    pause(100ms);
    // More presses in one frame than captures may wait to be written at once.
    app.tapKeysAtOnce(std::vector<unsigned long>(12, XK_F12));
    // Waits for the line twelve times, once for each press; two presses merged into one would
    // leave the count at eleven and run into the deadline. A sanitized program gets 120 s instead
    // of 20 s because it encodes far more slowly.
    EXPECT_TRUE(app.waitForOutput("Screenshot taken successfully", 12, sanitizerUnderTest().empty() ? 20s : 120s))
        << app.out();
    app.tapKeysAtOnce({XK_F12, XK_F12}, true);
    EXPECT_TRUE(app.waitForOutput("Finish animated GIF recording: screenrec000.gif")) << "started and stopped: "
                                                                                       << app.out();
    // The button stays down until both bursts have been answered, as releasing it earlier would
    // end the full frame rate they rely on.
    app.button(kLeft, false);
    for (int i = 0; i < 12; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "screenshot%03d.png", i);
        EXPECT_EQ(readPng(file(name)).width, kWidth) << name;
    }
    EXPECT_EQ(readGif(file("screenrec000.gif")).error, "");
}

TEST_F(Capture, AControlHeldSinceBeforeTheFocusCameCounts) {
    Display *dpy = Server::get().connection();
    // With the focus set to None the key press below reaches no window, so the program gets no
    // event for Control going down and has to learn of it from the keyboard's state. Xlib buffers
    // requests, hence the XSync: the focus must have moved before the key does.
    XSetInputFocus(dpy, None, RevertToNone, CurrentTime);  // another window has the keyboard
    XSync(dpy, False);
    app.key(XK_Control_L, true);
    pause(50ms);
    XSetInputFocus(dpy, app.window(), RevertToPointerRoot, CurrentTime);
    XSync(dpy, False);
    pause(50ms);
    app.tapKey(XK_F12);
    app.key(XK_Control_L, false);
    EXPECT_TRUE(app.waitForOutput("INFO: SYSTEM: Start animated GIF recording\n")) << app.out();
    // Had Control been missed, F12 would have counted as a plain press and taken a screenshot, so
    // the absence of that word is half of the result.
    EXPECT_EQ(app.out().find("Screenshot"), std::string::npos) << app.out();
}

// The earlier files must be there before the program starts, so this test makes its own directory
// and hands it over as workDir. Each kind of file is numbered by itself: screenshots 000 and 001
// are taken, so the next is 002, while the one recording, 000, makes the next 001.
TEST(CaptureNumbering, ANewRunLeavesEarlierFilesAlone) {
    char pattern[] = "/tmp/pixmarl-keep-XXXXXX";
    // mkdtemp writes the unique name over the X's in pattern, so dir can be copied from it only
    // afterwards.
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string dir = pattern;
    for (const char *name : {"screenshot000.png", "screenshot001.png", "screenrec000.gif"})
        std::ofstream(dir + "/" + name) << "earlier work: " << name;
    {
        Options options;
        options.workDir = dir;
        Program app(options);
        app.waitForWindow();
        app.tapKey(XK_F12);
        EXPECT_TRUE(app.waitForOutput("[screenshot002.png] Screenshot taken successfully")) << app.out();
        app.tapKeyWithLeftControl(XK_F12);
        EXPECT_TRUE(app.waitForOutput("INFO: SYSTEM: Start animated GIF recording\n")) << app.out();
        app.tapKeyWithLeftControl(XK_F12);
        EXPECT_TRUE(app.waitForOutput("Finish animated GIF recording: screenrec001.gif")) << app.out();
        app.tapKey(XK_Escape);
        EXPECT_EQ(app.waitExit(), 0);
    }
    // Each file was filled with text that includes its own name, so a file replaced or swapped
    // with another shows up here.
    for (const char *name : {"screenshot000.png", "screenshot001.png", "screenrec000.gif"})
        EXPECT_EQ(readFile(dir + "/" + name), std::string("earlier work: ") + name);
    EXPECT_EQ(readGif(dir + "/screenrec001.gif").error, "");
    EXPECT_EQ(readPng(dir + "/screenshot002.png").width, kWidth);
    std::filesystem::remove_all(dir);
}

TEST_F(Capture, ARecordingPlaysInRealTimeAndEndsOnTheCanvas) {
    stamp(50, 50);
    app.tapKeyWithLeftControl(XK_F12);
    const auto started = Clock::now();
    ASSERT_TRUE(app.waitForOutput("INFO: SYSTEM: Start animated GIF recording\n")) << app.out();
    drag(100, 700, 400);
    drag(700, 1200, 600);
    pause(1000ms);  // a still second: no frames, the last one is held
    app.tapKeyWithLeftControl(XK_F12);
    // The clock is read right after the stopping key and before the wait for the log, so the time
    // spent finishing the file does not count as recorded time.
    const double recorded = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_TRUE(app.waitForOutput("INFO: SYSTEM: Finish animated GIF recording: screenrec000.gif")) << app.out();

    Gif gif = readGif(file("screenrec000.gif"));
    ASSERT_EQ(gif.error, "");
    // GIF delays are in hundredths of a second, so the sum is divided by 100. The margin grows
    // with the length: a recording of 4 s may be out by 0.2 s.
    EXPECT_NEAR(gif.delaySum() / 100.0, recorded, 0.05 * recorded) << "plays in real time";
    EXPECT_GE(gif.frames.size(), 10u) << "frames all through the strokes";
    // At 60 frames a second, every second frame makes 30 a second; 4 s of recording allow 30 * 4 +
    // 2 = 122 frames.
    EXPECT_LE(gif.frames.size(), 30 * recorded + 2) << "at most a frame every second frame";
    // The last two delays are added because the still second may be split between them; 90
    // hundredths leave some room below the full 100.
    EXPECT_GE(gif.delays[gif.delays.size() - 2] + gif.delays.back(), 90) << "the still second is held, not filled";
    // grab() takes what the window shows, overlays included, so they must have gone before it can
    // be compared with a recorded frame.
    ASSERT_TRUE(app.waitFor(nothingOver)) << "the sign and the message have gone";
    EXPECT_EQ(difference(app.grab(), gif.frames.back()), "") << "the last frame is the canvas";
    EXPECT_EQ(difference(model, gif.frames.front()), "") << "the first frame is the canvas at the start";
}

TEST_F(Capture, TheIndicatorIsOnScreenOnlyNeverInTheCanvasOrFiles) {
    stamp(20, 700);  // where the indicator goes
    app.tapKeyWithLeftControl(XK_F12);
    ASSERT_TRUE(app.waitFor([](const Picture &p) { return contains(p, kRecordingRed); })) << "shown while recording";
    ASSERT_TRUE(app.waitFor([](const Picture &p) { return !contains(p, kRecordingRed); })) << "it blinks";
    app.tapKey(XK_F12);
    ASSERT_TRUE(app.waitForOutput("[screenshot000.png] Screenshot taken successfully")) << app.out();
    app.tapKeyWithLeftControl(XK_F12);
    ASSERT_TRUE(app.waitForOutput("Finish animated GIF recording")) << app.out();

    EXPECT_EQ(difference(model, readPng(file("screenshot000.png"))), "");
    Gif gif = readGif(file("screenrec000.gif"));
    ASSERT_EQ(gif.error, "");
    // The indicator blinks, so a leak into the recording might touch just some frames; each one is
    // compared.
    for (const Picture &frame : gif.frames) EXPECT_EQ(difference(model, frame), "");
    EXPECT_TRUE(app.waitForPicture(model)) << difference(model, app.grab());
}

TEST_F(Capture, AScreenshotTakenWhileRecordingIsWholeToTheLastPixel) {
    app.tapKeyWithLeftControl(XK_F12);
    ASSERT_TRUE(app.waitForOutput("INFO: SYSTEM: Start animated GIF recording\n")) << app.out();
    // Stamps through the canvas, one in each corner (the recording sign covers none of them).
    Picture model = Picture::blank();
    const auto stamp = [&](int x, int y) {
        model.fill(x, y, 10, 10, kInk);
        app.moveTo(x, y);
        app.click(kLeft);
        // Checks opposite corners of the square, since one pixel could show ink from a neighbour.
        // For the stamp at (1270, 710) the second is (1279, 719), the canvas's last pixel.
        ASSERT_TRUE(app.waitFor([x, y](const Picture &p) { return p.at(x, y) == kInk && p.at(x + 9, y + 9) == kInk; }));
    };
    for (int i = 0; i < 8; ++i) stamp(100 + i * 130, 80 + i * 70);
    for (auto [x, y] : {std::pair{0, 0}, {1270, 0}, {1270, 710}, {300, 710}}) stamp(x, y);
    // A copy, so the stamp made after the screenshot changes model alone: the PNG must lack the
    // ink at (640, 600) and the recording's last frame must have it.
    const Picture atTheKey = model;
    app.tapKey(XK_F12);
    ASSERT_TRUE(app.waitForOutput("[screenshot000.png] Screenshot taken successfully")) << app.out();
    stamp(640, 600);  // drawing goes on into the recording
    app.tapKeyWithLeftControl(XK_F12);
    ASSERT_TRUE(app.waitForOutput("Finish animated GIF recording: screenrec000.gif")) << app.out();
    EXPECT_EQ(difference(atTheKey, readPng(file("screenshot000.png"))), "") << "every pixel of its moment";
    const Gif gif = readGif(file("screenrec000.gif"));
    ASSERT_EQ(gif.error, "");
    EXPECT_EQ(difference(model, gif.frames.back()), "");
}

TEST_F(Capture, AReadOnlyDirectoryIsReportedAndDrawingGoesOn) {
    // The program runs as an ordinary user, for whom a folder's permissions hold.
    ASSERT_EQ(chmod(app.dir().c_str(), 0555), 0);
    app.tapKey(XK_F12);
    EXPECT_TRUE(app.waitForOutput("WARNING: SYSTEM: Screenshot could not be saved: Permission denied")) << app.out();
    app.tapKeyWithLeftControl(XK_F12);
    // No second press is sent to stop the recording, so the failure has to be reported without
    // one.
    EXPECT_TRUE(app.waitForOutput("WARNING: SYSTEM: Animated GIF recording failed and was not kept: Permission denied"))
        << app.out();
    EXPECT_EQ(app.out().find("Screenshot taken successfully"), std::string::npos);
    app.moveTo(640, 360);
    app.click(kLeft);
    EXPECT_TRUE(app.waitFor([](const Picture &p) { return p.at(640, 360) == kInk; })) << "drawing goes on";
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0);
}

// Started from the menu with no folder to save in (the launcher says why):
// the window opens, and the first capture is answered there.
TEST(CaptureMessages, WithoutAFolderToSaveInTheFirstCaptureSaysWhyInTheWindow) {
    Options options;
    options.env = {{"PIXMARL_NO_FOLDER", "no home folder is set (HOME is empty)"}};
    Program app(options);
    app.waitForWindow();
    ASSERT_TRUE(app.waitForOutput("INFO: TEXT: Messages are shown in")) << app.out();
    app.tapKey(XK_F12);
    EXPECT_TRUE(app.waitForOutput("WARNING: SYSTEM: Captures cannot be saved: no home folder is set (HOME is empty)"))
        << app.out();
    EXPECT_TRUE(app.waitFor([](const Picture &p) { return contains(p, kWarningAmber); })) << "in the window";
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0);
    // Looked at after the exit, when the program can no longer write a late file.
    EXPECT_EQ(listDir(app.dir()), std::vector<std::string>{}) << "nothing saved anywhere";
}

}  // namespace
