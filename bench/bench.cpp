// Measures what a person feels when using Pixmarl: start-up, frame pacing,
// input latency (from idle and in a drag), clicks made while it is stopped,
// idle CPU and wake-ups, frames lost to captures, memory, and recording
// smoothness and size. It starts the real program
// in a private Xvfb, drives it through XTest and watches what reaches the
// screen through the X server's damage reports. Prints a Markdown table and
// writes it to the file given with --out.
//
//   pixmarl_bench [--runs N] [--record-runs N] [--record-seconds S] [--cost-runs N]
//                 [--startup-runs N] [--before PROGRAM] [--out FILE]
// --before runs the capture-cost rows on an earlier build too, for its figures beside ours.
#include "../tests/xsession.h"
#include "costs.h"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

using namespace xtest;
using namespace std::chrono_literals;

namespace {

double now() { return monotonicNow(); }

// A figure summed over all threads of a process, each read from the thread's
// file `name` by `read`.
template <typename Read>
double sumOverThreads(pid_t pid, const char *name, Read read) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(dir + "/" + e->d_name + "/" + name);
            total += read(in);
        }
        closedir(d);
    }
    return total;
}

// CPU time of all threads of a process, in seconds.
double cpuSeconds(pid_t pid) {
    return sumOverThreads(pid, "schedstat", [](std::istream &in) {
        double ns = 0;
        return (in >> ns) ? ns * 1e-9 : 0.0;
    });
}

// Voluntary context switches of all threads: how often the process went to sleep.
double wakeups(pid_t pid) {
    return sumOverThreads(pid, "status", [](std::istream &in) {
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::strtod(line.c_str() + 24, nullptr);
        return 0.0;
    });
}

// Whether every thread of a process is stopped (state T).
bool processStopped(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

// The largest gap between presented pictures within `window` seconds of t, in ms.
double largestGapAround(const std::vector<double> &presents, double t, double window) {
    double largest = NAN;
    for (std::size_t i = 1; i < presents.size(); ++i)
        if (presents[i] >= t - window && presents[i - 1] <= t + window)
            largest = std::isnan(largest) ? (presents[i] - presents[i - 1]) * 1000
                                          : std::max(largest, (presents[i] - presents[i - 1]) * 1000);
    return largest;
}

// A field of /proc/PID/status, in MiB.
double statusMiB(pid_t pid, const char *field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field) + 1, nullptr) / 1024.0;
    return NAN;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const double rank = p / 100.0 * (v.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(rank);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (rank - lo);
}

struct Measure {
    const char *name;
    const char *unit;
    const char *target;
    double limit;         // NAN: no target
    bool atMost;          // target is an upper bound (else: within limit of a reference)
    double reference;
    std::vector<double> samples;
    bool worstCase = false;  // judged by the largest sample over the runs, not the median
    bool atLeast = false;    // the target is a lower bound
    std::vector<double> before = {};  // the same, measured on the code before a change (--before)
};

std::string fmt(double v) {
    char text[32];
    if (std::isnan(v)) return "n/a";
    std::snprintf(text, sizeof text, std::fabs(v) >= 100 ? "%.0f" : std::fabs(v) >= 10 ? "%.1f" : "%.2f", v);
    return text;
}

class Bench {
  public:
    Bench(int runs, int recordRuns, int recordSeconds, int costRuns, int startupRuns, std::string before)
        : runs_(runs), recordRuns_(recordRuns), recordSeconds_(recordSeconds), costRuns_(costRuns),
          startupRuns_(startupRuns), before_(std::move(before)) {}

    std::string run() {
        for (int r = 0; r < runs_; ++r) {
            std::fprintf(stderr, "run %d of %d\n", r + 1, runs_);
            oneRun(r < recordRuns_);
        }
        for (int r = 0; r < costRuns_; ++r) {
            std::fprintf(stderr, "costs, run %d of %d\n", r + 1, costRuns_);
            costs("", false);
            if (!before_.empty()) costs(before_, true);
        }
        std::fprintf(stderr, "start-up, %d runs each\n", startupRuns_);
        startup();
        return table();
    }

