#include "costs.h"

#include <X11/extensions/Xdamage.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>
#include <stdexcept>
#include <vector>

using namespace xtest;
using namespace std::chrono_literals;

namespace bench {

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The frame thread's (the main thread's) CPU time and minor faults so far.
ThreadCost frameThread(pid_t pid) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
    ThreadCost c;
    double ns = 0;
    std::ifstream(task + "/schedstat") >> ns;
    c.cpuMs = ns * 1e-6;
    // stat: "pid (name) state ppid ..." with minflt the 10th field; the name may hold spaces.
    const std::string stat = readFile(task + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 10 && rest >> field; ++i)
        if (i == 10) c.faults = std::stod(field);
    return c;
}

ThreadCost operator-(const ThreadCost &a, const ThreadCost &b) { return {a.cpuMs - b.cpuMs, a.faults - b.faults}; }

// Options for a run of `exe`, without any font (no messages drawn) when asked.
Options optionsFor(Server &server, const std::string &exe, bool withFont = true) {
    Options options;
    options.server = &server;
    options.executable = exe;
    if (!withFont) {
        static const std::string conf = [] {
            const std::string path = "/tmp/pixmarl-bench-no-fonts.conf";
            std::ofstream(path) << "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n";
            chmod(path.c_str(), 0644);
            return path;
        }();
        options.env = {{"FONTCONFIG_FILE", conf}};
    }
    return options;
}

Options onStorage(Server &server, const std::string &exe, const char *behaviour) {
    Options options = optionsFor(server, exe);
    options.preload = FS_SHIM;
    options.env.push_back({"PIXMARL_FS_SHIM", behaviour});
    return options;
}

// What one action costs the frame thread, from before it until the loop
// sleeps again (or a second later: an older build may not sleep meanwhile).
template <typename Action>
ThreadCost costOf(const Program &app, Action action) {
    const ThreadCost before = frameThread(app.pid());
    action();
    app.waitUntilAsleep(1000ms);
    return frameThread(app.pid()) - before;
}

ThreadCost medianOf(const std::vector<ThreadCost> &costs) {
    std::vector<double> cpu, faults;
    for (const ThreadCost &c : costs) cpu.push_back(c.cpuMs), faults.push_back(c.faults);
    return {median(cpu), median(faults)};
}


// A left-button drag for `seconds`, a step each 1/120 s along rows from `firstRow`.
void drag(Program &app, double seconds, int firstRow, double speed) {
    double x = 20, dx = speed / 120;
    int y = firstRow;
    app.moveTo(20, y);
    app.button(1, true);
    const double t0 = monotonicNow();
    for (double t = t0; t < t0 + seconds; t = monotonicNow()) {
        x += dx;
        if (x > 1260 || x < 20) dx = -dx, y = y >= 700 ? firstRow : y + 12, x += 2 * dx;
        app.moveTo(static_cast<int>(x), y);
        std::this_thread::sleep_for(std::chrono::microseconds(8333));
    }
    app.button(1, false);
}

}  // namespace

ThreadCost screenshotCost(Server &server, const std::string &exe) {
    Program app(optionsFor(server, exe, false));
    app.waitForWindow();
    app.waitUntilAsleep();
    std::vector<ThreadCost> shots, control;
    for (int i = 0; i < 10; ++i) {
        control.push_back(costOf(app, [&] { app.tapKey(XK_F11); }));
        const ThreadCost shot = costOf(app, [&] {
            app.tapKey(XK_F12);
            if (!app.waitForOutput("Screenshot taken successfully", i + 1, 20s))
                throw std::runtime_error("no screenshot: " + app.out());
        });
        if (i >= 2) shots.push_back(shot);  // the first two warm up
    }
    app.tapKey(XK_Escape);
    app.waitExit();
    return medianOf(shots) - medianOf(control);
}

ThreadCost gifFrameCost(Server &server, const std::string &exe) {
    Program app(optionsFor(server, exe, false));
    app.waitForWindow();
    // The same drag of a second, frames at their full rate either way, recorded and not: the
    // difference over the GIF frames the recording took.
    const auto dragCost = [&](int row) {
        const ThreadCost before = frameThread(app.pid());
        drag(app, 1.0, row, 600);
        return frameThread(app.pid()) - before;
    };
    dragCost(40);  // warm-up
    const ThreadCost plain = dragCost(100);
    app.tapKeyWithLeftControl(XK_F12);
    if (!app.waitForOutput("Start animated GIF recording")) throw std::runtime_error("no recording: " + app.out());
    dragCost(160);  // warm-up
    const ThreadCost recorded = dragCost(220);
    app.tapKeyWithLeftControl(XK_F12);
    if (!app.waitForOutput("Finish animated GIF recording", 1, 30s)) throw std::runtime_error("not finished");
    app.tapKey(XK_Escape);
    app.waitExit();
    const double frames = 30;  // a second at 30 GIF frames a second, as the recording rows show
    const ThreadCost extra = recorded - plain;
    return {extra.cpuMs / frames, extra.faults / frames};
}

double wakeupsWhileStuck(Server &server, const std::string &exe) {
    Program app(onStorage(server, exe, "stuck"));
    app.waitForWindow();
    if (!waitForFontOutcome(app)) throw std::runtime_error("no font search outcome");
    app.tapKey(XK_F12);  // its fsync never returns
    app.waitUntilAsleep(1000ms);  // one that never sleeps is what the row shows
    const long wakeups = frameThreadWakeups(app.pid(), 3000ms);
    if (wakeups == std::numeric_limits<long>::max())
        throw std::runtime_error("the program ended while it was measured");
    const double rate = wakeups / 3.0;
    kill(app.pid(), SIGKILL);
    app.waitExit();
    return rate;
}

