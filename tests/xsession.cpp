/*
 * xsession.cpp - the tests' X servers, desktops and the program under test.
 *
 * Starts a private Xvfb (or a headless weston with XWayland) on a free
 * display, a desktop on it (openbox, picom), and the program as an ordinary
 * user, with the options a test asks for; sends it input through XTest and
 * reads its output. See xsession.h for the calls. What it does not do: read
 * the screen or capture files (screen.cpp).
 */
#include "xsession.h"
#include "screen.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <malloc.h>
#include <poll.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef PIXMARL_EXE
#error "PIXMARL_EXE must name the program under test"
#endif

namespace xtest {

std::string sanitizerUnderTest() {
    const char *variant = std::getenv("PIXMARL_UNDER_TEST");
    return variant ? variant : "";
}

std::string plainProgram() { return PIXMARL_EXE; }

std::string programUnderTest() {
    const std::string variant = sanitizerUnderTest();
    if (variant.empty()) return plainProgram();
#ifdef PIXMARL_EXE_ASAN
    if (variant == "asan") return PIXMARL_EXE_ASAN;
#endif
#ifdef PIXMARL_EXE_TSAN
    if (variant == "tsan") return PIXMARL_EXE_TSAN;
#endif
    std::fprintf(stderr, "PIXMARL_UNDER_TEST=%s names no variant of the program that was built\n", variant.c_str());
    std::abort();
}

namespace {

using Clock = std::chrono::steady_clock;

// Windows come and go while tests look at them: errors are expected, not fatal.
int ignoreXError(Display *, XErrorEvent *) { return 0; }

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }

}  // namespace

bool holdsThroughout(const Program &app, const std::function<bool(const Picture &)> &pred,
                     std::chrono::milliseconds duration) {
    return app.holdsFor(pred, duration);
}

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    const double deadline = monotonicNow() + std::chrono::duration<double>(timeout).count();
    for (;;) {
        if (condition()) return true;
        if (monotonicNow() > deadline) return false;
        pause(std::chrono::milliseconds(5));
    }
}

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool fileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

std::vector<std::string> temporaryFiles(const std::string &dir) {
    std::vector<std::string> names;
    for (const std::string &name : listDir(dir))
        if (name.find(".part") != std::string::npos) names.push_back(name);
    return names;
}

BusyCores::BusyCores() {
    for (long i = 0, n = sysconf(_SC_NPROCESSORS_ONLN); i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (volatile unsigned long spin = 0;; ++spin) {
            }
        }
        pids_.push_back(pid);
    }
}

BusyCores::~BusyCores() {
    for (pid_t pid : pids_) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
}