  private:
    Measure &m(const std::string &key) { return measures_.at(key); }

    void oneRun(bool record) {
        Display *dpy = server_.connection();
        XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
        XSync(dpy, False);
        Options options;
        options.server = &server_;
        const double launched = now();
        Program app(options);

        Window window = 0;
        const double deadline = launched + 10;
        while (!window && now() < deadline) {
            while (XPending(dpy)) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                if (ev.type == CreateNotify && ev.xcreatewindow.width == kWidth && ev.xcreatewindow.height == kHeight)
                    window = ev.xcreatewindow.window;
            }
            if (!window) pause(1ms);
        }
        XSelectInput(dpy, DefaultRootWindow(dpy), NoEventMask);
        if (!window) throw std::runtime_error("no window appeared");
        DamageWatch damage(dpy, window);
        app.waitForWindow();
        const pid_t pid = app.pid();

        // Idle: no button held.
        pause(1000ms);
        std::vector<double> ignored;
        damage.drain(now() + 0.05, ignored);
        double cpu0 = cpuSeconds(pid), wake0 = wakeups(pid), t0 = now();
        pause(6000ms);
        m("cpu_idle").samples.push_back((cpuSeconds(pid) - cpu0) / (now() - t0) * 100);
        m("wakeups_idle").samples.push_back((wakeups(pid) - wake0) / (now() - t0));

        m("clicks_stopped").samples.push_back(clicksWhileStopped(app));

        // Drawing: left button held, cursor sweeping fresh canvas at about 600 pixels per second.
        cpu0 = cpuSeconds(pid), t0 = now();
        std::vector<double> presents = sweep(app, damage, 5.0, 20, 600);
        m("cpu_draw").samples.push_back((cpuSeconds(pid) - cpu0) / (now() - t0) * 100);
        pacing(presents);

        // Latency from idle: each press after at least 60 ms without input, at moments spread across the frame.
        std::mt19937 rng(12345 + static_cast<unsigned>(m("fps").samples.size()));
        std::vector<double> latencies;
        int lost = 0;
        for (int i = 0; i < 36; ++i) {
            const int x = 60 + (i % 12) * 100, y = 640 + (i / 12) * 15;
            app.moveTo(x, y);
            std::this_thread::sleep_for(std::chrono::microseconds(60000 + rng() % 16667));
            damage.drain(now() + 0.001, ignored);
            const double pressed = now();
            app.button(1, true);
            const double shown = inkShown(app, damage, x, y, pressed, lost);
            app.button(1, false);
            if (!std::isnan(shown)) latencies.push_back((shown - pressed) * 1000);
        }
        m("latency_idle_p50").samples.push_back(percentile(latencies, 50));
        m("latency_idle_max").samples.push_back(percentile(latencies, 100));
        m("presses_lost_idle").samples.push_back(lost);
        lost = 0;

