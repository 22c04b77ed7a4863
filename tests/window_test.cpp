// The drawing toy in a real X server: what a person sees and does.
#include <gtest/gtest.h>

#include "param_name.h"
#include "toy.h"
#include "xsession.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

using namespace xtest;
using namespace std::chrono_literals;

namespace {

// The first picture the window shows, caught by its first damage report: the
// whole canvas, cleared, and nothing else.
TEST(FirstFrame, IsTheWholeClearedCanvas) {
    Display *dpy = Server::get().connection();
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    XSync(dpy, False);
    Program app;
    Window window = 0;
    std::unique_ptr<DamageWatch> damage;
    for (const double deadline = monotonicNow() + 15; !damage && monotonicNow() < deadline;) {
        XEvent ev;
        if (!XPending(dpy)) {
            pause(1ms);
            continue;
        }
        XNextEvent(dpy, &ev);
        if (ev.type == CreateNotify && ev.xcreatewindow.width == kWidth && ev.xcreatewindow.height == kHeight) {
            window = ev.xcreatewindow.window;
            damage = std::make_unique<DamageWatch>(dpy, window);  // before anything is drawn
        }
    }
    XSelectInput(dpy, DefaultRootWindow(dpy), NoEventMask);
    ASSERT_TRUE(damage) << "no window: " << app.err();
    ASSERT_FALSE(std::isnan(damage->next(monotonicNow() + 10))) << "nothing drawn";
    EXPECT_EQ(difference(Picture::blank(), grabScreen(Server::get(), window)), "");
}

TEST_F(DrawingToy, OpensACentredFixedSizeWindowOnAPlainCanvas) {
    Display *dpy = Server::get().connection();
    char *name = nullptr;
    ASSERT_TRUE(XFetchName(dpy, app.window(), &name));
    EXPECT_STREQ(name, "Pixmarl");
    XFree(name);

    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(dpy, app.window(), &attrs));
    EXPECT_EQ(attrs.width, 1280);
    EXPECT_EQ(attrs.height, 720);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy, app.window(), DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    EXPECT_EQ(x, (1600 - 1280) / 2);
    EXPECT_EQ(y, (900 - 720) / 2);

    XSizeHints hints = {};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(dpy, app.window(), &hints, &supplied));
    EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize)) << "not resizable";
    EXPECT_EQ(hints.min_width, 1280);
    EXPECT_EQ(hints.max_width, 1280);
    EXPECT_EQ(hints.min_height, 720);
    EXPECT_EQ(hints.max_height, 720);

    expectPicture();
    pause(300ms);  // frames go on with no button held; nothing is drawn
    expectPicture();
}

TEST_F(DrawingToy, CarriesTheIconTheDesktopEntryNames) {
    Display *dpy = Server::get().connection();
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char *data = nullptr;
    ASSERT_EQ(XGetWindowProperty(dpy, app.window(), XInternAtom(dpy, "_NET_WM_ICON", False), 0, 1 << 20, False,
                                 XA_CARDINAL, &type, &format, &items, &after, &data),
              Success);
    const long *values = reinterpret_cast<const long *>(data);  // Xlib hands 32-bit items as longs
    const long *icon64 = nullptr;
    for (unsigned long at = 0; at + 2 <= items; at += 2 + values[at] * values[at + 1])
        if (values[at] == 64 && values[at + 1] == 64) icon64 = values + at + 2;
    ASSERT_NE(icon64, nullptr) << "a 64 x 64 window icon";
    const Picture file = readPng(PIXMARL_ICON_DIR "/64x64/apps/pixmarl.png");
    ASSERT_EQ(file.width, 64);
    int differ = 0;
    for (int i = 0; i < 64 * 64; ++i) differ += (static_cast<unsigned long>(icon64[i]) & 0xFFFFFF) != file.pixels[i];
    EXPECT_EQ(differ, 0);
    EXPECT_EQ((static_cast<unsigned long>(icon64[0]) & 0xFFFFFFFF) >> 24, 0u) << "clear corner";
    EXPECT_EQ((static_cast<unsigned long>(icon64[64 * 20 + 20]) & 0xFFFFFFFF) >> 24, 255u);
    XFree(data);
}