long frameThreadWakeups(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    // An ended child not yet reaped (Z) still has its counts, frozen.
    const std::size_t state = status.find("\nState:\t");
    if (state == std::string::npos || status.compare(state + 8, 1, "Z") == 0 || status.compare(state + 8, 1, "X") == 0)
        return -1;
    const std::size_t at = status.find("\nvoluntary_ctxt_switches:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 26));
}

long frameThreadWakeups(pid_t pid, std::chrono::milliseconds span) {
    const long before = frameThreadWakeups(pid);
    pause(span);
    const long after = frameThreadWakeups(pid);
    return before < 0 || after < 0 ? std::numeric_limits<long>::max() : after - before;
}

double monotonicNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

std::vector<std::string> listDir(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- helper programs and the X server -------------------------------------------

namespace {

// Starts a helper program, silent, that ends with the test. `env` holds NAME=value settings.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0), dup2(devnull, 1), dup2(devnull, 2);
        for (const std::string &setting : env) putenv(const_cast<char *>(setting.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

bool waitUntil(const std::function<bool()> &ready) { return xtest::waitUntil(ready, kPatience); }

// Stops a server or a desktop's helper. An X server looks for a stop request
// just before it sleeps until its next event or timer, which may be ten
// minutes away: a SIGTERM that lands in between goes unseen until then. So
// the request is repeated until the child has ended; one that still runs after
// the usual patience is killed. Answers whether it exited by itself (rather
// than being killed by a signal, ours or its own fault's).
bool stopChild(pid_t &pid) {
    if (pid <= 0) return true;
    int status = 0;
    bool reaped = false;  // a child that cannot be waited for answers false
    double nextRequest = 0;
    const bool ended = waitUntil([&] {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            reaped = r == pid;
            return true;
        }
        if (monotonicNow() >= nextRequest) kill(pid, SIGTERM), nextRequest = monotonicNow() + 0.25;
        return false;
    });
    if (!ended) {
        std::fprintf(stderr, "pid %d did not end on SIGTERM: killed\n", static_cast<int>(pid));
        kill(pid, SIGKILL);
        pid_t r;
        while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        reaped = r == pid;
    }
    pid = -1;
    return reaped && WIFEXITED(status);
}

}  // namespace

Server &Server::get() {
    static Server server;
    return server;
}

Server::Server(Kind kind, const std::vector<std::string> &env) : kind_(kind) {
    if (kind == Kind::Xvfb)
        startXvfb(env);
    else
        startWeston(env);
    dpy_ = XOpenDisplay(display_.c_str());
    if (!dpy_) fail("cannot connect to the X server on " + display_);
    XSetErrorHandler(ignoreXError);
    int event, error, major, minor;
    if (kind == Kind::Xvfb && !XTestQueryExtension(dpy_, &event, &error, &major, &minor)) fail("Xvfb has no XTest");
}

void Server::startWeston(const std::vector<std::string> &env) {
    char pattern[] = "/tmp/pixmarl-weston-XXXXXX";
    if (!mkdtemp(pattern)) fail("mkdtemp failed");
    runtimeDir_ = pattern;
    const std::string log = runtimeDir_ + "/weston.log";
    // Weston starts XWayland without an authorisation file, so no client could
    // get in (root aside): it starts it through a script that lets local
    // clients in, as a desktop's session would with its own cookie.
    const std::string xwayland = runtimeDir_ + "/xwayland", config = runtimeDir_ + "/weston.ini";
    std::ofstream(xwayland) << "#!/bin/sh\nexec Xwayland \"$@\" -ac\n";
    chmod(xwayland.c_str(), 0755);
    std::ofstream(config) << "[xwayland]\npath=" << xwayland << "\n";
    std::vector<std::string> settings = env;
    settings.push_back("XDG_RUNTIME_DIR=" + runtimeDir_);
    pid_ = spawn({"weston", "--config=" + config, "--backend=headless-backend.so", "--xwayland", "--socket=pixmarl",
                  "--width=1600", "--height=900", "--idle-time=0", "--log=" + log},
                 settings);
    // weston names the display once its X server listens; XWayland itself starts at the first client.
    const std::string said = "xserver listening on display ";
    waitUntil([&] {
        const std::string text = readFile(log);
        const std::size_t at = text.find(said);
        if (at != std::string::npos) display_ = text.substr(at + said.size(), text.find('\n', at) - at - said.size());
        return !display_.empty();
    });
    if (display_.empty()) fail("weston did not start its X server (are weston and xwayland installed?)");
}

void Server::startXvfb(const std::vector<std::string> &env) {
    int fds[2];
    if (pipe(fds) != 0) fail("pipe failed");
    // Xvfb writes the display number it found free down the pipe.
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x900x24", "-nolisten", "tcp",
                  "-noreset"},
                 env);
    close(fds[1]);
    std::string number;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    if (number.empty()) fail("Xvfb did not start (is it installed?)");
    display_ = ":" + number;
}

Server::~Server() { stop(); }

Server::ScreenChanges &Server::screenChanges() {
    // A rootless XWayland draws its windows outside the root's picture, so
    // nothing would be heard there: waits look every 15 ms instead.
    if (!changes_) changes_ = std::make_unique<ScreenChanges>(kind_ == Kind::Xvfb ? display_ : "");
    return *changes_;
}

int Server::connectionCount() const {
    namespace fs = std::filesystem;
    std::error_code error;
    int count = 0;
    // Never throws: a server that is gone mid-count answers -1.
    for (fs::directory_iterator fd("/proc/" + std::to_string(pid_) + "/fd", error), end; !error && fd != end;
         fd.increment(error)) {
        std::error_code unreadable;  // closed meanwhile: not counted
        if (fs::read_symlink(fd->path(), unreadable).native().rfind("socket:", 0) == 0) ++count;
    }
    return error ? -1 : count;
}

bool Server::stop() {
    changes_.reset();
    if (shared_ && dpy_) shared_->release(dpy_);
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
    const bool exited = stopChild(pid_);
    if (!runtimeDir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDir_, ignored);
    }
    runtimeDir_.clear();
    return exited;
}

// ---- a desktop -------------------------------------------------------------------

