// Screenshots and GIF recordings, taken with the program's own keys and
// decoded with the same libraries.
#include <gtest/gtest.h>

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

constexpr int kLeft = 1;
constexpr std::uint32_t kIndicatorRed = 0xE62937;

bool contains(const Picture &p, std::uint32_t rgb) {
    return std::find(p.pixels.begin(), p.pixels.end(), rgb) != p.pixels.end();
}

// Neither the sign nor a message shows (where nothing is drawn).
bool nothingOver(const Picture &p) { return p.at(kOverlayX, kOverlayY) == kPaper; }

class Capture : public ::testing::Test {
  protected:
    void SetUp() override {
        app.waitForWindow();
        // Messages wait for the desktop's font, which is looked for after the first frame.
        ASSERT_TRUE(app.waitForOutput("INFO: TEXT: Messages are shown in")) << app.out();
    }

    void stamp(int x, int y) { ASSERT_EQ(app.stampInk(x, y, model), ""); }

    std::string file(const std::string &name) const { return app.dir() + "/" + name; }

    // A left-button drag across the canvas at about 600 pixels per second.
    void drag(int fromX, int toX, int y) {
        app.moveTo(fromX, y);
        app.button(kLeft, true);
        for (int x = fromX; x <= toX; x += 10) {
            app.moveTo(x, y);
            pause(16ms);
        }
        app.button(kLeft, false);
    }

    Program app;
    Picture model = Picture::blank();
};

TEST_F(Capture, ScreenshotsAreTheCanvasNumberedInTurn) {
    stamp(100, 100);
    stamp(1275, 715);
    app.tapKey(XK_F12);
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

TEST_F(Capture, PressesInOneFrameAreEachCounted) {
    app.moveTo(600, 500);
    app.button(kLeft, true);  // frames run at their full rate: the keys arrive between two polls
    pause(100ms);
    // More presses in one frame than captures may wait to be written at once.
    app.tapKeysAtOnce(std::vector<unsigned long>(12, XK_F12));
    EXPECT_TRUE(app.waitForOutput("Screenshot taken successfully", 12, sanitizerUnderTest().empty() ? 20s : 120s))
        << app.out();
    app.tapKeysAtOnce({XK_F12, XK_F12}, true);
    EXPECT_TRUE(app.waitForOutput("Finish animated GIF recording: screenrec000.gif")) << "started and stopped: "
                                                                                       << app.out();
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
    EXPECT_EQ(app.out().find("Screenshot"), std::string::npos) << app.out();
}

TEST(CaptureNumbering, ANewRunLeavesEarlierFilesAlone) {
    char pattern[] = "/tmp/pixmarl-keep-XXXXXX";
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
    const double recorded = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_TRUE(app.waitForOutput("INFO: SYSTEM: Finish animated GIF recording: screenrec000.gif")) << app.out();

    Gif gif = readGif(file("screenrec000.gif"));
    ASSERT_EQ(gif.error, "");
    EXPECT_NEAR(gif.delaySum() / 100.0, recorded, 0.05 * recorded) << "plays in real time";
    EXPECT_GE(gif.frames.size(), 10u) << "frames all through the strokes";
    EXPECT_LE(gif.frames.size(), 30 * recorded + 2) << "at most a frame every second frame";
    EXPECT_GE(gif.delays[gif.delays.size() - 2] + gif.delays.back(), 90) << "the still second is held, not filled";
    ASSERT_TRUE(app.waitFor(nothingOver)) << "the sign and the message have gone";
    EXPECT_EQ(difference(app.grab(), gif.frames.back()), "") << "the last frame is the canvas";
    EXPECT_EQ(difference(model, gif.frames.front()), "") << "the first frame is the canvas at the start";
}

TEST_F(Capture, TheIndicatorIsOnScreenOnlyNeverInTheCanvasOrFiles) {
    stamp(20, 700);  // where the indicator goes
    app.tapKeyWithLeftControl(XK_F12);
    ASSERT_TRUE(app.waitFor([](const Picture &p) { return contains(p, kIndicatorRed); })) << "shown while recording";
    ASSERT_TRUE(app.waitFor([](const Picture &p) { return !contains(p, kIndicatorRed); })) << "it blinks";
    app.tapKey(XK_F12);
    ASSERT_TRUE(app.waitForOutput("[screenshot000.png] Screenshot taken successfully")) << app.out();
    app.tapKeyWithLeftControl(XK_F12);
    ASSERT_TRUE(app.waitForOutput("Finish animated GIF recording")) << app.out();

    EXPECT_EQ(difference(model, readPng(file("screenshot000.png"))), "");
    Gif gif = readGif(file("screenrec000.gif"));
    ASSERT_EQ(gif.error, "");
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
        ASSERT_TRUE(app.waitFor([x, y](const Picture &p) { return p.at(x, y) == kInk && p.at(x + 9, y + 9) == kInk; }));
    };
    for (int i = 0; i < 8; ++i) stamp(100 + i * 130, 80 + i * 70);
    for (auto [x, y] : {std::pair{0, 0}, {1270, 0}, {1270, 710}, {300, 710}}) stamp(x, y);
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
    EXPECT_TRUE(app.waitForOutput("WARNING: SYSTEM: Animated GIF recording failed and was not kept: Permission denied"))
        << app.out();
    EXPECT_EQ(app.out().find("Screenshot taken successfully"), std::string::npos);
    app.moveTo(640, 360);
    app.click(kLeft);
    EXPECT_TRUE(app.waitFor([](const Picture &p) { return p.at(640, 360) == kInk; })) << "drawing goes on";
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0);
}

// ---- what the window says about each capture ----------------------------------

constexpr std::uint32_t kWarningAmber = 0xFFC125;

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
    EXPECT_EQ(listDir(app.dir()), std::vector<std::string>{}) << "nothing saved anywhere";
}

}  // namespace
