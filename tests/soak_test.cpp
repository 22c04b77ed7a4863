// A minute of random use: drags with either or both buttons, taps,
// screenshots and recordings. Afterwards the program is alive, every file it
// wrote decodes, the window shows what the last screenshot holds, and it
// ends cleanly. Run in the sanitizer build, where any memory error or leak
// on the way fails the run.
#include <gtest/gtest.h>

#include "xsession.h"

#include <cstdlib>
#include <random>

using namespace xtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long setting(const char *name, long fallback) {
    const char *value = std::getenv(name);
    return value && *value ? std::strtol(value, nullptr, 10) : fallback;
}

TEST(Soak, AMinuteOfRandomUse) {
    const unsigned seed = static_cast<unsigned>(setting("PIXMARL_SOAK_SEED", 20261215));
    const auto length = std::chrono::seconds(setting("PIXMARL_SOAK_SECONDS", 60));
    RecordProperty("seed", static_cast<int>(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    Program app;
    app.waitForWindow();
    const auto start = Clock::now();
    int actions = 0, screenshotsAsked = 0, toggles = 0;
    while (Clock::now() - start < length) {
        ++actions;
        const int action = pick(0, 99);
        if (action < 45) {  // drag with left, right or both
            const int which = pick(0, 2);
            const std::vector<int> buttons = which == 0 ? std::vector<int>{1} : which == 1 ? std::vector<int>{3}
                                                                                            : std::vector<int>{1, 3};
            int x = pick(-20, 1290), y = pick(-20, 730);
            const int toX = pick(0, 1279), toY = pick(0, 719), steps = pick(3, 30);
            app.moveTo(x, y);
            for (int b : buttons) app.button(b, true);
            for (int i = 1; i <= steps; ++i) {
                app.moveTo(x + (toX - x) * i / steps, y + (toY - y) * i / steps);
                pause(16ms);
            }
            for (int b : buttons) app.button(b, false);
        } else if (action < 75) {
            app.moveTo(pick(0, 1279), pick(0, 719));
            app.click(pick(0, 1) ? 1 : 3);
        } else if (action < 87) {
            app.tapKey(XK_F12);
            ++screenshotsAsked;
        } else {
            app.tapKeyWithLeftControl(XK_F12);
            ++toggles;
        }
        pause(std::chrono::milliseconds(pick(40, 90)));  // a few frames, so no two key taps merge
    }
    ASSERT_TRUE(app.running()) << app.err();

    // What was asked for, counted here and not from the program's log: a
    // dropped press would leave no log line either.
    if (toggles % 2 == 1) {
        app.tapKeyWithLeftControl(XK_F12);
        ++toggles;
        pause(60ms);  // two F12 presses in one millisecond are taken for one, as by the loop above
    }
    app.tapKey(XK_F12);
    ++screenshotsAsked;
    const int recordingsAsked = toggles / 2;
    const std::string shot = "Screenshot taken successfully", finished = "Finish animated GIF recording";
    // The writer takes only CPU time the frames leave: it may be behind.
    ASSERT_TRUE(app.waitForOutput(shot, screenshotsAsked, 30s)) << screenshotsAsked << " asked for:\n" << app.out();
    ASSERT_TRUE(app.waitForOutput(finished, recordingsAsked, 30s)) << recordingsAsked << " asked for:\n" << app.out();

    const std::string out = app.out();
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    std::string lastShot;
    int screenshots = 0, recordings = 0;
    for (const std::string &name : listDir(app.dir())) {
        const std::string path = app.dir() + "/" + name;
        if (name.rfind("screenshot", 0) == 0) {
            ++screenshots;
            std::string error;
            Picture p = readPng(path, &error);
            EXPECT_EQ(error, "") << name;
            EXPECT_EQ(p.width, kWidth) << name;
            lastShot = path;
        } else if (name.rfind("screenrec", 0) == 0) {
            ++recordings;
            Gif gif = readGif(path);
            EXPECT_EQ(gif.error, "") << name;
            EXPECT_FALSE(gif.frames.empty()) << name;
        } else {
            ADD_FAILURE() << "unexpected file " << name;
        }
    }
    EXPECT_EQ(screenshots, screenshotsAsked);
    EXPECT_EQ(recordings, recordingsAsked);
    ASSERT_FALSE(lastShot.empty());
    const Picture last = readPng(lastShot);
    EXPECT_TRUE(app.waitForPicture(last, 8s)) << "the window shows what the last screenshot holds, once its message "
                                                 "has gone: "
                                              << difference(last, app.grab());
    std::printf("seed %u: %d actions, %d screenshots, %d recordings\n", seed, actions, screenshots, recordings);

    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0) << app.err();
}

}  // namespace