TEST_F(DrawingToy, InkAndEraserCoverExactlyTheirSquares) {
    stamp(100, 50, kLeft);
    stamp(300, 50, kRight);  // on plain paper: no change, still exact
    // Erasing at the ink's corner or 10 pixels up-left removes it all;
    // 5 pixels down-right leaves its top and left bands.
    stamp(200, 200, kLeft);
    stamp(400, 200, kLeft);
    stamp(600, 200, kLeft);
    stamp(200, 200, kRight);
    stamp(390, 190, kRight);
    stamp(605, 205, kRight);
    Picture bands = Picture::blank();
    bands.fill(100, 50, 10, 10, kInk);
    bands.fill(600, 200, 10, 5, kInk);
    bands.fill(600, 200, 5, 10, kInk);
    EXPECT_EQ(difference(bands, model), "") << "the model itself";
    expectPicture();
}

// GLFW drops a motion to where it last put the pointer, which starts at (0, 0).
TEST_F(DrawingToy, APressInTheWindowsTopLeftCornerInksThere) {
    stamp(300, 300, kLeft);  // the pointer is elsewhere first
    stamp(0, 0, kLeft);
    expectPicture();
}

TEST_F(DrawingToy, BothButtonsTogetherErase) {
    stamp(805, 305, kLeft);
    model.fill(800, 300, 10, 10, kInk);
    model.fill(800, 300, 20, 20, kPaper);
    app.moveTo(800, 300);
    app.button(kLeft, true);
    app.button(kRight, true);
    pause(200ms);
    // Left first: a frame that polls between the two releases sees the eraser alone, never the ink alone.
    app.button(kLeft, false);
    app.button(kRight, false);
    EXPECT_TRUE(app.waitForPicture(model)) << difference(model, app.grab());
}

TEST_F(DrawingToy, MiddleAndOtherButtonsPaintNothing) {
    app.moveTo(500, 500);
    app.button(kMiddle, true);
    pause(200ms);
    app.button(kMiddle, false);
    for (int extra : {8, 9}) app.click(extra);
    stamp(700, 100, kLeft);  // everything before it has been handled once this shows
    expectPicture();
}

TEST_F(DrawingToy, ClipsAtTheBottomRightEdge) {
    stamp(1275, 715, kLeft);  // 5 x 5 of it shows
    EXPECT_EQ(model.at(1279, 719), kInk);
    stamp(1265, 705, kRight);  // 15 x 15 of it shows and covers the ink
    expectPicture();
}

TEST_F(DrawingToy, ATapStampsOnceAndTheDrawingStays) {
    app.moveTo(900, 100);
    app.click(kLeft);
    model.fill(900, 100, 10, 10, kInk);
    EXPECT_TRUE(app.waitForPicture(model)) << difference(model, app.grab());
    app.moveTo(300, 400);
    pause(1000ms);  // sixty frames later
    expectPicture();
}

TEST_F(DrawingToy, RestoresTheDrawingAfterAnotherWindowCoveredIt) {
    stamp(40, 40, kLeft);
    stamp(150, 120, kLeft);
    Display *dpy = Server::get().connection();
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy, app.window(), DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    const Window cover = mapCover(dpy, x, y, 400, 300, 0xFF0000);
    EXPECT_TRUE(app.waitFor([](const Picture &p) { return p.at(10, 10) == 0xFF0000; })) << "covered";
    XDestroyWindow(dpy, cover);
    XSync(dpy, False);
    EXPECT_TRUE(app.waitForPicture(model)) << difference(model, app.grab());
}

// The suite may run as root; the program never does: it runs as its users do.
TEST_F(DrawingToy, RunsAsAnOrdinaryUserWithTheLimitsOfALogin) {
    const std::string proc = "/proc/" + std::to_string(app.pid());
    std::istringstream status(readFile(proc + "/status"));
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(status, line);)
        if (const auto colon = line.find(':'); colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 1);
    std::istringstream uids(fields["Uid"]), gids(fields["Gid"]);
    for (int i = 0; i < 4; ++i) {
        long uid = -1, gid = -1;
        uids >> uid, gids >> gid;
        EXPECT_EQ(uid, static_cast<long>(programUid())) << "real, effective, saved and file-system user";
        EXPECT_EQ(gid, static_cast<long>(programGid()));
    }
    EXPECT_NE(programUid(), 0u);
    EXPECT_NE(programUid(), 65534u) << "not the user the tests use as another user";
    if (dropsPrivileges()) {
        EXPECT_EQ(fields["Groups"].find_first_not_of(" \t"), std::string::npos) << "no supplementary groups";
        EXPECT_NE(readFile(proc + "/limits").find("Max nice priority         0                    0"), std::string::npos)
            << readFile(proc + "/limits");
    }
    struct stat st;
    ASSERT_EQ(stat(app.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, programUid()) << "its working folder is its own";
}

