// Screenshots and GIF recordings, taken with the program's own keys and
// decoded with the same libraries.
#include <gtest/gtest.h>

#include "xsession.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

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
    EXPECT_TRUE(app.waitForOutput("Screenshot taken successfully", 12, 20s)) << app.out();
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

// Polls the window for `duration`; answers whether pred held at every look.
bool holdsThroughout(const Program &app, const std::function<bool(const Picture &)> &pred,
                     std::chrono::milliseconds duration) {
    const double end = monotonicNow() + duration.count() / 1000.0;
    while (monotonicNow() < end)
        if (!pred(app.grab())) return false;
    return true;
}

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

TEST(CaptureMessages, WithoutAnyFontTheyStayInTheLogAndTheRunGoesOn) {
    char pattern[] = "/tmp/pixmarl-nofont-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string config = std::string(pattern) + "/fonts.conf";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n";
    giveToProgramUser(pattern), giveToProgramUser(config);  // the user's own settings
    Options options;
    options.env = {{"FONTCONFIG_FILE", config}};
    Program app(options);
    app.waitForWindow();
    EXPECT_TRUE(app.waitForOutput("WARNING: TEXT: No font found")) << app.out();
    app.tapKey(XK_F12);
    ASSERT_TRUE(app.waitForOutput("[screenshot000.png] Screenshot taken successfully")) << app.out();
    EXPECT_TRUE(holdsThroughout(app, nothingOver, 500ms)) << "nothing over the canvas";
    Picture model = Picture::blank();
    EXPECT_EQ(app.stampInk(300, 300, model), "") << "drawing goes on";
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0);
    std::filesystem::remove_all(pattern);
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

// A folder of fonts for the program's user with one bitmap face (BDF, one bit
// a pixel, 15 pixels high) whose printable ASCII glyphs are solid blocks, or
// blank (a face that opens but draws nothing), and the fontconfig file that
// names only it.
std::string bitmapFontConfig(const std::string &dir, bool blank) {
    std::ofstream bdf(dir + "/block.bdf");
    bdf << "STARTFONT 2.1\nFONT -misc-block-medium-r-normal--15-150-75-75-c-80-iso10646-1\nSIZE 15 75 75\n"
           "FONTBOUNDINGBOX 8 15 0 -3\nSTARTPROPERTIES 6\nCHARSET_REGISTRY \"ISO10646\"\nCHARSET_ENCODING \"1\"\n"
           "FAMILY_NAME \"Block\"\nPIXEL_SIZE 15\nFONT_ASCENT 12\nFONT_DESCENT 3\nENDPROPERTIES\nCHARS 95\n";
    for (int code = 0x20; code < 0x7F; ++code) {
        bdf << "STARTCHAR c" << code << "\nENCODING " << code << "\nSWIDTH 533 0\nDWIDTH 8 0\nBBX 8 15 0 -3\nBITMAP\n";
        for (int row = 0; row < 15; ++row) bdf << (blank || code == 0x20 || row < 2 ? "00" : "7E") << "\n";
        bdf << "ENDCHAR\n";
    }
    bdf << "ENDFONT\n";
    bdf.close();
    const std::string config = dir + "/fonts.conf";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<fontconfig><dir>" << dir << "</dir><cachedir>" << dir
                          << "/cache</cachedir></fontconfig>\n";
    for (const std::string &path : {dir, dir + "/block.bdf", config}) giveToProgramUser(path);
    return config;
}

TEST(CaptureMessages, ABitmapFaceIsReadBitByBitAndABlankOneLeavesThemInTheLog) {
    for (bool blank : {false, true}) {
        SCOPED_TRACE(blank ? "a face that draws nothing" : "a bitmap face");
        char pattern[] = "/tmp/pixmarl-bitmap-font-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        Options options;
        options.env = {{"FONTCONFIG_FILE", bitmapFontConfig(pattern, blank)}};
        Program app(options);
        app.waitForWindow();
        app.tapKey(XK_F12);
        ASSERT_TRUE(app.waitForOutput("[screenshot000.png] Screenshot taken successfully")) << app.out();
        if (blank) {
            EXPECT_TRUE(app.waitForOutput("WARNING: TEXT: No font found")) << app.out();
            EXPECT_TRUE(holdsThroughout(app, nothingOver, 500ms)) << "nothing over the canvas";
        } else {
            // The message's panel, and the blocks of its letters in the text colour on it.
            EXPECT_TRUE(app.waitFor([](const Picture &p) {
                if (nothingOver(p)) return false;
                for (int x = kOverlayX; x < kOverlayX + 150; ++x)
                    for (int y = kOverlayY - 12; y <= kOverlayY; ++y)
                        if (p.at(x, y) == kPaper) return true;  // the text colour is the paper's
                return false;
            })) << app.out();
            EXPECT_EQ(app.out().find("No font found"), std::string::npos) << app.out();
        }
        app.tapKey(XK_Escape);
        EXPECT_EQ(app.waitExit(), 0);
        std::filesystem::remove_all(pattern);
    }
}