Desktop::Desktop(Server &server) : server_(server) {
    Display *dpy = server.connection();
    manager_ = spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + server.display()});
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    const bool managed = waitUntil([&] {
        Atom type;
        int format;
        unsigned long items = 0, after;
        unsigned char *data = nullptr;
        XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                           &data);
        if (data) XFree(data);
        return items == 1;
    });
    if (!managed) fail("openbox did not start (is it installed?)");
    compositor_ = spawn({"picom", "--backend", "xrender", "--config", "/dev/null"}, {"DISPLAY=" + server.display()});
    const Atom cm = XInternAtom(dpy, "_NET_WM_CM_S0", False);
    if (!waitUntil([&] { return XGetSelectionOwner(dpy, cm) != None; })) fail("picom did not start (is it installed?)");
}

Desktop::~Desktop() {
    stopChild(compositor_);
    stopChild(manager_);
}

void Desktop::ask(Window window, const char *message, long data0) const {
    Display *dpy = server_.connection();
    XEvent ev = {};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(dpy, message, False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = data0;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(dpy, False);
}

void Desktop::close(Window window) const { ask(window, "_NET_CLOSE_WINDOW", CurrentTime); }
void Desktop::minimise(Window window) const { ask(window, "WM_CHANGE_STATE", IconicState); }
void Desktop::activate(Window window) const { ask(window, "_NET_ACTIVE_WINDOW", 2); }

// ---- who the program runs as --------------------------------------------------------

namespace {

constexpr uid_t kOrdinaryUid = 47213;  // no name needed: the program never looks itself up
constexpr gid_t kOrdinaryGid = 47213;

// Whether a user of no group of ours can reach `path`: every folder on the
// way searchable by others, the file readable by them.
bool othersCanReach(const std::string &path) {
    std::string sofar;
    std::size_t at = 0;
    while ((at = path.find('/', at + 1)) != std::string::npos) {
        struct stat st;
        sofar = path.substr(0, at);
        if (stat(sofar.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH);
}

// The path itself, or a copy the ordinary user can reach (a checkout under
// /root, say): copied once per test program, removed at its end.
std::string reachable(const std::string &path) {
    if (!dropsPrivileges() || path.empty() || othersCanReach(path)) return path;
    static std::string staging;
    if (staging.empty()) {
        char pattern[] = "/tmp/pixmarl-staged-XXXXXX";
        if (!mkdtemp(pattern)) fail("mkdtemp failed");
        staging = pattern;
        chmod(staging.c_str(), 0755);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(staging, ignored);
        });
    }
    // Named for the whole path: two programs of one name (the benchmark's before and after) stay apart.
    const std::string copy = staging + "/" + std::to_string(std::hash<std::string>()(path)) + "-" +
                             std::filesystem::path(path).filename().string();
    if (!fileExists(copy)) {
        std::filesystem::copy_file(path, copy);
        chmod(copy.c_str(), 0755);
    }
    return copy;
}

std::string reachablePreloads(const std::string &list) {
    std::string out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ':');)
        if (!item.empty()) out += (out.empty() ? "" : ":") + reachable(item);
    return out;
}

// In the child, still root: becomes the ordinary user, as a login would make it.
void becomeOrdinaryUser(pid_t parent) {
    const rlimit none = {0, 0}, memlock = {8u << 20, 8u << 20};
    setrlimit(RLIMIT_NICE, &none);   // no nice value below the default, no way out of SCHED_IDLE
    setrlimit(RLIMIT_RTPRIO, &none);
    setrlimit(RLIMIT_MEMLOCK, &memlock);
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur > 1024) {
        files.rlim_cur = 1024;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (setgroups(0, nullptr) != 0 || setgid(kOrdinaryGid) != 0 || setuid(kOrdinaryUid) != 0) _exit(125);
    if (setuid(0) == 0) _exit(125);  // root must be gone for good
    // A change of user clears the parent-death signal: set it again, then
    // make sure the parent did not go in between.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(125);
}

}  // namespace

bool dropsPrivileges() { return geteuid() == 0; }
uid_t programUid() { return dropsPrivileges() ? kOrdinaryUid : geteuid(); }
gid_t programGid() { return dropsPrivileges() ? kOrdinaryGid : getegid(); }