// Whether every thread of the process has stopped (SIGSTOP): its state letter is T.
bool stopped(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

// Runs `input` while the program is stopped, as a program starved of CPU
// would meet it: all of it waits in the X connection until it goes on.
void whileStopped(const Program &app, const std::function<void()> &input) {
    kill(app.pid(), SIGSTOP);
    ASSERT_TRUE(waitUntil([&] { return stopped(app.pid()); }, 5s));
    input();
    kill(app.pid(), SIGCONT);
}

TEST_F(DrawingToy, ClicksMadeWhileItWasStoppedInkEachWhereItWasMade) {
    ASSERT_TRUE(app.waitUntilAsleep());
    whileStopped(app, [&] {
        for (int i = 0; i < 5; ++i) {
            const int x = 150 + i * 200, y = 100 + i * 110;
            app.moveTo(x, y);
            app.click(kLeft);
            model.fill(x, y, 10, 10, kInk);
        }
        app.moveTo(640, 650);  // the pointer rests where nobody clicked
    });
    EXPECT_TRUE(app.waitForPicture(model)) << difference(model, app.grab());
    stamp(40, 650, kLeft);  // all that was queued has been drawn once this shows
    expectPicture();
}

// More clicks than wait their turn: the first 32 are drawn, the rest dropped,
// and the log says so once.
TEST_F(DrawingToy, ClicksPastWhatWaitsAreDroppedAndTheLogSaysSoOnce) {
    ASSERT_TRUE(app.waitUntilAsleep());
    whileStopped(app, [&] {
        for (int i = 0; i < 40; ++i) {
            const int x = 40 + (i % 10) * 120, y = 60 + (i / 10) * 120;
            app.moveTo(x, y);
            app.click(kLeft);
            if (i < 32) model.fill(x, y, 10, 10, kInk);  // the rest stay blank
        }
    });
    EXPECT_TRUE(app.waitForPicture(model)) << difference(model, app.grab());
    stamp(40, 650, kLeft);
    expectPicture();
    const std::string note = "WARNING: INPUT: More than 64 mouse button presses and releases";
    ASSERT_TRUE(app.waitForOutput(note)) << app.out();
    whileStopped(app, [&] {
        for (int i = 0; i < 40; ++i) app.click(kLeft);
    });
    // A line logged after any the second storm could have caused.
    app.tapKey(XK_F12);
    ASSERT_TRUE(app.waitForOutput("[screenshot000.png] Screenshot taken successfully")) << app.out();
    const std::string out = app.out();
    EXPECT_EQ(out.find(note), out.rfind(note)) << "once: " << out;
}

// Clicks with both buttons at one place while stopped: they are drawn in the
// order they were made. The last click, elsewhere, shows that all were drawn.
struct ButtonOrder {
    const char *name;
    std::vector<int> buttons;  // clicked in turn at one place
    bool inked;                // what that place shows in the end
};
void PrintTo(const ButtonOrder &order, std::ostream *os) { *os << order.name; }

class ClicksWhileStopped : public DrawingToy, public ::testing::WithParamInterface<ButtonOrder> {};

TEST_P(ClicksWhileStopped, AreDrawnInTheOrderMade) {
    stamp(400, 300, kLeft);  // ink already there, for the eraser to show itself
    ASSERT_TRUE(app.waitUntilAsleep());
    whileStopped(app, [&] {
        app.moveTo(400, 300);
        for (int b : GetParam().buttons) app.click(b);
        app.moveTo(900, 500);
        app.click(kLeft);
        app.moveTo(640, 650);
    });
    model.fill(400, 300, 20, 20, kPaper);
    if (GetParam().inked) model.fill(400, 300, 10, 10, kInk);
    model.fill(900, 500, 10, 10, kInk);
    EXPECT_TRUE(app.waitForPicture(model)) << difference(model, app.grab());
}

INSTANTIATE_TEST_SUITE_P(
    BothButtons, ClicksWhileStopped,
    ::testing::Values(ButtonOrder{"left, then right", {kLeft, kRight}, false},
                      ButtonOrder{"right, then left", {kRight, kLeft}, true},
                      ButtonOrder{"right, left, right", {kRight, kLeft, kRight}, false}),
    paramName<ButtonOrder>);

class Ends : public ::testing::TestWithParam<Ending> {};

TEST_P(Ends, WithStatusZeroPromptlyFromIdle) {
    Program app;
    app.waitForWindow();
    ASSERT_TRUE(app.waitUntilAsleep()) << "no button held, nothing asked for";
    GetParam().end(app);
    EXPECT_EQ(app.waitExit(), 0) << app.err();
}

INSTANTIATE_TEST_SUITE_P(
    Program, Ends,
    ::testing::ValuesIn(kEndings), paramName<Ending>);

TEST(Program, IgnoresItsArguments) {
    Options options;
    options.args = {"--help", "-x", "screenshot000.png", "--", ""};
    Program app(options);
    app.waitForWindow();
    app.moveTo(20, 30);
    app.click(kLeft);
    Picture model = Picture::blank();
    model.fill(20, 30, 10, 10, kInk);
    EXPECT_TRUE(app.waitForPicture(model)) << difference(model, app.grab());
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0);
}

