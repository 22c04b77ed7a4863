// Drives the real program in a private X server, as a person would: Xvfb on
// a free display, input through XTest, pixels read back from the window.
#pragma once

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace xtest {

constexpr int kWidth = 1280, kHeight = 720;
constexpr std::uint32_t kPaper = 0xF5F5F5, kInk = 0x000000;  // 0xRRGGBB
constexpr std::uint32_t kWarningAmber = 0xFFC125;             // a warning in the window
constexpr std::uint32_t kRecordingRed = 0xE62937;             // the recording sign

// Where the recording sign and capture messages go, bottom-left over the
// canvas: inside the lowest one of them, whichever shows.
constexpr int kOverlayX = 14, kOverlayY = 700;

// A picture of the window's client area, 0xRRGGBB per pixel, top row first.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    void fill(int x, int y, int w, int h, std::uint32_t rgb);  // clipped
    static Picture blank(std::uint32_t rgb = kPaper);
};

// Whether any pixel of the picture has that colour.
inline bool contains(const Picture &p, std::uint32_t rgb) {
    return std::find(p.pixels.begin(), p.pixels.end(), rgb) != p.pixels.end();
}

// Describes the first difference, or answers "" when the pictures are equal.
std::string difference(const Picture &want, const Picture &got);

// A private X server: Xvfb on a free display, 1600 x 900; or XWayland, the
// X server of a Wayland desktop, under a headless weston of 1600 x 900. XTest
// input into Debian 12's XWayland aborts the server: send events instead.
class Server {
  public:
    enum class Kind { Xvfb, XWayland };
    // `env`: NAME=value settings for the server's own environment.
    explicit Server(Kind kind = Kind::Xvfb, const std::vector<std::string> &env = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    static Server &get();  // the one shared by the tests of a test program
    const std::string &display() const { return display_; }
    Display *connection() const { return dpy_; }
    // Ends the server, as if it crashed: clients lose their connection. False if
    // it did not exit by itself on request (killed after the usual patience, or
    // ended by a signal).
    bool stop();
    // Xvfb only: how many sockets the server holds open (its listening ones and
    // this object's connections among them); -1 if they cannot be read. Grows
    // as soon as the server accepts a client.
    int connectionCount() const;
    struct ScreenChanges;
    ScreenChanges &screenChanges();  // hears what is drawn, on a connection of its own
    // An image in memory shared with the server, for a look at width x height
    // of the screen; null where there is none (grabScreen reads through the socket then).
    XImage *sharedImage(int width, int height);
    void sharedImageFailed();  // it did not work: the socket from now on

  private:
    void startXvfb(const std::vector<std::string> &env);
    void startWeston(const std::vector<std::string> &env);
    Kind kind_;
    std::string display_, runtimeDir_;
    pid_t pid_ = -1;
    Display *dpy_ = nullptr;
    std::unique_ptr<ScreenChanges> changes_;  // made by the first wait that needs it
    struct SharedImage;
    std::unique_ptr<SharedImage> shared_;
};

// A desktop on a server of its own: openbox, a reparenting window manager,
// with picom compositing (xrender backend). Both end with the object.
class Desktop {
  public:
    explicit Desktop(Server &server);
    ~Desktop();
    Desktop(const Desktop &) = delete;
    Desktop &operator=(const Desktop &) = delete;
    // Asks the window manager, as a pager or task bar does (EWMH client messages to the root window).
    void close(Window window) const;
    void minimise(Window window) const;
    void activate(Window window) const;