int openFolder(const std::string &path) {
    int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENAMETOOLONG || path.empty() || path[0] != '/') return fd;
    fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::stringstream steps(path.substr(1));
    for (std::string step; fd >= 0 && std::getline(steps, step, '/');) {
        if (step.empty()) continue;
        const int next = openat(fd, step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    return fd;
}

void giveToProgramUser(const std::string &path) {
    if (!dropsPrivileges() || lchown(path.c_str(), kOrdinaryUid, kOrdinaryGid) == 0) return;
    // Deeper than one call takes: through its parent.
    const std::size_t slash = path.find_last_of('/');
    const int parent = errno == ENAMETOOLONG && slash != std::string::npos ? openFolder(path.substr(0, slash)) : -1;
    const bool given = parent >= 0 && fchownat(parent, path.substr(slash + 1).c_str(), kOrdinaryUid, kOrdinaryGid,
                                               AT_SYMLINK_NOFOLLOW) == 0;
    if (parent >= 0) close(parent);
    if (!given) fail("cannot give " + path + " to the program's user");
}

// ---- the program --------------------------------------------------------------

Program::Program(const Options &options) : server_(options.server ? options.server : &Server::get()) {
    // Pictures of a few megabytes come and go with every look at the screen:
    // kept in the heap for the next one, not mapped afresh each time. (Only
    // where the program runs in a process of its own: the in-process tests
    // keep the heap the library has in the program.)
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    if (options.workDir.empty()) {
        char pattern[] = "/tmp/pixmarl-test-XXXXXX";
        if (!mkdtemp(pattern)) fail("mkdtemp failed");
        dir_ = pattern;
        ownDir_ = true;
    } else {
        dir_ = options.workDir;
    }
    // The folder it starts in is its own, as a user's folders are.
    giveToProgramUser(dir_);
    const bool ownHome = dropsPrivileges() &&
                         std::none_of(options.env.begin(), options.env.end(), [](const auto &e) { return e.first == "HOME"; });
    if (ownHome) {
        char homePattern[] = "/tmp/pixmarl-home-XXXXXX";
        if (!mkdtemp(homePattern)) fail("mkdtemp failed");
        home_ = homePattern;
        giveToProgramUser(home_);
    }
    const std::string exe = reachable(options.executable.empty() ? programUnderTest() : options.executable);
    char logPattern[] = "/tmp/pixmarl-log-XXXXXX";
    if (!mkdtemp(logPattern)) fail("mkdtemp failed");
    outPath_ = std::string(logPattern) + "/out";
    errPath_ = std::string(logPattern) + "/err";
    const std::string display = !options.withDisplay ? "" : !options.display.empty() ? options.display : server_->display();
    const long fileSizeLimit = options.fileSizeLimit;
    std::string preload = options.preload;
    if (const char *inherited = std::getenv("LD_PRELOAD"); inherited && *inherited && !preload.empty())
        preload += std::string(":") + inherited;
    preload = reachablePreloads(preload);
    const pid_t parent = getpid();
    const bool drop = dropsPrivileges(), closeStandardFiles = options.standardFilesClosed, ownJob = options.ownJob;
    int gonePipe[2] = {-1, -1};
    if ((options.stdoutReaderGone || options.stdoutStalled) && pipe(gonePipe) != 0) fail("pipe failed");
    if (options.stdoutStalled) {
        // As small as a pipe gets, and full before the program writes anything.
        fcntl(gonePipe[1], F_SETPIPE_SZ, 4096);
        fcntl(gonePipe[1], F_SETFL, O_NONBLOCK);
        const std::string filler(4096, '.');
        while (write(gonePipe[1], filler.data(), filler.size()) > 0) {
        }
        fcntl(gonePipe[1], F_SETFL, 0);
    }

    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (ownJob) setpgid(0, 0);
        if (fileSizeLimit >= 0) {
            rlimit limit = {static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (chdir(dir_.c_str()) != 0) {
            const int folder = openFolder(dir_);  // deeper than one call takes
            if (folder < 0 || fchdir(folder) != 0) _exit(126);
            close(folder);
        }
        int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0), dup2(out, 1), dup2(err, 2);
        if (gonePipe[1] >= 0) {
            close(gonePipe[0]);
            dup2(gonePipe[1], 1);
        }
        // As a desktop starts it: whatever the suite inherited (a background
        // job ignores SIGINT and SIGQUIT) is not passed on, unless asked for.
        for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signal : options.ignoredSignals) ::signal(signal, SIG_IGN);
        if (drop) becomeOrdinaryUser(parent);
        if (!home_.empty()) setenv("HOME", home_.c_str(), 1), unsetenv("XDG_CACHE_HOME"), unsetenv("XDG_CONFIG_HOME");
        if (!preload.empty()) setenv("LD_PRELOAD", preload.c_str(), 1);
        for (const auto &[name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
        if (display.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", display.c_str(), 1);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(exe.c_str()));
        for (const std::string &a : options.args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        if (closeStandardFiles) close(0), close(1), close(2);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    if (options.stdoutStalled) stalledReader_ = gonePipe[0], gonePipe[0] = -1, close(gonePipe[1]);
    if (gonePipe[0] >= 0) close(gonePipe[0]), close(gonePipe[1]);
}

void (*onSanitizerReport)(const std::string &stderrText) = nullptr;

Program::~Program() {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    const std::string e = err();
    for (const char *report : {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:",
                               "runtime error:"})
        if (onSanitizerReport && e.find(report) != std::string::npos) {
            onSanitizerReport(e);
            break;
        }
    if (stalledReader_ >= 0) close(stalledReader_);
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(outPath_).parent_path(), ignored);
    if (ownDir_) std::filesystem::remove_all(dir_, ignored);
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
}

namespace {

// Depth first: under a reparenting window manager the program's window is inside a frame.
Window findWindowOf(Display *dpy, Window parent, Atom pidAtom, pid_t pid) {
    Window root, parentOfParent, *children = nullptr, found = 0;
    unsigned count = 0;
    if (!XQueryTree(dpy, parent, &root, &parentOfParent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(dpy, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data && items == 1) {
            XWindowAttributes attrs;
            if (*reinterpret_cast<unsigned long *>(data) == static_cast<unsigned long>(pid) &&
                XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable)
                found = children[i];
        }
        if (data) XFree(data);
        if (!found) found = findWindowOf(dpy, children[i], pidAtom, pid);
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

Window viewableWindowOf(Display *dpy, pid_t pid) {
    return findWindowOf(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_WM_PID", False), pid);
}

void Program::waitForWindow() {
    Display *dpy = this->dpy();
    const auto deadline = Clock::now() + 3 * kPatience;
    while (!(window_ = viewableWindowOf(dpy, pid_))) {
        if (Clock::now() > deadline) fail("the program's window did not appear; stderr: " + err());
        pause(std::chrono::milliseconds(10));
    }
    Window child;
    XTranslateCoordinates(dpy, window_, DefaultRootWindow(dpy), 0, 0, &originX_, &originY_, &child);
    if (!waitFor([](const Picture &p) { return p.width == kWidth && p.at(kWidth / 2, kHeight / 2) == kPaper; }))
        fail("the first frame was not shown");
    moveTo(kWidth / 2, kHeight / 2);
    focus();
}

bool Program::focus() const {
    Display *dpy = this->dpy();
    XRaiseWindow(dpy, window_);
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
        XSetInputFocus(dpy, window_, RevertToPointerRoot, CurrentTime);
        XSync(dpy, False);
        Window focused = 0;
        int revert;
        XGetInputFocus(dpy, &focused, &revert);
        if (focused == window_) return true;
        if (Clock::now() > deadline) return false;
        pause(std::chrono::milliseconds(10));
    }
}

Picture Program::grab() const { return grabScreen(*server_, window_); }

bool Program::holdsFor(const std::function<bool(const Picture &)> &pred, std::chrono::milliseconds duration) const {
    const double end = monotonicNow() + duration.count() / 1000.0;
    for (;;) {
        server_->screenChanges().forget();
        if (!pred(grab())) return false;
        const double left = end - monotonicNow();
        if (left <= 0) return true;
        server_->screenChanges().wait(left);  // what the screen shows holds until something is drawn
    }
}

bool Program::waitFor(const std::function<bool(const Picture &)> &pred, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        server_->screenChanges().forget();
        Picture p = grab();
        if (p.width > 0 && pred(p)) return true;
        if (Clock::now() > deadline) return false;
        // At most every 15 ms; and at least every 200 ms, for a condition
        // that looks at more than the picture.
        pause(std::chrono::milliseconds(15));
        server_->screenChanges().wait(0.185);
    }
}

bool Program::waitForPicture(const Picture &want, std::chrono::milliseconds timeout) const {
    return waitFor([&](const Picture &p) { return difference(want, p).empty(); }, timeout);
}

void Program::moveTo(int x, int y) const {
    Display *dpy = this->dpy();
    XTestFakeMotionEvent(dpy, -1, originX_ + x, originY_ + y, CurrentTime);
    XSync(dpy, False);
}

void Program::button(int xButton, bool down) const {
    Display *dpy = this->dpy();
    XTestFakeButtonEvent(dpy, xButton, down, CurrentTime);
    XSync(dpy, False);
}

void Program::click(int xButton) const {
    Display *dpy = this->dpy();
    XTestFakeButtonEvent(dpy, xButton, True, CurrentTime);
    XTestFakeButtonEvent(dpy, xButton, False, CurrentTime);
    XSync(dpy, False);
}

std::string Program::stampInk(int x, int y, Picture &model) const {
    model.fill(x, y, 10, 10, kInk);
    moveTo(x, y);
    click(1);
    return waitForPicture(model) ? "" : difference(model, grab());
}

Window mapCover(Display *dpy, int x, int y, int w, int h, unsigned long rgb) {
    XSetWindowAttributes attrs = {};
    attrs.override_redirect = True;
    attrs.background_pixel = rgb;
    Window cover = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(dpy, cover);
    XSync(dpy, False);
    return cover;
}

void Program::key(unsigned long keysym, bool down) const {
    Display *dpy = this->dpy();
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, keysym), down, CurrentTime);
    XSync(dpy, False);
}

void Program::tapKey(unsigned long keysym) const {
    key(keysym, true);
    key(keysym, false);
}

void Program::tapKeyWithLeftControl(unsigned long keysym) const {
    key(XK_Control_L, true);
    tapKey(keysym);
    key(XK_Control_L, false);
}

void Program::tapKeysAtOnce(const std::vector<unsigned long> &keysyms, bool withLeftControl) const {
    Display *dpy = this->dpy();
    const KeyCode control = XKeysymToKeycode(dpy, XK_Control_L);
    if (withLeftControl) XTestFakeKeyEvent(dpy, control, True, CurrentTime);
    // 2 ms apart, as fast as fingers go: presses with one time stamp would be taken for one.
    for (unsigned long keysym : keysyms) {
        XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, keysym), True, 2);
        XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, keysym), False, CurrentTime);
    }
    if (withLeftControl) XTestFakeKeyEvent(dpy, control, False, CurrentTime);
    XSync(dpy, False);
}

void Program::destroyWindow() const {
    XDestroyWindow(dpy(), window_);
    XSync(dpy(), False);
}

void Program::askToClose() const {
    Display *dpy = this->dpy();
    XEvent ev = {};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window_;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, window_, False, NoEventMask, &ev);
    XSync(dpy, False);
}