TEST(Program, WithoutADisplaySaysWhyAndFails) {
    Options options;
    options.withDisplay = false;
    Program app(options);
    EXPECT_EQ(app.waitExit(), 1);
    const std::string err = app.err();
    EXPECT_NE(err.find("DISPLAY"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(app.out().find("INFO"), std::string::npos) << app.out();
}

// A driver that offers no OpenGL 3.3 context (Mesa told to stop at 3.2).
TEST(Program, AnOpenGLOlderThanNeededIsNamedAsTheCause) {
    Options options;
    options.env = {{"MESA_GL_VERSION_OVERRIDE", "3.2"}};
    Program app(options);
    EXPECT_EQ(app.waitExit(), 1);
    const std::string err = app.err();
    EXPECT_NE(err.find("cannot open the window: OpenGL 3.3 is needed, and the driver gave no such context ("),
              std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The X server going away at any moment of start-up: our message, status 1,
// never a crash and never Xlib's own last words alone. First a display where
// no server listens, as one gone before the program connected leaves it; then
// servers stopped at moments counted from the program's connection (stopped
// before it, a server's display number is free for another test's server,
// and the program would open its window there instead).
TEST(Program, AServerLostDuringStartUpEndsTheRunWithOurMessage) {
    {
        SCOPED_TRACE("no server on the display");
        Options options;
        // Above any number a server looking for a free one takes; and through
        // the local socket only, never Xlib's fall-back to TCP.
        options.display = "unix/:65000";
        Program app(options);
        EXPECT_EQ(app.waitExit(), 1) << app.err();
        EXPECT_NE(app.err().find("pixmarl: cannot open the window: "), std::string::npos) << app.err();
    }
    for (int ms = 0; ms <= 150; ms += 10) {
        SCOPED_TRACE(std::to_string(ms) + " ms after the program connected");
        Server server;
        const int alone = server.connectionCount();
        ASSERT_GT(alone, 0) << "the server's connections can be counted";
        Options options;
        options.server = &server;
        Program app(options);
        ASSERT_TRUE(waitUntil([&] { return server.connectionCount() > alone || !app.running(); }, 2 * kPatience))
            << "the program never connected";
        ASSERT_TRUE(app.running()) << "it ended before its server was stopped: " << app.err();
        pause(std::chrono::milliseconds(ms));  // the moment the server goes is the input
        server.stop();
        EXPECT_EQ(app.waitExit(), 1) << app.err();
        const std::string err = app.err();
        EXPECT_TRUE(err.find("pixmarl: lost the connection to the X server") != std::string::npos ||
                    err.find("pixmarl: cannot open the window: ") != std::string::npos)
            << err;
    }
}

}  // namespace
