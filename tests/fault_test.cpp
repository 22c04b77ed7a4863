// Faults from outside while the program runs: each ends in a clear message,
// and nothing is left half-written or overwritten.
#include <gtest/gtest.h>

#include "xsession.h"

#include <filesystem>

using namespace xtest;
using namespace std::chrono_literals;

namespace {

constexpr int kLeft = 1;

bool onlyFinishedFiles(const std::string &dir) {
    for (const std::string &name : listDir(dir))
        if (name.find(".part") != std::string::npos) return false;
    return true;
}

void scribble(const Program &app, int rows) {
    static int next = 0;
    for (int row = next; row < next + rows; ++row) {
        app.moveTo(40, 40 + row * 30);
        app.button(kLeft, true);
        for (int x = 40; x < 1240; x += 60) {
            app.moveTo(x, 40 + row * 30 + (x / 60 % 2) * 12);
            pause(17ms);
        }
        app.button(kLeft, false);
    }
    next += rows;
}

TEST(Faults, TheDirectoryRemovedDuringARecordingIsReported) {
    Program app;
    app.waitForWindow();
    app.tapKeyWithLeftControl(XK_F12);
    ASSERT_TRUE(app.waitForOutput("Start animated GIF recording")) << app.out();
    std::filesystem::remove_all(app.dir());  // as root, removing is what reliably stops writes
    app.moveTo(100, 100);
    app.click(kLeft);
    app.tapKeyWithLeftControl(XK_F12);
    EXPECT_TRUE(app.waitForOutput("WARNING: SYSTEM: Animated GIF recording could not be given its name: No such "
                                  "file or directory; it is lost with its directory"))
        << app.out();
    EXPECT_EQ(app.out().find("Finish animated GIF recording"), std::string::npos) << app.out();
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0);
}

TEST(Faults, TheFileSizeLimitFailsTheWriteNotTheProgramAndKeepsWhatWasRecorded) {
    Options options;
    options.fileSizeLimit = 4096;  // far below a screenshot, a little above a GIF's first frame
    Program app(options);
    app.waitForWindow();
    app.tapKey(XK_F12);
    EXPECT_TRUE(app.waitForOutput("WARNING: SYSTEM: Screenshot could not be saved: File too large")) << app.out();

    app.tapKeyWithLeftControl(XK_F12);
    ASSERT_TRUE(app.waitForOutput("Start animated GIF recording")) << app.out();
    const std::string stopped = "WARNING: SYSTEM: Animated GIF recording stopped early: File too large; the first ";
    for (int rows = 0; rows < 20 && app.out().find(stopped) == std::string::npos; rows += 2) scribble(app, 2);
    ASSERT_TRUE(app.waitForOutput(stopped)) << app.out();
    EXPECT_NE(app.out().find("were kept as screenrec000.gif"), std::string::npos) << app.out();
    EXPECT_EQ(app.out().find("Finish animated GIF recording"), std::string::npos);

    EXPECT_TRUE(app.waitFor([](const Picture &p) { return p.at(40, 40) == kInk; })) << "still drawing";
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0) << app.err();
    EXPECT_EQ(listDir(app.dir()), std::vector<std::string>{"screenrec000.gif"}) << "nothing half-written is left";
    const Gif gif = readGif(app.dir() + "/screenrec000.gif");
    EXPECT_EQ(gif.error, "");
    EXPECT_GE(gif.frames.size(), 2u) << "the frames up to the limit";
    EXPECT_EQ(difference(Picture::blank(), gif.frames.front()), "");
}

TEST(Faults, LosingTheXServerEndsTheRunAndKeepsTheRecording) {
    Server server;
    Options options;
    options.server = &server;
    Program app(options);
    app.waitForWindow();
    app.tapKeyWithLeftControl(XK_F12);
    ASSERT_TRUE(app.waitForOutput("Start animated GIF recording")) << app.out();
    app.moveTo(300, 200);
    app.click(kLeft);
    ASSERT_TRUE(app.waitFor([](const Picture &p) { return p.at(300, 200) == kInk; }));
    pause(400ms);

    server.stop();
    const int status = app.waitExit();
    EXPECT_GT(status, 0) << "a non-zero exit status, not a crash";
    EXPECT_NE(app.err().find("lost the connection to the X server"), std::string::npos) << app.err();
    Gif gif = readGif(app.dir() + "/screenrec000.gif");
    ASSERT_EQ(gif.error, "");
    Picture model = Picture::blank();
    model.fill(300, 200, 10, 10, kInk);
    EXPECT_EQ(difference(model, gif.frames.back()), "");
    EXPECT_TRUE(onlyFinishedFiles(app.dir()));
}

}  // namespace