// A FIFO named like a font file in the font folder: fontconfig's scan opens
// it and waits there for a writer that never comes. Only the messages wait.
TEST(CaptureMessages, AFontFileThatNeverOpensHoldsUpNoFileAndNotTheExit) {
    char pattern[] = "/tmp/pixmarl-fifo-font-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string dir = pattern, config = dir + "/fonts.conf";
    ASSERT_EQ(mkfifo((dir + "/x.ttf").c_str(), 0644), 0);
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<fontconfig><dir>" << dir << "</dir><cachedir>" << dir
                          << "/cache</cachedir></fontconfig>\n";
    for (const std::string &path : {dir, dir + "/x.ttf", config}) giveToProgramUser(path);
    Options options;
    options.env = {{"FONTCONFIG_FILE", config}};
    Program app(options);
    app.waitForWindow();
    app.tapKey(XK_F12);
    ASSERT_TRUE(app.waitForOutput("[screenshot000.png] Screenshot taken successfully")) << app.out();
    Picture model = Picture::blank();
    EXPECT_EQ(app.stampInk(300, 300, model), "") << "drawing goes on";
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0) << app.out();
    EXPECT_EQ(app.out().find("No font found"), std::string::npos) << "the search never ended: " << app.out();
    std::filesystem::remove_all(pattern);
}

// The program's own child processes (the font search), by id.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::istringstream list(readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    std::vector<pid_t> children;
    for (pid_t child; list >> child;) children.push_back(child);
    return children;
}

// A font folder with the block face and a FIFO named like a font file:
// fontconfig's scan waits in the FIFO's open until someone opens it for
// writing. Answers the fontconfig file.
std::string heldUpFontConfig(const std::string &dir) {
    const std::string config = bitmapFontConfig(dir, false);
    if (mkfifo((dir + "/x.ttf").c_str(), 0644) == 0) giveToProgramUser(dir + "/x.ttf");
    return config;
}

// Lets a search waiting in the FIFO's open through: it reads an empty file.
void letThrough(const std::string &dir) {
    const int writer = open((dir + "/x.ttf").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
}

// A font search that takes longer than a message's time (a cold font cache,
// a slow home folder): the screenshot's message, which came 3 s before the
// font, still shows once the font is there.
TEST(CaptureMessages, AMessageThatWaitedForTheFontShowsOnceItIsFound) {
    char pattern[] = "/tmp/pixmarl-slow-font-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string dir = pattern;
    Options options;
    options.env = {{"FONTCONFIG_FILE", heldUpFontConfig(dir)}};
    Program app(options);
    app.waitForWindow();
    app.tapKey(XK_F12);
    ASSERT_TRUE(app.waitForOutput("[screenshot000.png] Screenshot taken successfully")) << app.out();
    EXPECT_TRUE(holdsThroughout(app, nothingOver, 3000ms)) << "nothing shows while the font is looked for";
    ASSERT_TRUE(waitUntil(
        [&] {
            letThrough(dir);
            return app.out().find("INFO: TEXT: Messages are shown in Block") != std::string::npos;
        },
        10s))
        << app.out();
    EXPECT_TRUE(app.waitFor([](const Picture &p) { return !nothingOver(p); })) << "the message shows";
    EXPECT_TRUE(app.waitFor(nothingOver)) << "and goes after its time";
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0);
    std::filesystem::remove_all(pattern);
}

