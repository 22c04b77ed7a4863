// screen.h - what the tests see of the X server's screen, for xsession.cpp
// and screen.cpp only: the two helpers a Server keeps, one to hear when
// anything is drawn and one to read the screen through shared memory. Tests
// use them through Server and Program (xsession.h), never directly.
#pragma once

#include "xsession.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

#include <string>

namespace xtest {

// Hears, on a connection of its own, whether anything was drawn on the screen
// since it was last asked: a wait then reads the screen only after a change,
// not every 15 ms (a read and a comparison cost a millisecond or two each,
// several tests wait at once, and the program they wait for needs the CPU).
struct Server::ScreenChanges {
    Display *dpy = nullptr;
    int event = 0;
    Damage damage = 0;

    // An empty `display`: nothing is heard, so a wait looks again after 15 ms.
    explicit ScreenChanges(const std::string &display);
    ~ScreenChanges();
    ScreenChanges(const ScreenChanges &) = delete;
    ScreenChanges &operator=(const ScreenChanges &) = delete;
    // Forgets what was drawn so far; once it returns, the server has done so.
    void forget();
    // Waits until something is drawn or `seconds` pass (15 ms at most, where nothing is heard).
    void wait(double seconds);
};

// Tests look at the screen often, a few megabytes a time: through shared
// memory the server copies it once, where a plain read sends it down the
// socket into a fresh buffer. One segment per server, as large as the largest
// look yet, let go of before the connection closes.
struct Server::SharedImage {
    XShmSegmentInfo segment{};
    XImage *image = nullptr;
    int width = 0, height = 0;  // what the segment holds
    bool unusable = false;      // no shared memory with this server: read through the socket

    void release(Display *dpy);
};

}  // namespace xtest
