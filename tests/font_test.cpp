// The desktop's font for the window's messages, looked for in a process of
// its own: slow, stuck, missing or dying searches, the terminal's signals,
// and the descriptors it must never take.
#include <gtest/gtest.h>

#include "toy.h"
#include "xsession.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace xtest;
using namespace std::chrono_literals;

namespace {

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
    ASSERT_TRUE(app.waitUntilAsleep()) << "the message waits for the font";
    const long asleep = frameThreadWakeups(app.pid());
    EXPECT_TRUE(holdsThroughout(app, nothingOver, 3000ms)) << "nothing shows while the font is looked for";
    const long after = frameThreadWakeups(app.pid());
    ASSERT_GE(after, 0) << "still running\n" << app.err();
    EXPECT_LE(after - asleep, 2) << "no frames while it waits\n" << app.out();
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
