// The graphics library without a window: every call is harmless.
#include <gtest/gtest.h>

#include "raylib.h"

#include <cstdlib>

namespace {

void callEverything() {
    SetTargetFPS(60);
    ClearBackground(RAYWHITE);
    BeginDrawing();
    DrawRectangle(10, 10, 10, 10, BLACK);
    DrawRectangle(-5, -5, 2000000000, 2000000000, BLACK);
    EndDrawing();
    EXPECT_EQ(GetMouseX(), 0);
    EXPECT_EQ(GetMouseY(), 0);
    for (int button = -1; button < 10; ++button) EXPECT_FALSE(IsMouseButtonDown(button));
    EXPECT_TRUE(WindowShouldClose());
    EXPECT_FALSE(IsWindowReady());
}

TEST(WithoutAWindow, EveryCallIsHarmless) {
    callEverything();  // before any InitWindow
    unsetenv("DISPLAY");
    InitWindow(1280, 720, "Pixmarl");
    EXPECT_FALSE(IsWindowReady());
    callEverything();
    CloseWindow();
    CloseWindow();
    callEverything();
}

TEST(WithoutAWindow, ANonsenseSizeIsRefused) {
    InitWindow(0, -3, nullptr);
    EXPECT_FALSE(IsWindowReady());
    EXPECT_TRUE(WindowShouldClose());
}

}  // namespace