// The search answers and is gone, whether SIGCHLD is as usual or inherited
// as ignored; messages show, and the run ends as ever.
TEST(CaptureMessages, TheFontSearchIsGoneOnceItHasAnswered) {
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGCHLD inherited as ignored" : "SIGCHLD as usual");
        Options options;
        if (ignored) options.ignoredSignals = {SIGCHLD};
        Program app(options);
        app.waitForWindow();
        ASSERT_TRUE(app.waitForOutput("INFO: TEXT: Messages are shown in")) << app.out();
        EXPECT_TRUE(waitUntil([&] { return childrenOf(app.pid()).empty(); }, 5s)) << "no process left behind";
        app.tapKey(XK_F12);
        EXPECT_TRUE(app.waitFor([](const Picture &p) { return !nothingOver(p); })) << "the message shows";
        app.tapKey(XK_Escape);
        EXPECT_EQ(app.waitExit(), 0) << app.out();
    }
}

// Control+C in a terminal signals the whole job. It ends the run, as the
// close button does, and the screenshot on its way to slow storage is
// finished meanwhile; the font search, though it was looking, is no part of
// the job: the log never says "No font found" for it.
TEST(CaptureMessages, ControlCToTheWholeJobEndsTheRunNotTheFontSearch) {
    char pattern[] = "/tmp/pixmarl-job-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string dir = pattern;
    Options options;
    options.env = {{"FONTCONFIG_FILE", heldUpFontConfig(dir)}, {"PIXMARL_FS_SHIM", "slow:200-400"}};
    options.preload = FS_SHIM;
    options.ownJob = true;
    Program app(options);
    app.waitForWindow();  // the search has been told to look, and waits in the FIFO's open for good
    ASSERT_EQ(childrenOf(app.pid()).size(), 1u) << "the search";
    app.tapKey(XK_F12);
    ASSERT_TRUE(waitUntil([&] { return !temporaryFiles(app.dir()).empty(); }, 5s)) << "being written";
    ASSERT_EQ(kill(-app.pid(), SIGINT), 0);
    EXPECT_EQ(app.waitExit(), 0) << app.out();
    EXPECT_TRUE(fileExists(app.dir() + "/screenshot000.png"));
    EXPECT_EQ(app.out().find("No font found"), std::string::npos) << app.out();
    EXPECT_EQ(app.out().find("TEXT:"), std::string::npos) << "the search was still looking: " << app.out();
    std::filesystem::remove_all(pattern);
}

// A search that dies without answering (the OOM killer, a crash in a font
// library) found nothing either way, but "No font found" would not be true:
// the log says what happened, and captures go on.
TEST(CaptureMessages, ASearchThatDiesWithoutAnswerIsNotTakenForNoFont) {
    char pattern[] = "/tmp/pixmarl-dead-search-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    Options options;
    options.env = {{"FONTCONFIG_FILE", heldUpFontConfig(pattern)}};
    Program app(options);
    app.waitForWindow();
    const std::vector<pid_t> search = childrenOf(app.pid());
    ASSERT_EQ(search.size(), 1u);
    ASSERT_EQ(kill(search[0], SIGKILL), 0);
    EXPECT_TRUE(app.waitForOutput("WARNING: TEXT: The font search gave no answer (it was ended by signal 9)")) << app.out();
    EXPECT_EQ(app.out().find("No font found"), std::string::npos) << app.out();
    app.tapKey(XK_F12);
    EXPECT_TRUE(app.waitForOutput("[screenshot000.png] Screenshot taken successfully")) << app.out();
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0);
    std::filesystem::remove_all(pattern);
}

// Started with standard input, output and error closed (`pixmarl <&- >&- 2>&-`,
// as some launchers do): each is /dev/null, never a descriptor of the
// library's own, and the run goes on as ever.
TEST(CaptureMessages, StartedWithStandardFilesClosedTheyAreEmptyAndMessagesStillShow) {
    Options options;
    options.standardFilesClosed = true;
    Program app(options);
    app.waitForWindow();
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(app.pid()) + "/fd/" + std::to_string(fd), error);
        EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
    }
    app.tapKey(XK_F12);
    EXPECT_TRUE(app.waitFor([](const Picture &p) { return !nothingOver(p); }, 10s)) << "the message shows";
    EXPECT_TRUE(waitUntil([&] { return fileExists(app.dir() + "/screenshot000.png"); }, 5s));
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0);
}

}  // namespace
