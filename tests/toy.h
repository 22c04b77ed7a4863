// The fixtures of the window tests: the drawing toy started in the test's X
// server with its window open (DrawingToy), and the same once the font for
// its messages has been found (Capture), each with a model of what its
// canvas should show; and what the window tests share besides: the mouse
// buttons and a check on a picture (the colours and `contains` are
// xsession.h's).
//
// Use: TEST_F(DrawingToy, ...) or TEST_F(Capture, ...) in a test program
// linked with xsession. Tests that need other options start a Program of
// their own instead.
#pragma once

#include <gtest/gtest.h>

#include "xsession.h"

#include <chrono>
#include <string>

namespace xtest {

constexpr int kLeft = 1, kMiddle = 2, kRight = 3;  // X's mouse buttons

// Neither the sign nor a message shows (where nothing is drawn).
inline bool nothingOver(const Picture &p) { return p.at(kOverlayX, kOverlayY) == kPaper; }

class DrawingToy : public ::testing::Test {
  protected:
    void SetUp() override { app.waitForWindow(); }

    // Holds a button at (x, y) until its stamp shows, then lets go.
    void stamp(int x, int y, int xButton) {
        if (xButton == kLeft)
            model.fill(x, y, 10, 10, kInk);
        else
            model.fill(x, y, 20, 20, kPaper);
        app.moveTo(x, y);
        app.button(xButton, true);
        EXPECT_TRUE(app.waitForPicture(model)) << difference(model, app.grab());
        app.button(xButton, false);
    }

    void expectPicture() {
        Picture got = app.grab();
        EXPECT_EQ(difference(model, got), "");
    }

    Program app;
    Picture model = Picture::blank();
};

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
            pause(std::chrono::milliseconds(16));
        }
        app.button(kLeft, false);
    }

    Program app;
    Picture model = Picture::blank();
};

}  // namespace xtest