  private:
    void ask(Window window, const char *message, long data0) const;
    Server &server_;
    pid_t manager_ = -1, compositor_ = -1;
};

// How long a wait for something that should come goes on before the test
// calls it lost: a guard against a hang, never a measure. Generous, since
// the suite runs its tests in parallel, beside sanitized programs, on
// machines whose cores may all be busy.
constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(20);

struct Options {
    std::vector<std::string> args;
    std::string workDir;      // empty: a fresh temporary directory
    bool withDisplay = true;
    std::string display;           // a display of no server of ours; empty: the server's
    Server *server = nullptr;      // null: the shared one
    long fileSizeLimit = -1;       // bytes; -1: none
    std::vector<int> ignoredSignals;  // inherited as ignored, as from a script's background job
    bool stdoutReaderGone = false;    // standard output is a pipe whose reader has closed it
    bool stdoutStalled = false;       // ... or a full pipe whose reader never reads (out() is then empty)
    bool standardFilesClosed = false; // started with descriptors 0, 1 and 2 closed, as some launchers do (no out(), no err())
    bool ownJob = false;              // a process group of its own, as a terminal's shell starts a job: kill(-pid(), ...)
    std::string preload;              // a library to put in LD_PRELOAD
    std::vector<std::pair<std::string, std::string>> env;  // set for the program
    std::string executable;           // another program to run in its place (the benchmark's, the plain build); empty: the one under test
};

// The program under test: the plain build, or the variant built with the
// sanitizer that PIXMARL_UNDER_TEST names ("asan", "tsan"), which
// sanitizerUnderTest() answers ("" for none).
std::string programUnderTest();
std::string sanitizerUnderTest();
// The plain build, whichever is under test: for files a run is to leave
// behind for the program under test to find (a sanitized run makes the same
// files, at several times the cost).
std::string plainProgram();

// Who the program under test runs as: the suite's own user, or, when the
// suite runs as root, an ordinary user of its own (not root, not 65534),
// with no supplementary groups and the limits of an ordinary login.
bool dropsPrivileges();  // the suite runs as root
uid_t programUid();
gid_t programGid();
// Makes a file or folder the test planted the program user's own, as if it had made it.
void giveToProgramUser(const std::string &path);
// Opens a folder (O_PATH) by an absolute path of any length, a step at a time
// where it is longer than one call takes; -1 and errno when it cannot.
int openFolder(const std::string &path);

// The top-level window of a process, once it is mapped; 0 before.
Window viewableWindowOf(Display *dpy, pid_t pid);
// What the screen shows where the window is.
Picture grabScreen(Server &server, Window window);
// Maps a window of one colour (0xRRGGBB) over an area of the screen, above all
// others and unmanaged, as a menu or another program's popup would cover it.
Window mapCover(Display *dpy, int x, int y, int w, int h, unsigned long rgb);

// Called when a run of the program under test printed a sanitizer's report on
// standard error; test programs point it at a test failure. Null: ignored.
extern void (*onSanitizerReport)(const std::string &stderrText);

// One run of the program under test.
class Program {
  public:
    explicit Program(const Options &options = {});
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // Waits until the window is mapped and shows its first frame, and gives it
    // the focus. The first frame is told by paper at the window's centre; a
    // new window shows what lies under it until it draws, so a test that opens
    // one over another program's first puts ink at that one's centre.
    void waitForWindow();
    // Gives the window the input focus and waits until the server says it has it; answers whether it did.
    bool focus() const;
    Window window() const { return window_; }
    const std::string &dir() const { return dir_; }
    pid_t pid() const { return pid_; }

    Picture grab() const;  // the screen where the window is
    // Looks at the window until pred holds (again each time something is
    // drawn on the screen); answers whether it did in time.
    bool waitFor(const std::function<bool(const Picture &)> &pred,
                 std::chrono::milliseconds timeout = kPatience) const;
    // Whether pred holds for `duration`, looked at again each time something is drawn.
    bool holdsFor(const std::function<bool(const Picture &)> &pred, std::chrono::milliseconds duration) const;
    bool waitForPicture(const Picture &want, std::chrono::milliseconds timeout = kPatience) const;

    void moveTo(int x, int y) const;          // window coordinates
    void button(int xButton, bool down) const; // 1 left, 2 middle, 3 right
    void click(int xButton) const;            // press and release at once
    // Clicks ink at (x, y) and adds its square to model; answers how the window
    // still differs from model once it shows it, or after a few seconds ("" when it does).
    std::string stampInk(int x, int y, Picture &model) const;
    void key(unsigned long keysym, bool down) const;
    void tapKey(unsigned long keysym) const;
    void tapKeyWithLeftControl(unsigned long keysym) const;
    // Taps the keys in turn, 2 ms apart and sent at once, so that they reach the program between two polls.
    void tapKeysAtOnce(const std::vector<unsigned long> &keysyms, bool withLeftControl = false) const;
    void askToClose() const;                  // WM_DELETE_WINDOW, as a window manager sends it
    void destroyWindow() const;               // as another client may
    bool running() const;
    // Waits until the frame loop sleeps until the next event (its thread blocked in poll); answers whether it did.
    bool waitUntilAsleep(std::chrono::milliseconds timeout = kPatience) const;
    // Waits for the process to end; answers its exit status, or -1 (killed) / -2 (timeout).
    int waitExit(std::chrono::milliseconds timeout = 2 * kPatience);
    std::string out() const;  // standard output so far
    // Waits until standard output holds text `count` times.
    bool waitForOutput(const std::string &text, int count = 1,
                       std::chrono::milliseconds timeout = kPatience) const;
    std::string err() const;  // standard error so far