bool Program::waitUntilAsleep(std::chrono::milliseconds timeout) const {
    // Between frames it sleeps in clock_nanosleep; only the wait for an event is a poll.
    const std::string path = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/syscall";
    const auto inPoll = [&] {
        const std::string call = readFile(path);
        return call.rfind("7 ", 0) == 0;  // poll(2) on x86-64
    };
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (inPoll()) {
            pause(std::chrono::milliseconds(20));  // still there a frame later: not between two frames
            if (inPoll()) return true;
        }
        if (Clock::now() > deadline) return false;
        pause(std::chrono::milliseconds(10));
    }
}

bool Program::running() const {
    if (pid_ <= 0) return false;
    siginfo_t info = {};  // looked at, not reaped: waitExit still reads the status
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

int Program::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return -1;
        }
        if (Clock::now() > deadline) return -2;
        pause(std::chrono::milliseconds(10));
    }
}

std::string Program::out() const { return readFile(outPath_); }

const std::vector<Ending> kEndings = {
    {"Escape", [](Program &p) { p.tapKey(XK_Escape); }},
    {"CloseControl", [](Program &p) { p.askToClose(); }},
    {"SIGTERM", [](Program &p) { kill(p.pid(), SIGTERM); }},
    {"SIGINT", [](Program &p) { kill(p.pid(), SIGINT); }},
    {"SIGHUP", [](Program &p) { kill(p.pid(), SIGHUP); }},
    {"SIGQUIT", [](Program &p) { kill(p.pid(), SIGQUIT); }},
};

bool Program::waitForOutput(const std::string &text, int count, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const std::string o = out();
        int found = 0;
        for (std::size_t at = o.find(text); at != std::string::npos; at = o.find(text, at + 1)) ++found;
        if (found >= count) return true;
        if (Clock::now() > deadline) return false;
        pause(std::chrono::milliseconds(10));
    }
}
std::string Program::err() const { return readFile(errPath_); }

}  // namespace xtest
