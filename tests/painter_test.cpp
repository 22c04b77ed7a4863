// The block painter and the frame loop, against the recording stand-in.
#include "fake_raylib.h"
#include "program.h"

#include <gtest/gtest.h>

namespace {

bool operator==(Color a, Color b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

struct Stamp {
    int x, y, w, h;
    Color color;
};

std::vector<Stamp> stamps() {
    std::vector<Stamp> out;
    for (const fake::Call &c : fake::lib.calls)
        if (c.name == "DrawRectangle") out.push_back({c.x, c.y, c.w, c.h, c.color});
    return out;
}

struct PainterCase {
    const char *what;
    std::vector<int> held;
    int x, y;
    std::vector<Stamp> expected;
};

class Painter : public ::testing::TestWithParam<PainterCase> {};

TEST_P(Painter, StampsAtTheCursorForTheHeldButtons) {
    const PainterCase &c = GetParam();
    fake::reset();
    fake::lib.mouseX = c.x;
    fake::lib.mouseY = c.y;
    for (int b : c.held) fake::lib.buttonDown[b] = true;

    createBlock();

    EXPECT_EQ(curMouseX, c.x);
    EXPECT_EQ(curMouseY, c.y);
    std::vector<Stamp> got = stamps();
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

INSTANTIATE_TEST_SUITE_P(
    Buttons, Painter,
    ::testing::Values(PainterCase{"none", {}, 100, 50, {}},
                      PainterCase{"left", {0}, 100, 50, {{100, 50, 10, 10, ink}}},
                      PainterCase{"right", {1}, 100, 50, {{100, 50, 20, 20, paper}}},
                      PainterCase{"both, eraser last", {1, 0}, 7, 9, {{7, 9, 10, 10, ink}, {7, 9, 20, 20, paper}}},
                      PainterCase{"middle and others", {2, 3, 4, 5, 6, 7}, 100, 50, {}},
                      PainterCase{"outside the window", {0}, -5, 725, {{-5, 725, 10, 10, ink}}}),
    [](const auto &info) {
        std::string name = info.param.what;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

std::vector<std::string> callNames() {
    std::vector<std::string> names;
    for (const fake::Call &c : fake::lib.calls) names.push_back(c.name);
    return names;
}

TEST(FrameLoop, OpensClearsOnceRunsFramesAndCloses) {
    fake::reset();
    fake::lib.framesBeforeClose = 2;
    fake::lib.buttonDown[0] = true;

    EXPECT_EQ(pixmarlMain(), 0);

    const std::vector<std::string> expected = {
        "InitWindow",   "SetTargetFPS",      "ClearBackground", "WindowShouldClose", "BeginDrawing",
        "DrawRectangle", "EndDrawing",       "WindowShouldClose", "BeginDrawing",    "DrawRectangle",
        "EndDrawing",   "WindowShouldClose", "CloseWindow"};
    EXPECT_EQ(callNames(), expected);
    const auto &calls = fake::lib.calls;
    EXPECT_EQ(calls[0].w, 1280);
    EXPECT_EQ(calls[0].h, 720);
    EXPECT_EQ(calls[0].text, "Pixmarl");
    EXPECT_EQ(calls[1].x, 60);
    EXPECT_TRUE(calls[2].color == paper);
}

TEST(FrameLoop, WithoutAWindowDrawsNothingAndFails) {
    fake::reset();
    fake::lib.windowOpens = false;
    fake::lib.framesBeforeClose = 5;

    EXPECT_EQ(pixmarlMain(), 1);

    for (const std::string &name : callNames()) {
        EXPECT_NE(name, "ClearBackground");
        EXPECT_NE(name, "BeginDrawing");
        EXPECT_NE(name, "DrawRectangle");
    }
}

}  // namespace