  private:
    std::string dir_, outPath_, errPath_, home_;
    bool ownDir_ = false;
    Server *server_;
    Display *dpy() const { return server_->connection(); }
    pid_t pid_ = -1;
    int stalledReader_ = -1;  // kept open, never read
    Window window_ = 0;
    int originX_ = 0, originY_ = 0;
};

// The ways a person or the system ends a run normally: Escape, the close
// control, SIGTERM, SIGINT, SIGHUP (the terminal closed) and SIGQUIT.
struct Ending {
    const char *name;
    void (*end)(Program &);
};
extern const std::vector<Ending> kEndings;
inline void PrintTo(const Ending &e, std::ostream *os) { *os << e.name; }

// Decoded image files. An empty picture / error text tells what went wrong.
Picture readPng(const std::string &path, std::string *error = nullptr);
struct Gif {
    std::string error;               // empty when the file decoded
    std::vector<Picture> frames;     // each frame drawn over the ones before it
    std::vector<int> delays;         // centiseconds
    int delaySum() const;
};
Gif readGif(const std::string &path);

std::string readFile(const std::string &path);
std::vector<std::string> listDir(const std::string &dir);
bool fileExists(const std::string &path);
// The names in dir of files still under a temporary name.
std::vector<std::string> temporaryFiles(const std::string &dir);

// Counts what reaches the screen from one window: each report of damage, or
// reports that come together, is one presented picture. Every report is kept
// with the rectangle it covers until it is drained, so that a stamp can be
// matched to its own report by place.
class DamageWatch {
  public:
    DamageWatch(Display *dpy, Window window);
    ~DamageWatch();
    DamageWatch(const DamageWatch &) = delete;
    DamageWatch &operator=(const DamageWatch &) = delete;
    // Time (monotonic seconds) of the next presented picture, or NAN when none came by the deadline.
    double next(double deadline);
    void drain(double deadline, std::vector<double> &into);  // every one until the deadline
    // Time of the first report since `since` whose rectangle holds window pixel
    // (x, y), waiting until `deadline`; NAN when none did. Consumes nothing.
    double firstCovering(int x, int y, double since, double deadline);
    void collect(double deadline);  // reads reports until the deadline, consuming none

  private:
    struct Report {
        double time;
        int x, y, w, h;
    };
    bool readUntil(double deadline);  // answers whether anything arrived
    Display *dpy_;
    int event_ = 0;
    unsigned long damage_ = 0;
    std::vector<Report> reports_;  // not yet returned by next()
    std::size_t searched_ = 0;
    double last_ = 0;
};
// CPU-bound processes, one a core, for as long as the object lives: a busy desktop.
class BusyCores {
  public:
    BusyCores();
    ~BusyCores();
    BusyCores(const BusyCores &) = delete;
    BusyCores &operator=(const BusyCores &) = delete;

  private:
    std::vector<pid_t> pids_;
};

// Voluntary context switches of a process's frame thread (its main thread) so
// far (-1 once it has ended, reaped or not), and over `span` from now (a span
// measured, not a wait for a state; LONG_MAX where it ended meanwhile, so that
// a check for few wake-ups fails on a program that crashed).
long frameThreadWakeups(pid_t pid);
long frameThreadWakeups(pid_t pid, std::chrono::milliseconds span);
// Waits for the font search's outcome, said once the frame loop has been
// woken for it: it takes it in a frame before it next sleeps, so a count of
// wake-ups that starts after Program::waitUntilAsleep() does not meet it.
inline bool waitForFontOutcome(const Program &app) { return app.waitForOutput("TEXT: "); }

double monotonicNow();  // seconds
void pause(std::chrono::milliseconds d);
// Looks every few milliseconds until `condition` holds; false when the time ran out first.
bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout);
// Looks at the program's window for `duration` (Program::holdsFor); answers whether pred held at every look.
bool holdsThroughout(const Program &app, const std::function<bool(const Picture &)> &pred,
                     std::chrono::milliseconds duration);

}  // namespace xtest
