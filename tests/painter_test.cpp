// The block painter and the frame loop, against the recording stand-in.
#include "fake_raylib.h"
#include "param_name.h"
#include "program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

namespace {

// Runs the painter's code against a fake drawing library and judges it by the calls that library
// recorded. Each test resets the shared fake::lib, sets its inputs (cursor, buttons, number of
// frames), calls one entry point, and then reads fake::lib.calls in order. The parameterised cases
// check a single createBlock(), while the FrameLoop tests run pixmarlMain() and check how window,
// clear and frame calls are ordered around the painting. Inputs must be set after the reset and
// before the call.
bool operator==(Color a, Color b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

struct Stamp {
    int x, y, w, h;
    Color color;
};

// Keeps only the rectangles from the recorded calls, in the order they were drawn, so a later
// stamp lies over an earlier one.
std::vector<Stamp> stamps() {
    std::vector<Stamp> out;
    for (const fake::Call &c : fake::lib.calls)
        if (c.name == "DrawRectangle") out.push_back({c.x, c.y, c.w, c.h, c.color});
    return out;
}

// The order of `held` carries no meaning, as it only sets flags; the order of `expected` does, as
// it is compared position by position.
struct PainterCase {
    const char *what;
    std::vector<int> held;
    int x, y;
    std::vector<Stamp> expected;
};
void PrintTo(const PainterCase &c, std::ostream *os) { *os << c.what; }

class Painter : public ::testing::TestWithParam<PainterCase> {};

TEST_P(Painter, StampsAtTheCursorForTheHeldButtons) {
    const PainterCase &c = GetParam();
    fake::reset();
    fake::lib.mouseX = c.x;
    fake::lib.mouseY = c.y;
    for (int b : c.held) fake::lib.buttonDown[b] = true;

    createBlock();

    // createBlock() also leaves the cursor it read in these globals, even when no button is held
    // and nothing is drawn.
    EXPECT_EQ(curMouseX, c.x);
    EXPECT_EQ(curMouseY, c.y);
    std::vector<Stamp> got = stamps();
    // Has to stop the test on a mismatch, because the loop below indexes both vectors with one
    // counter.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].x, c.expected[i].x) << i;
        EXPECT_EQ(got[i].y, c.expected[i].y) << i;
        EXPECT_EQ(got[i].w, c.expected[i].w) << i;
        EXPECT_EQ(got[i].h, c.expected[i].h) << i;
        EXPECT_TRUE(got[i].color == c.expected[i].color) << i;
    }
}

const Color ink = {0, 0, 0, 255};
const Color paper = {245, 245, 245, 255};

// Button 0 gives a 10 x 10 ink stamp and button 1 a 20 x 20 paper one. With {1, 0} held the result
// is still ink first, then paper, so the eraser wins where they overlap. The position (-5, 725)
// must be passed on as it is, without clamping to the window.
INSTANTIATE_TEST_SUITE_P(
    Buttons, Painter,
    ::testing::Values(PainterCase{"none", {}, 100, 50, {}},
                      PainterCase{"left", {0}, 100, 50, {{100, 50, 10, 10, ink}}},
                      PainterCase{"right", {1}, 100, 50, {{100, 50, 20, 20, paper}}},
                      PainterCase{"both, eraser last", {1, 0}, 7, 9, {{7, 9, 10, 10, ink}, {7, 9, 20, 20, paper}}},
                      PainterCase{"middle and others", {2, 3, 4, 5, 6, 7}, 100, 50, {}},
                      PainterCase{"outside the window", {0}, -5, 725, {{-5, 725, 10, 10, ink}}}),
    paramName<PainterCase>);

std::vector<std::string> callNames() {
    std::vector<std::string> names;
    for (const fake::Call &c : fake::lib.calls) names.push_back(c.name);
    return names;
}

TEST(FrameLoop, OpensClearsOnceThenPaintsOneStepAFrameUntilAskedToClose) {
    fake::reset();
    // Three frames with both buttons held should give three pairs of stamps, six rectangles in
    // all.
    fake::lib.framesBeforeClose = 3;
    fake::lib.mouseX = 40, fake::lib.mouseY = 30;
    fake::lib.buttonDown[0] = fake::lib.buttonDown[1] = true;

    EXPECT_EQ(pixmarlMain(), 0);

    const auto &calls = fake::lib.calls;
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().name, "InitWindow");
    EXPECT_EQ(calls.front().w, 1280);
    EXPECT_EQ(calls.front().h, 720);
    EXPECT_EQ(calls.front().text, "Pixmarl");
    EXPECT_EQ(calls.back().name, "CloseWindow");
    const std::vector<std::string> names = callNames();
    const auto firstFrame = std::find(names.begin(), names.end(), "BeginDrawing");
    // Counts only the calls ahead of the first BeginDrawing; a later SetTargetFPS would pass here,
    // but the loop below still requires it to ask for 60.
    EXPECT_EQ(std::count(names.begin(), firstFrame, "SetTargetFPS"), 1) << "before the first frame";
    // A second clear would wipe what earlier frames painted, since each frame adds only its own
    // stamps.
    EXPECT_EQ(std::count(names.begin(), names.end(), "ClearBackground"), 1);
    for (const fake::Call &c : calls) {
        if (c.name == "SetTargetFPS") {
            EXPECT_EQ(c.x, 60);
        }
        if (c.name == "ClearBackground") {
            EXPECT_TRUE(c.color == paper);
        }
    }
    EXPECT_LT(std::find(names.begin(), names.end(), "ClearBackground"), firstFrame) << "cleared before any frame";

    // Every frame: begun, one painter step (ink, then the eraser over it), ended.
    std::vector<std::vector<Stamp>> frames;
    bool inFrame = false;
    for (const fake::Call &c : calls) {
        if (c.name == "BeginDrawing") {
            EXPECT_FALSE(inFrame);
            inFrame = true, frames.emplace_back();
        } else if (c.name == "EndDrawing") {
            EXPECT_TRUE(inFrame);
            inFrame = false;
        } else if (c.name == "DrawRectangle") {
            // Stopping here also protects frames.back(), which needs a frame to have been opened.
            ASSERT_TRUE(inFrame) << "drawing happens inside a frame";
            frames.back().push_back({c.x, c.y, c.w, c.h, c.color});
        }
    }
    EXPECT_FALSE(inFrame);
    ASSERT_EQ(frames.size(), 3u) << "a frame for each time the close query answered false";
    for (const auto &stamps : frames) {
        ASSERT_EQ(stamps.size(), 2u);
        EXPECT_TRUE(stamps[0].color == ink && stamps[0].w == 10) << "ink first";
        EXPECT_TRUE(stamps[1].color == paper && stamps[1].w == 20) << "the eraser after it";
    }
}

TEST(FrameLoop, WithoutAWindowDrawsNothingAndFails) {
    fake::reset();
    fake::lib.windowOpens = false;
    // Leaves frames to run, so a loop entered despite the failed window would show up as recorded
    // drawing calls.
    fake::lib.framesBeforeClose = 5;

    EXPECT_EQ(pixmarlMain(), 1);

    for (const std::string &name : callNames()) {
        EXPECT_NE(name, "ClearBackground");
        EXPECT_NE(name, "BeginDrawing");
        EXPECT_NE(name, "DrawRectangle");
    }
}

}  // namespace