        // Latency in a drag: the button stays down and the pointer jumps to fresh canvas.
        latencies.clear();
        app.moveTo(40, 685);
        app.button(1, true);
        for (int i = 0; i < 36; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(30000 + rng() % 16667));
            damage.drain(now() + 0.001, ignored);
            const double moved = now();
            const int x = 60 + (i % 18) * 65, y = 685 + (i / 18) * 15;
            app.moveTo(x, y);
            const double shown = inkShown(app, damage, x, y, moved, lost);
            if (!std::isnan(shown)) latencies.push_back((shown - moved) * 1000);
        }
        app.button(1, false);
        m("latency_drag_p50").samples.push_back(percentile(latencies, 50));
        m("latency_drag_max").samples.push_back(percentile(latencies, 100));
        m("presses_lost_drag").samples.push_back(lost);

        // A screenshot in the middle of a drag, against the same drag without a key.
        const double control = controlGap(app, damage, 76, 600);  // rows of its own: fresh canvas
        double at = NAN;
        presents = sweep(app, damage, 2.0, 100, 600, 1.0, [&] { app.tapKey(XK_F12), at = now(); });
        m("gap_f12").samples.push_back(largestGapAround(presents, at, 0.5));
        m("gap_f12_rel").samples.push_back(largestGapAround(presents, at, 0.5) - control);

        if (record) recording(app, damage, pid);
        m("peak_rss").samples.push_back(statusMiB(pid, "VmHWM:"));
        app.tapKey(XK_Escape);
        app.waitExit();
        if (record) slowStorage();
    }

    // Clicks spread over a second while the program is stopped (SIGSTOP, as a
    // program starved of CPU), each at a place of its own on fresh canvas, the
    // pointer resting elsewhere after: how many are inked at their own place
    // once it goes on.
    int clicksWhileStopped(Program &app) {
        constexpr int clicks = 10;
        const auto place = [](int i) { return std::make_pair(100 + i * 110, 400); };
        const auto inked = [&](const Picture &p) {
            int n = 0;
            for (int i = 0; i < clicks; ++i) n += p.at(place(i).first + 5, place(i).second + 5) == kInk;
            return n;
        };
        if (inked(app.grab()) != 0) throw std::runtime_error("the canvas for clicks while stopped is not fresh");
        kill(app.pid(), SIGSTOP);
        if (!waitUntil([&] { return processStopped(app.pid()); }, 5s)) throw std::runtime_error("the program did not stop");
        const double t0 = now();
        for (int i = 0; i < clicks; ++i) {
            app.moveTo(place(i).first, place(i).second);
            app.click(1);
            std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                          std::chrono::duration<double>(std::max(0.0, t0 + (i + 1.0) / clicks - now())));
        }
        app.moveTo(640, 500);
        kill(app.pid(), SIGCONT);
        app.waitFor([&](const Picture &p) { return inked(p) == clicks; }, 3s);
        return inked(app.grab());
    }

    // When the stamp at (x, y), asked for at `asked`, reached the screen: the
    // first damage report that covers its middle. With none in a second, the
    // pixels are read back: a press is lost only when its square is missing
    // (the worst latency there is: counted, never dropped); a square that is
    // there with no report of its own gives no latency.
    double inkShown(Program &app, DamageWatch &damage, int x, int y, double asked, int &lost) {
        const double shown = damage.firstCovering(x + 5, y + 5, asked, asked + 1.0);
        if (std::isnan(shown) && app.grab().at(x + 5, y + 5) != kInk) ++lost;
        return shown;
    }

    // What captures cost the frame thread, and the writer after close, on the
    // program `exe` ("" for this build); into the "before" figures when asked.
    void costs(const std::string &exe, bool before) {
        const auto put = [&](const char *key, double v) { (before ? m(key).before : m(key).samples).push_back(v); };
        // One measure that fails is said and left out; the others go on.
        const auto attempt = [](const char *what, const std::function<void()> &measure) {
            try {
                measure();
            } catch (const std::exception &e) {
                std::fprintf(stderr, "%s failed: %s\n", what, e.what());
            }
        };
        attempt("screenshot cost", [&] {
            const bench::ThreadCost shot = bench::screenshotCost(server_, exe);
            put("f12_cpu", shot.cpuMs), put("f12_faults", shot.faults);
        });
        attempt("GIF frame cost", [&] {
            const bench::ThreadCost frame = bench::gifFrameCost(server_, exe);
            put("gif_cpu", frame.cpuMs), put("gif_faults", frame.faults);
        });
        attempt("wake-ups on stuck storage", [&] { put("wakeups_stuck", bench::wakeupsWhileStuck(server_, exe)); });
        attempt("finishing after close", [&] { put("finish_busy", bench::finishAfterClose(server_, exe)); });
        attempt("GIF on slow storage", [&] { put("gif_fps_slow", bench::gifFramesOnSlowStorage(server_, exe)); });
        attempt("exit, stuck font folder", [&] { put("exit_font_fifo", bench::exitWithStuckFontFolder(server_, exe) * 1000); });
        attempt("ink in a stroke", [&] {
            double p50 = NAN, max = NAN;
            bench::continuousDragLatency(server_, exe, p50, max);
            put("latency_stroke_p50", p50), put("latency_stroke_max", max);
        });
    }

    // Start-up in stages, Pixmarl and the floor program in turn.
    void startup() {
        for (int r = 0; r < startupRuns_; ++r) {
            const bench::Startup floor = bench::startupStages(server_, FLOOR_EXE);
            const bench::Startup ours = bench::startupStages(server_, "");
            m("startup_floor").samples.push_back(floor.drawn);
            m("startup_created").samples.push_back(ours.created);
            m("startup_mapped").samples.push_back(ours.mapped);
            m("startup").samples.push_back(ours.drawn);
            m("startup_rel").samples.push_back(ours.drawn - floor.drawn);
        }
    }

    // A program of its own whose storage behaves as `behaviour` (see tests/fs_shim.c).
    static Options onStorage(Server &server, const char *behaviour) {
        Options options;
        options.server = &server;
        if (*behaviour) {
            options.preload = FS_SHIM;
            options.env = {{"PIXMARL_FS_SHIM", behaviour}};
        }
        return options;
    }

    // Seconds from now until the window is unmapped or gone.
    double untilWindowGone(Window window) {
        Display *dpy = server_.connection();
        const double start = now();
        for (;;) {
            XWindowAttributes attrs;
            if (!XGetWindowAttributes(dpy, window, &attrs) || attrs.map_state != IsViewable) return now() - start;
            if (now() - start > 10) return NAN;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    // The largest frame gap through a 5 s recording while drawing.
    double recordingGap(Program &app) {
        DamageWatch damage(server_.connection(), app.window());
        app.tapKeyWithLeftControl(XK_F12);
        const std::vector<double> presents = sweep(app, damage, 5.0, 200, 750);
        app.tapKeyWithLeftControl(XK_F12);
        return largestGapAround(presents, presents.empty() ? 0 : presents.front(), 1e9);
    }

    // Storage that takes 200 ms for every write, fsync and rename, against
    // storage as it is; then storage whose fsync never returns.
    void slowStorage() {
        double normalGap = NAN, slowGap = NAN;
        {
            Program app(onStorage(server_, ""));
            app.waitForWindow();
            normalGap = recordingGap(app);
            app.tapKey(XK_Escape);
            app.waitExit(60s);
        }
        {
            Program app(onStorage(server_, "slow:200-200"));
            app.waitForWindow();
            slowGap = recordingGap(app);
            app.tapKey(XK_Escape);
            m("escape_slow").samples.push_back(untilWindowGone(app.window()) * 1000);
            app.waitExit(120s);
        }
        m("gap_slow").samples.push_back(slowGap);
        m("gap_slow_rel").samples.push_back(slowGap - normalGap);
        {
            Program app(onStorage(server_, "stuck"));
            app.waitForWindow();
            app.tapKeyWithLeftControl(XK_F12);
            app.moveTo(300, 300);
            app.click(1);
            pause(300ms);
            app.tapKeyWithLeftControl(XK_F12);  // its fsync never returns: the writer is stuck for good
            pause(300ms);
            const double before = statusMiB(app.pid(), "VmRSS:");
            for (int i = 0; i < 100; ++i) {  // an F12 storm, every press waiting behind the stuck one
                app.tapKey(XK_F12);
                pause(20ms);
            }
            pause(300ms);
            m("storm_memory").samples.push_back(statusMiB(app.pid(), "VmHWM:") - before);
            app.tapKey(XK_Escape);
            m("escape_stuck").samples.push_back(untilWindowGone(app.window()) * 1000);
            kill(app.pid(), SIGTERM);  // the second request ends it at once
            app.waitExit(5s);
        }
    }

    // The largest frame gap in the second around the middle of a 2 s drag
    // with no key: what a capture's gap is read against, in the same run.
    double controlGap(Program &app, DamageWatch &damage, int firstRow, double speed) {
        double at = NAN;
        const std::vector<double> presents = sweep(app, damage, 2.0, firstRow, speed, 1.0, [&] { at = now(); });
        const double gap = largestGapAround(presents, at, 0.5);
        m("gap_control").samples.push_back(gap);
        return gap;
    }

    void pacing(const std::vector<double> &presents) {
        if (presents.size() < 2) return;
        std::vector<double> gaps;
        for (std::size_t i = 1; i < presents.size(); ++i) gaps.push_back((presents[i] - presents[i - 1]) * 1000);
        m("fps").samples.push_back((presents.size() - 1) / (presents.back() - presents.front()));
        m("gap_p50").samples.push_back(percentile(gaps, 50));
        m("gap_p99").samples.push_back(percentile(gaps, 99));
        m("gap_max").samples.push_back(percentile(gaps, 100));
    }

    // A continuous left-button drag along rows 12 pixels apart at `speed`
    // pixels per second, so that every frame stamps on fresh canvas (each
    // sweep has rows of its own, see the callers). Answers
    // the presented pictures; calls `action` once, `atSecond` into the drag.
    std::vector<double> sweep(Program &app, DamageWatch &damage, double seconds, int firstRow, double speed,
                              double atSecond = -1, const std::function<void()> &action = {}) {
        std::vector<double> presents;
        double x = 20, dx = speed / 120;
        int y = firstRow;
        app.moveTo(20, y);
        app.button(1, true);
        const double t0 = now();
        bool acted = !action;
        for (double t = t0; t < t0 + seconds; t = now()) {
            if (!acted && t >= t0 + atSecond) action(), acted = true;
            x += dx;  // a step each 1/120 s
            if (x > 1260 || x < 20) {
                dx = -dx;
                y = y >= 700 ? firstRow : y + 12;
                x += 2 * dx;
            }
            app.moveTo(static_cast<int>(x), y);
            damage.drain(t + 1.0 / 120, presents);
        }
        app.button(1, false);
        return presents;
    }

    // Frames lost around the start and the stop of a recording and all through
    // it, its memory, and the smoothness and size of the file, during a steady drag.
    void recording(Program &app, DamageWatch &damage, pid_t pid) {
        const auto toggle = [&app] { app.tapKeyWithLeftControl(XK_F12); };
        double started = NAN, stopped = NAN;
        const double control = controlGap(app, damage, 520, 750);
        std::vector<double> presents = sweep(app, damage, 2.0, 130, 750, 1.0, [&] { toggle(), started = now(); });
        m("gap_rec_start").samples.push_back(largestGapAround(presents, started, 0.5));
        m("gap_rec_start_rel").samples.push_back(largestGapAround(presents, started, 0.5) - control);
        const double rssStart = statusMiB(pid, "VmRSS:");
        presents = sweep(app, damage, recordSeconds_, 160, 750);
        m("gap_rec_max").samples.push_back(largestGapAround(presents, presents.empty() ? 0 : presents.front(), 1e9));
        const double rssEnd = statusMiB(pid, "VmRSS:");
        presents = sweep(app, damage, 2.0, 600, 750, 1.0, [&] { toggle(), stopped = now(); });
        m("gap_rec_stop").samples.push_back(largestGapAround(presents, stopped, 0.5));
        m("gap_rec_stop_rel").samples.push_back(largestGapAround(presents, stopped, 0.5) - control);
        if (!app.waitForOutput("Finish animated GIF recording", 1, 30s))
            throw std::runtime_error("the recording was not finished: " + app.out());
        const std::string path = app.dir() + "/screenrec000.gif";
        struct stat st = {};
        stat(path.c_str(), &st);
        const Gif gif = readGif(path);
        const double seconds = gif.delaySum() / 100.0;
        m("rss_growth").samples.push_back(rssEnd - rssStart);
        m("gif_fps").samples.push_back(seconds > 0 ? gif.frames.size() / seconds : NAN);
        m("gif_time").samples.push_back(seconds / (stopped - started) * 100);
        m("gif_rate").samples.push_back(seconds > 0 ? st.st_size / 1000.0 / seconds : NAN);
    }

    std::string table() {
        std::string out =
            "| measure | median | min | max | target | met | before |\n|---|---|---|---|---|---|---|\n";
        for (const char *key : order_) {
            Measure &x = m(key);
            const std::string before =
                x.before.empty() ? "" : fmt(x.worstCase ? *std::max_element(x.before.begin(), x.before.end())
                                                        : percentile(x.before, 50));
            if (x.samples.empty()) {
                out += std::string("| ") + x.name + " (" + x.unit + ") | n/a | n/a | n/a | " + x.target + " | n/a | " +
                       before + " |\n";
                continue;
            }
            const double med = percentile(x.samples, 50);
            const double lo = *std::min_element(x.samples.begin(), x.samples.end());
            const double hi = *std::max_element(x.samples.begin(), x.samples.end());
            const double judged = x.worstCase ? hi : med;
            std::string met = "";
            const double judgedLow = x.worstCase ? lo : med;  // a lower bound is judged by the worst, the lowest
            if (!std::isnan(x.limit))
                met = x.atLeast ? (judgedLow >= x.limit ? "yes" : "**no**")
                      : std::isnan(x.reference) ? (judged <= x.limit ? "yes" : "**no**")
                                                : (std::fabs(judged - x.reference) <= x.limit ? "yes" : "**no**");
            out += std::string("| ") + x.name + (x.worstCase ? ", worst run" : "") + " (" + x.unit + ") | " +
                   fmt(med) + " | " + fmt(lo) + " | " + fmt(hi) + " | " + x.target + " | " + met + " | " + before +
                   " |\n";
        }
        char note[640];
        std::snprintf(note, sizeof note,
                      "\n%d runs (%d with a %d s recording), %d of the capture costs, %d start-ups of each program "
                      "in turn; Xvfb and Mesa llvmpipe, %ld cores. Rows marked \"worst run\" are judged by their "
                      "worst (the max, or the min of a lower bound), the others by their median. \"before\": the "
                      "same measure on %s.\n",
                      runs_, std::min(recordRuns_, runs_), recordSeconds_, costRuns_, startupRuns_,
                      sysconf(_SC_NPROCESSORS_ONLN), before_.empty() ? "no earlier build" : "the build named with --before");
        return out + note;
    }

    int runs_, recordRuns_, recordSeconds_, costRuns_, startupRuns_;
    std::string before_;
    Server server_;
    std::map<std::string, Measure> measures_ = {
        {"startup_floor", {"first frame drawn after exec, floor program (bare GLFW window)", "ms", "", NAN, true, NAN, {}}},
        {"startup_created", {"window created after exec, Pixmarl", "ms", "", NAN, true, NAN, {}}},
        {"startup_mapped", {"window mapped after exec, Pixmarl", "ms", "", NAN, true, NAN, {}}},
        {"startup", {"first frame drawn after exec, Pixmarl", "ms", "<= 150", 150, true, NAN, {}}},
        {"startup_rel", {"the same, above the floor", "ms", "<= 5", 5, true, NAN, {}}},
        {"f12_cpu", {"frame-thread CPU per F12, above a no-op key (F11)", "ms", "<= 0.5", 0.5, true, NAN, {}, true}},
        {"f12_faults", {"frame-thread page faults per F12, above F11", "count", "<= 10", 10, true, NAN, {}, true}},
        {"gif_cpu", {"frame-thread CPU per GIF frame, above the same stamp unrecorded", "ms", "<= 0.5", 0.5, true, NAN,
                     {}, true}},
        {"gif_faults", {"frame-thread page faults per GIF frame, above it unrecorded", "count", "<= 10", 10, true, NAN,
                        {}, true}},
        {"wakeups_stuck", {"frame-thread wake-ups while a screenshot waits on stuck storage", "per s", "0", 0, true,
                           NAN, {}, true}},
        {"finish_busy", {"window closed to twelve screenshots written, both cores busy, ordinary user", "s", "<= 2", 2,
                         true, NAN, {}, true}},
        {"gif_fps_slow", {"GIF frames per recorded second, storage taking 100-500 ms a call", "fps", ">= 2", 2, false,
                          NAN, {}, true, true}},
        {"latency_stroke_p50", {"press to ink in a continuous drag p50", "ms", "<= 12", 12, true, NAN, {}}},
        {"latency_stroke_max", {"press to ink in a continuous drag max", "ms", "<= 20", 20, true, NAN, {}, true}},
        {"exit_font_fifo", {"Escape to process gone, a FIFO in the font folder (10 000: still there after 10 s)", "ms",
                            "<= 1000", 1000, true, NAN, {}, true}},
        {"fps", {"frames per second while drawing", "fps", "60.0 +/- 0.2", 0.2, false, 60.0, {}}},
        {"gap_p50", {"frame gap p50", "ms", "", NAN, true, NAN, {}}},
        {"gap_p99", {"frame gap p99", "ms", "<= 17.5", 17.5, true, NAN, {}}},
        {"gap_max", {"frame gap max", "ms", "", NAN, true, NAN, {}}},
        {"latency_idle_p50", {"press to ink from idle p50", "ms", "<= 3", 3, true, NAN, {}}},
        {"latency_idle_max", {"press to ink from idle max", "ms", "<= 6", 6, true, NAN, {}, true}},
        {"latency_drag_p50", {"press to ink in a drag p50", "ms", "<= 12", 12, true, NAN, {}}},
        {"latency_drag_max", {"press to ink in a drag max", "ms", "<= 20", 20, true, NAN, {}, true}},
        {"presses_lost_idle", {"presses from idle with no ink within 1 s, of 36", "count", "0", 0, true, NAN, {}, true}},
        {"presses_lost_drag", {"moves in a drag with no ink within 1 s, of 36", "count", "0", 0, true, NAN, {}, true}},
        {"clicks_stopped", {"clicks made while the program is stopped for 1 s, inked at their own place, of 10", "count",
                            "10", 10, false, NAN, {}, true, true}},
        {"cpu_idle", {"CPU idle, all threads", "% of a core", "<= 0.05", 0.05, true, NAN, {}}},
        {"wakeups_idle", {"wake-ups idle, all threads", "per s", "<= 2", 2, true, NAN, {}}},
        {"cpu_draw", {"CPU drawing", "% of a core", "<= 5", 5, true, NAN, {}}},
        {"gap_control", {"largest frame gap in 1 s of a drag, no key (control)", "ms", "", NAN, true, NAN, {}}},
        {"gap_f12", {"largest frame gap around F12, drawing", "ms", "<= 21", 21, true, NAN, {}, true}},
        {"gap_f12_rel", {"the same, above the control", "ms", "<= 2", 2, true, NAN, {}}},
        {"gap_rec_start", {"largest frame gap around recording start, drawing", "ms", "<= 21", 21, true, NAN, {}, true}},
        {"gap_rec_start_rel", {"the same, above the control", "ms", "<= 2", 2, true, NAN, {}}},
        {"gap_rec_stop", {"largest frame gap around recording stop, drawing", "ms", "<= 21", 21, true, NAN, {}, true}},
        {"gap_rec_stop_rel", {"the same, above the control", "ms", "<= 2", 2, true, NAN, {}}},
        {"gap_rec_max", {"largest frame gap all through a recording, drawing", "ms", "<= 21", 21, true, NAN, {}, true}},
        {"peak_rss", {"peak resident memory", "MiB", "<= 95", 95, true, NAN, {}, true}},
        {"rss_growth", {"resident memory growth, recording", "MiB", "<= 5", 5, true, NAN, {}, true}},
        {"gap_slow", {"largest frame gap recording and drawing, storage taking 200 ms a call", "ms", "<= 21", 21,
                      true, NAN, {}, true}},
        {"gap_slow_rel", {"the same, above the same drag on storage as it is", "ms", "<= 2", 2, true, NAN, {}}},
        {"escape_slow", {"Escape to window closed, storage taking 200 ms a call", "ms", "<= 100", 100, true, NAN,
                         {}, true}},
        {"escape_stuck", {"Escape to window closed, writer stuck for good", "ms", "<= 100", 100, true, NAN, {}, true}},
        {"storm_memory", {"memory of waiting captures, 100 F12 presses, writer stuck", "MiB", "<= 70", 70, true, NAN,
                          {}, true}},
        {"gif_fps", {"GIF frames per recorded second, 750 px/s drag", "fps", "30 +/- 1", 1, false, 30, {}}},
        {"gif_time", {"GIF play time / recorded time", "%", "100 +/- 5", 5, false, 100, {}}},
        {"gif_rate", {"GIF size per recorded second, 750 px/s drag", "kB/s", "<= 7", 7, true, NAN, {}}},
    };
    const std::vector<const char *> order_ = {
        "startup_floor", "startup_created", "startup_mapped", "startup", "startup_rel", "fps", "gap_p50", "gap_p99", "gap_max", "latency_idle_p50", "latency_idle_max",
        "latency_drag_p50", "latency_drag_max", "presses_lost_idle", "presses_lost_drag", "clicks_stopped", "cpu_idle", "wakeups_idle", "cpu_draw",
        "gap_control", "gap_f12", "gap_f12_rel", "gap_rec_start", "gap_rec_start_rel", "gap_rec_stop",
        "gap_rec_stop_rel", "gap_rec_max", "gap_slow", "gap_slow_rel", "escape_slow", "escape_stuck",
        "storm_memory", "peak_rss", "rss_growth", "gif_fps", "gif_time", "gif_rate", "f12_cpu", "f12_faults",
        "gif_cpu", "gif_faults", "wakeups_stuck", "finish_busy", "gif_fps_slow", "latency_stroke_p50",
        "latency_stroke_max", "exit_font_fifo"};
};

}  // namespace

int main(int argc, char **argv) {
    int runs = 5, recordRuns = 5, recordSeconds = 30, costRuns = 3, startupRuns = 9;
    std::string outPath, before;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--runs") runs = std::atoi(argv[i + 1]);
        else if (flag == "--record-runs") recordRuns = std::atoi(argv[i + 1]);
        else if (flag == "--record-seconds") recordSeconds = std::atoi(argv[i + 1]);
        else if (flag == "--out") outPath = argv[i + 1];
        else if (flag == "--cost-runs") costRuns = std::atoi(argv[i + 1]);
        else if (flag == "--startup-runs") startupRuns = std::atoi(argv[i + 1]);
        else if (flag == "--before") before = argv[i + 1];
        else {
            std::fprintf(stderr,
                         "usage: %s [--runs N] [--record-runs N] [--record-seconds S] [--cost-runs N] "
                         "[--startup-runs N] [--before PROGRAM] [--out FILE]\n",
                         argv[0]);
            return 2;
        }
    }
    try {
        Bench bench(runs, recordRuns, recordSeconds, costRuns, startupRuns, before);
        const std::string table = bench.run();
        std::fputs(table.c_str(), stdout);
        if (!outPath.empty()) std::ofstream(outPath) << table;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
