// The program under a real window manager with a compositor (openbox and
// picom), where what the window manager does can differ from a bare X server:
// decorations and placement, its close and minimise, covering, focus. And
// under XWayland, as Wayland desktops start X11 programs.
#include <gtest/gtest.h>

#include "toy.h"
#include "xsession.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <signal.h>

using namespace xtest;
using namespace std::chrono_literals;

namespace {

class UnderAWindowManager : public ::testing::Test {
  protected:
    static Options onOwnServer(Server &server) {
        Options options;
        options.server = &server;
        return options;
    }
    void SetUp() override { app.waitForWindow(); }

    void stamp(int x, int y) { ASSERT_EQ(app.stampInk(x, y, model), ""); }

    bool viewable() const {
        XWindowAttributes attrs;
        return XGetWindowAttributes(server.connection(), app.window(), &attrs) && attrs.map_state == IsViewable;
    }

    Server server;
    Desktop desktop{server};
    Program app{onOwnServer(server)};
    Picture model = Picture::blank();
};

TEST_F(UnderAWindowManager, TheWindowIsDecoratedCentredAndDraws) {
    Display *dpy = server.connection();
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(XQueryTree(dpy, app.window(), &root, &parent, &children, &count));
    if (children) XFree(children);
    EXPECT_NE(parent, root) << "the window manager has put it in a frame";
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char *data = nullptr;
    XGetWindowProperty(dpy, app.window(), XInternAtom(dpy, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL,
                       &type, &format, &items, &after, &data);
    ASSERT_EQ(items, 4u);
    EXPECT_GT(reinterpret_cast<long *>(data)[2], 0) << "a title bar";
    XFree(data);

    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy, app.window(), DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    EXPECT_EQ(x, (1600 - kWidth) / 2);
    EXPECT_EQ(y, (900 - kHeight) / 2);
    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(dpy, app.window(), &attrs));
    EXPECT_EQ(attrs.width, kWidth);
    EXPECT_EQ(attrs.height, kHeight);
    stamp(100, 100);
    stamp(1275, 715);
}

TEST_F(UnderAWindowManager, ClosesThroughTheWindowManager) {
    desktop.close(app.window());
    EXPECT_EQ(app.waitExit(), 0) << app.err();
}

TEST_F(UnderAWindowManager, MinimisedAndRestoredThroughTheWindowManagerTheDrawingStays) {
    stamp(300, 300);
    const Window window = app.window();
    desktop.minimise(window);
    ASSERT_TRUE(waitUntil([&] { return !viewable(); }, kPatience)) << "minimised";
    desktop.activate(window);
    ASSERT_TRUE(waitUntil([&] { return viewable(); }, kPatience)) << "restored";
    EXPECT_TRUE(app.waitForPicture(model)) << difference(model, app.grab());
}

TEST_F(UnderAWindowManager, CoveredAndUncoveredTheDrawingStays) {
    stamp(40, 40);
    Display *dpy = server.connection();
    const Window cover = mapCover(dpy, 0, 0, 1600, 900, 0xFF0000);
    EXPECT_TRUE(app.waitFor([](const Picture &p) { return p.at(40, 40) == 0xFF0000; })) << "covered";
    XDestroyWindow(dpy, cover);
    XSync(dpy, False);
    EXPECT_TRUE(app.waitForPicture(model)) << difference(model, app.grab());
}

TEST_F(UnderAWindowManager, AButtonHeldWhenTheFocusLeavesStampsNoMoreOnceReleased) {
    Display *dpy = server.connection();
    model.fill(200, 200, 10, 10, kInk);
    app.moveTo(200, 200);
    app.button(kLeft, true);
    ASSERT_TRUE(app.waitFor([](const Picture &p) { return p.at(200, 200) == kInk; }));

    // Another program's window takes the focus, small and out of the way.
    Window other = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 60, 40, 0, 0, 0x00FF00);
    XSizeHints hints = {};
    hints.flags = USPosition | PPosition;
    XSetWMNormalHints(dpy, other, &hints);
    XMapWindow(dpy, other);
    XSync(dpy, False);
    const auto focusIs = [dpy](Window want, std::chrono::milliseconds within) {
        return waitUntil(
            [&] {
                Window focus = 0;
                int revert;
                XGetInputFocus(dpy, &focus, &revert);
                return focus == want;
            },
            within);
    };
    // The window manager may focus it as it takes it on; if not, it is asked,
    // and asked again until it has taken it on.
    bool focused = focusIs(other, 3s);
    for (const double deadline = monotonicNow() + 20; !focused && monotonicNow() < deadline;)
        desktop.activate(other), focused = focusIs(other, 3s);
    ASSERT_TRUE(focused) << "the other window has the focus";
    app.button(kLeft, false);
    desktop.activate(app.window());
    ASSERT_TRUE(focusIs(app.window(), kPatience)) << "the focus is back";

    app.moveTo(600, 400);  // over the canvas, no button held
    stamp(700, 500);       // the move before it has been handled once this shows
    EXPECT_EQ(difference(model, app.grab()), "") << "no stamp once the button is up";
    XDestroyWindow(dpy, other);
    XSync(dpy, False);
}

// Sends a key press and release to the window itself: XTest input into this XWayland aborts it.
void sendKey(Display *dpy, Window window, unsigned long keysym) {
    for (int type : {KeyPress, KeyRelease}) {
        XEvent ev = {};
        ev.xkey.type = type;
        ev.xkey.display = dpy;
        ev.xkey.window = window;
        ev.xkey.root = DefaultRootWindow(dpy);
        ev.xkey.subwindow = None;
        ev.xkey.time = CurrentTime;
        ev.xkey.same_screen = True;
        ev.xkey.keycode = XKeysymToKeycode(dpy, keysym);
        XSendEvent(dpy, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &ev);
    }
    XSync(dpy, False);
}

TEST(UnderXWayland, OpensShowsTheCanvasSavesAScreenshotAndEndsOnSigterm) {
    Server server(Server::Kind::XWayland);
    Display *dpy = server.connection();
    Options options;
    options.server = &server;
    Program app(options);
    Window window = 0;
    waitUntil([&] { return (window = viewableWindowOf(dpy, app.pid())) != 0; }, 3 * kPatience);
    ASSERT_NE(window, 0u) << app.err();
    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(dpy, window, &attrs));
    EXPECT_EQ(attrs.width, kWidth);
    EXPECT_EQ(attrs.height, kHeight);
    // The window's own content: a rootless X server shows nothing on its root window.
    const bool paper = waitUntil(
        [&] {
            XImage *image = XGetImage(dpy, window, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
            bool all = image != nullptr;
            for (int y = 0; y < kHeight && all; y += 37)
                for (int x = 0; x < kWidth && all; x += 41) all = (XGetPixel(image, x, y) & 0xFFFFFF) == kPaper;
            if (image) XDestroyImage(image);
            return all;
        },
        kPatience);
    EXPECT_TRUE(paper) << "the canvas shows";

    sendKey(dpy, window, XK_F12);
    EXPECT_TRUE(app.waitForOutput("INFO: SYSTEM: [screenshot000.png] Screenshot taken successfully")) << app.out();
    EXPECT_EQ(difference(Picture::blank(), readPng(app.dir() + "/screenshot000.png")), "");
    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.waitExit(), 0) << app.err();
}

}  // namespace
