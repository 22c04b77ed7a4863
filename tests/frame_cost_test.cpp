// What captures cost the frame thread, in-process: once the library has
// warmed up, frames that draw, record a GIF, take a screenshot and show
// messages over the canvas allocate nothing on the frame thread (the writer
// thread allocates what it likes).
#include <gtest/gtest.h>

#include "capture/pipeline.h"
#include "raylib.h"
#include "xsession.h"

#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>

// The sanitizers have operator new and delete of their own, which libraries
// call too: counting is for the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PIXMARL_COUNTS_ALLOCATIONS 0
#else
#define PIXMARL_COUNTS_ALLOCATIONS 1
#endif

namespace {

thread_local bool counting = false;
std::atomic<long> allocations{0};

}  // namespace

#if PIXMARL_COUNTS_ALLOCATIONS
// operator new below is malloc: so is delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every C++ allocation of the process passes here; those of the thread that counts are counted.
void *operator new(std::size_t size) {
    if (counting) ++allocations;
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

class FrameCost : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pixmarl-cost-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir = pattern;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        setenv("DISPLAY", server.display().c_str(), 1);
        InitWindow(xtest::kWidth, xtest::kHeight, "cost");
        ASSERT_TRUE(IsWindowReady());
        SetTargetFPS(60);
        ClearBackground(RAYWHITE);
        frame();
        const Window window = xtest::viewableWindowOf(server.connection(), getpid());
        ASSERT_NE(window, 0u);
        XSetInputFocus(server.connection(), window, RevertToPointerRoot, CurrentTime);
        XSync(server.connection(), False);
    }
    void TearDown() override {
        counting = false;
        CloseWindow();
        std::filesystem::remove_all(dir);
    }

    // A frame that draws a square in a fresh place, so that it is presented
    // and, while recording, goes into a GIF frame.
    void frame() {
        BeginDrawing();
        DrawRectangle(20 + (drawn % 120) * 10, 20 + (drawn / 120) * 12, 10, 10, BLACK);
        ++drawn;
        EndDrawing();
    }

    void key(unsigned long keysym, bool withControl = false) {
        Display *dpy = server.connection();
        const KeyCode control = XKeysymToKeycode(dpy, XK_Control_L), code = XKeysymToKeycode(dpy, keysym);
        if (withControl) XTestFakeKeyEvent(dpy, control, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        if (withControl) XTestFakeKeyEvent(dpy, control, False, CurrentTime);
        XSync(dpy, False);
    }

    // Frames that draw until the font search has answered: messages wait for
    // the font, and the first laid out in it sizes the overlay's buffers,
    // which the steady state counted below has done. (The search runs at a low
    // priority: on a busy machine it may answer only after seconds.)
    bool framesUntilFontSettles() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (gfx::drawing.overlay.fontPending) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            frame();
        }
        return true;
    }

    // Frames that draw nothing (each sleeps until the recording sign blinks)
    // until the file is there and the writer has caught up: its buffers are
    // back for the next copies, as in a steady state; then a few more that draw.
    bool framesUntil(const std::string &path) {
        for (int i = 0; i < 200; ++i) {
            BeginDrawing();
            EndDrawing();
            if (xtest::fileExists(path) && gfx::writerJobsLeft() == 0) {
                for (int j = 0; j < 10; ++j) frame();
                return true;
            }
        }
        return false;
    }

    xtest::Server server;
    std::string dir;
    int drawn = 0;
};

// Frames that draw while a recording runs, a screenshot, its file and its message.
TEST_F(FrameCost, DrawingRecordingAScreenshotAndItsMessageAllocateNothingOnTheFrameThread) {
    if (!PIXMARL_COUNTS_ALLOCATIONS) GTEST_SKIP() << "a sanitizer build allocates through the sanitizer";
    const std::string shots[] = {dir + "/screenshot000.png", dir + "/screenshot001.png", dir + "/screenshot002.png"};
    ASSERT_TRUE(framesUntilFontSettles()) << "the font search never answered";
    key(XK_F12, true);
    for (int round = 0; round < 3; ++round) {
        counting = round == 2;  // the first two warm up: buffers and lines reach their size
        for (int i = 0; i < 30; ++i) frame();
        key(XK_F12);
        ASSERT_TRUE(framesUntil(shots[round]));
        for (int i = 0; i < 30; ++i) frame();
        counting = false;
    }
    EXPECT_EQ(allocations.load(), 0) << "allocations on the frame thread in frames that drew, recorded, took a "
                                        "screenshot and showed its message";
    key(XK_F12, true);
    for (int i = 0; i < 5; ++i) frame();
}

}  // namespace