double finishAfterClose(Server &server, const std::string &exe) {
    Program app(optionsFor(server, exe));
    app.waitForWindow();
    BusyCores busy;
    app.tapKeysAtOnce(std::vector<unsigned long>(12, XK_F12));
    pause(100ms);
    app.tapKey(XK_Escape);
    Display *dpy = server.connection();
    for (;;) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(dpy, app.window(), &attrs) || attrs.map_state != IsViewable) break;
        pause(1ms);
    }
    const double closed = monotonicNow();
    if (app.waitExit(120s) < 0) throw std::runtime_error("did not finish");
    return monotonicNow() - closed;
}

double exitWithStuckFontFolder(Server &server, const std::string &exe) {
    // A font folder holding a FIFO named like a font: fontconfig's scan opens it and waits.
    char pattern[] = "/tmp/pixmarl-bench-fifo-font-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("no folder");
    const std::string dir = pattern, config = dir + "/fonts.conf";
    mkfifo((dir + "/x.ttf").c_str(), 0644);
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<fontconfig><dir>" << dir << "</dir><cachedir>" << dir
                          << "/cache</cachedir></fontconfig>\n";
    for (const std::string &path : {dir, dir + "/x.ttf", config}) giveToProgramUser(path);
    Options options = optionsFor(server, exe);
    options.env = {{"FONTCONFIG_FILE", config}};
    Program app(options);
    app.waitForWindow();
    app.tapKey(XK_F12);
    const bool saved = app.waitForOutput("Screenshot taken successfully", 1, 10s);
    app.tapKey(XK_Escape);
    const double escaped = monotonicNow();
    constexpr auto limit = 10s;  // what the row reports for a run that never ends by itself
    const int status = app.waitExit(limit);
    const double took = status == -2 ? std::chrono::duration<double>(limit).count() : monotonicNow() - escaped;
    if (status == -2) kill(app.pid(), SIGKILL), app.waitExit(5s);
    std::filesystem::remove_all(dir);
    if (!saved) throw std::runtime_error("no screenshot");
    return took;
}

double gifFramesOnSlowStorage(Server &server, const std::string &exe) {
    Program app(onStorage(server, exe, "slow:100-500"));
    app.waitForWindow();
    app.tapKeyWithLeftControl(XK_F12);
    drag(app, 5.0, 100, 750);
    app.tapKeyWithLeftControl(XK_F12);
    if (!app.waitForOutput("Finish animated GIF recording", 1, 120s)) throw std::runtime_error("not finished");
    const Gif gif = readGif(app.dir() + "/screenrec000.gif");
    app.tapKey(XK_Escape);
    app.waitExit(120s);
    const double seconds = gif.delaySum() / 100.0;
    return seconds > 0 ? gif.frames.size() / seconds : NAN;
}

void continuousDragLatency(Server &server, const std::string &exe, double &p50, double &max) {
    Program app(optionsFor(server, exe));
    app.waitForWindow();
    app.waitUntilAsleep();
    pause(1000ms);  // what follows start-up (the writer's first jobs, the font) is done
    DamageWatch damage(server.connection(), app.window());
    struct Move {
        double t;
        int x, y;
    };
    std::vector<Move> moves;
    app.moveTo(20, 400);
    app.button(1, true);
    int x = 20, y = 400;
    for (int i = 0; i < 180; ++i) {
        x += 10;
        if (x > 1250) x = 20, y += 12;
        const double t = monotonicNow();
        app.moveTo(x, y);
        moves.push_back({t, x, y});
        damage.collect(t + 1.0 / 60);  // reports are timed as they come
    }
    app.button(1, false);
    damage.collect(monotonicNow() + 0.2);
    std::vector<double> latencies;
    for (const Move &m : moves) {
        // A move overtaken by the next one within the same frame is never stamped: it has no latency.
        const double shown = damage.firstCovering(m.x + 5, m.y + 5, m.t, m.t);
        if (!std::isnan(shown)) latencies.push_back((shown - m.t) * 1000);
    }
    std::sort(latencies.begin(), latencies.end());
    p50 = median(latencies);
    max = latencies.empty() ? NAN : latencies.back();
    app.tapKey(XK_Escape);
    app.waitExit();
}

Startup startupStages(Server &server, const std::string &exe) {
    Display *dpy = server.connection();
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    XSync(dpy, False);
    XEvent ev;
    while (XPending(dpy)) XNextEvent(dpy, &ev);
    Options options = optionsFor(server, exe);
    const double launched = monotonicNow();
    Program app(options);
    Startup s;
    Window window = 0;
    std::unique_ptr<DamageWatch> damage;
    const double deadline = launched + 10;
    while (s.mapped == 0 && monotonicNow() < deadline) {
        while (XPending(dpy)) {
            XNextEvent(dpy, &ev);
            if (ev.type == CreateNotify && ev.xcreatewindow.width == kWidth && ev.xcreatewindow.height == kHeight &&
                !window) {
                s.created = (monotonicNow() - launched) * 1000;
                window = ev.xcreatewindow.window;
                damage = std::make_unique<DamageWatch>(dpy, window);  // before it is mapped: no picture missed
            } else if (ev.type == MapNotify && window && ev.xmap.window == window) {
                s.mapped = (monotonicNow() - launched) * 1000;
                break;  // what follows is the damage watch's to read
            }
        }
        if (s.mapped == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    XSelectInput(dpy, DefaultRootWindow(dpy), NoEventMask);
    if (!damage || s.mapped == 0) throw std::runtime_error("no window appeared");
    const double drawn = damage->next(launched + 10);
    s.drawn = (drawn - launched) * 1000;
    damage.reset();
    kill(app.pid(), SIGTERM);
    app.waitExit();
    return s;
}

}  // namespace bench
