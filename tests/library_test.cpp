// The graphics library without a window: every call is harmless.
#include <gtest/gtest.h>

#include "capture/pipeline.h"
#include "raylib.h"
#include "xsession.h"

#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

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
    struct sigaction before = {}, after = {};
    sigaction(SIGPIPE, nullptr, &before);
    InitWindow(1280, 720, "Pixmarl");
    EXPECT_FALSE(IsWindowReady());
    sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "a failed start leaves SIGPIPE as it found it";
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

// A log line that names a file never loses the file's name, however long
// the folder's path: past what a pipe takes whole, the middle goes, marked,
// and never in the middle of a character.
TEST(LogLines, ANamedFileIsNeverCutOff) {
    const struct {
        const char *what;
        std::string folder;
        bool whole;
    } cases[] = {
        {"1100 bytes", "/" + std::string(1099, 'd'), true},
        {"6000 bytes", "/" + std::string(5999, 'd'), false},
        {"6000 bytes of two-byte characters", "/" + [] { std::string s; while (s.size() < 5998) s += "\xC3\xA9"; return s; }() + "d", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        fcntl(pipeEnds[0], F_SETPIPE_SZ, 65536);
        const int standardOutput = dup(STDOUT_FILENO);
        dup2(pipeEnds[1], STDOUT_FILENO);
        gfx::logLine(gfx::LogLevel::Warning, "SYSTEM: it is kept as %s/%s", c.folder.c_str(), ".screenshot-1.png.tmp");
        dup2(standardOutput, STDOUT_FILENO);
        close(standardOutput), close(pipeEnds[1]);
        std::string line(65536, '\0');
        line.resize(static_cast<std::size_t>(std::max<ssize_t>(0, read(pipeEnds[0], line.data(), line.size()))));
        close(pipeEnds[0]);
        EXPECT_LE(line.size(), static_cast<std::size_t>(PIPE_BUF));
        EXPECT_EQ(line.rfind("WARNING: SYSTEM: it is kept as /", 0), 0u) << line;
        const std::string end = "/.screenshot-1.png.tmp\n";
        ASSERT_GE(line.size(), end.size());
        EXPECT_EQ(line.substr(line.size() - end.size()), end);
        EXPECT_EQ(line.find(c.folder) != std::string::npos, c.whole);
        EXPECT_EQ(line.find(" ... ") != std::string::npos, !c.whole);
        for (std::size_t at = line.find("\xC3"); at != std::string::npos; at = line.find("\xC3", at + 1))
            EXPECT_EQ(static_cast<unsigned char>(line[at + 1]) & 0xC0, 0x80) << "a character cut at " << at;
        EXPECT_EQ(line.find(" ... \xA9"), std::string::npos) << "a character's second byte alone";
    }
}

// The window's message says what the log line says, but never the folder's
// path, wherever the path would come in.
TEST(Outcomes, TheWindowNeverShowsTheFoldersPath) {
    const std::string folder = "/home/someone/a folder of pictures";
    gfx::Outcome gone;
    gone.result = gfx::Outcome::Result::NotSaved;
    gone.cause = "its folder " + folder + " is gone", gone.folderPath = folder;
    gfx::Outcome kept;
    kept.result = gfx::Outcome::Result::KeptUnnamed;
    kept.cause = "Permission denied", kept.keptAs = ".screenshot-1.png.tmp", kept.folderPath = folder;
    gfx::Outcome unrecovered = kept;
    unrecovered.result = gfx::Outcome::Result::NotRecovered;
    const struct {
        const char *what;
        gfx::Outcome outcome;
        const char *window;
    } cases[] = {
        {"its folder gone", gone, "Screenshot could not be saved: its folder is gone"},
        {"kept under its temporary name", kept,
         "Screenshot could not be given its name: Permission denied; it is kept as .screenshot-1.png.tmp"},
        {"not recovered", unrecovered,
         "An unfinished screenshot from an earlier run could not be recovered: Permission denied; it is kept as "
         ".screenshot-1.png.tmp"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        gfx::report(c.outcome);
        const std::vector<gfx::Note> notes = gfx::takeNotes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_TRUE(notes[0].warning);
        EXPECT_EQ(notes[0].text, c.window);
    }
}

// Recovery trusts a file's lock to say that its writer is gone only where
// every machine writing the folder sees the same locks.
TEST(FileLocks, CountOnlyWhereEveryWriterSeesThem) {
    constexpr unsigned long ext4 = 0xEF53, tmpfs = 0x01021994, nfs = 0x6969, fuse = 0x65735546;
    const struct {
        unsigned long type;
        const char *options;
        bool trusted;
    } cases[] = {
        {ext4, "rw,errors=remount-ro", true},
        {tmpfs, "rw,size=1024k", true},
        {nfs, "rw,vers=4.2,rsize=1048576,local_lock=none,addr=192.0.2.7", true},
        {nfs, "rw,vers=3,local_lock=flock,addr=192.0.2.7", true},  // only flock() is local; ours are POSIX locks
        {nfs, "rw,vers=3,local_lock=posix,addr=192.0.2.7", false},
        {nfs, "rw,vers=3,nolock,local_lock=all,addr=192.0.2.7", false},
        {nfs, "local_lock=all", false},
        {fuse, "rw,user_id=1000,group_id=1000", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(gfx::locksUntrustedOn(c.type, c.options).empty(), c.trusted);
    }
}

}  // namespace

// The real library in a private X server, driven from this process: the
// canvas keeps every colour exactly, whether it holds a few, many in turn,
// or more than 256 at once, on screen and in screenshots.
class ManyColours : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pixmarl-colours-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir = pattern;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        setenv("DISPLAY", server.display().c_str(), 1);
        InitWindow(xtest::kWidth, xtest::kHeight, "colours");
        ASSERT_TRUE(IsWindowReady());
        SetTargetFPS(60);
        ClearBackground(RAYWHITE);
    }
    void TearDown() override {
        CloseWindow();
        std::filesystem::remove_all(dir);
    }

    Window window() const { return xtest::viewableWindowOf(server.connection(), getpid()); }

    // One frame. An idle frame sleeps until something happens, so the test
    // first gives it something: an exposure, which asks for a whole present.
    void frame() {
        XClearArea(server.connection(), window(), 0, 0, 1, 1, True);
        XSync(server.connection(), False);
        BeginDrawing();
        EndDrawing();
    }

    // Stripes of `count` different colours, numbered from `first`, 4 pixels wide.
    void stripes(int first, int count) {
        BeginDrawing();
        for (int i = 0; i < count; ++i) {
            const int n = first + i;
            const Color c = {static_cast<unsigned char>(n * 37), static_cast<unsigned char>((n >> 8) * 29),
                             static_cast<unsigned char>(n), 255};
            DrawRectangle(i * 4, 100, 4, 500, c);
            model.fill(i * 4, 100, 4, 500, (c.r << 16) | (c.g << 8) | c.b);
        }
        EndDrawing();
    }

    // Frames run meanwhile: a screenshot's message over the canvas goes in two seconds.
    void expectOnScreen() {
        ASSERT_NE(window(), 0u);
        std::string difference;
        xtest::waitUntil(
            [&] {
                frame();
                return (difference = xtest::difference(model, xtest::grabScreen(server, window()))).empty() ||
                       (xtest::pause(std::chrono::milliseconds(20)), false);
            },
            xtest::kPatience);
        EXPECT_EQ(difference, "");
    }

    void expectScreenshot(const std::string &name) {
        Display *dpy = server.connection();
        XSetInputFocus(dpy, window(), RevertToPointerRoot, CurrentTime);
        XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_F12), True, CurrentTime);
        XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_F12), False, CurrentTime);
        XSync(dpy, False);
        // The writer thread takes its own time: frames run until the file is there.
        EXPECT_TRUE(xtest::waitUntil([&] { return xtest::fileExists(dir + "/" + name) || (frame(), false); },
                                     xtest::kPatience));
        EXPECT_EQ(xtest::difference(model, xtest::readPng(dir + "/" + name)), "");
    }

    xtest::Server server;
    std::string dir;
    xtest::Picture model = xtest::Picture::blank();
};

TEST_F(ManyColours, AreKeptExactlyOnScreenAndInScreenshots) {
    stripes(0, 200);
    expectOnScreen();
    model.fill(0, 0, xtest::kWidth, xtest::kHeight, xtest::kPaper);
    BeginDrawing();
    ClearBackground(RAYWHITE);  // the 200 colours are gone: their slots can be used again
    EndDrawing();
    stripes(1000, 200);
    expectOnScreen();
    expectScreenshot("screenshot000.png");
    stripes(2000, 300);  // more than 256 at once
    expectOnScreen();
    expectScreenshot("screenshot001.png");
}
