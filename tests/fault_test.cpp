// Faults from outside while the program runs: each ends in a clear message,
// and nothing is left half-written or overwritten.
#include <gtest/gtest.h>

#include "param_name.h"
#include "toy.h"
#include "xsession.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace xtest;
using namespace std::chrono_literals;

namespace {

bool onlyFinishedFiles(const std::string &dir) {
    for (const std::string &name : listDir(dir))
        if (name.find(".part") != std::string::npos) return false;
    return true;
}

// Zigzag strokes across the canvas, one a row, in rows firstRow.. onward.
void scribble(const Program &app, int firstRow, int rows) {
    for (int row = firstRow; row < firstRow + rows; ++row) {
        app.moveTo(40, 40 + row * 30);
        app.button(kLeft, true);
        for (int x = 40; x < 1240; x += 60) {
            app.moveTo(x, 40 + row * 30 + (x / 60 % 2) * 12);
            pause(17ms);
        }
        app.button(kLeft, false);
    }
}

// Starts a recording and stamps ink at (300, 200) into it. With the log gone
// the recording sign in the window says it started. Once the stamp shows, the
// canvas holds it, and however the run ends the recording's last frame does.
void recordAStamp(const Program &app, bool logShown = true) {
    app.tapKeyWithLeftControl(XK_F12);
    if (logShown)
        ASSERT_TRUE(app.waitForOutput("Start animated GIF recording")) << app.out();
    else
        ASSERT_TRUE(app.waitFor([](const Picture &p) { return p.at(kOverlayX, kOverlayY) != kPaper; }))
            << "the recording sign";
    app.moveTo(300, 200);
    app.click(kLeft);
    ASSERT_TRUE(app.waitFor([](const Picture &p) { return p.at(300, 200) == kInk; }));
}

TEST(Faults, TheDirectoryRemovedDuringARecordingIsReported) {
    Program app;
    app.waitForWindow();
    app.tapKeyWithLeftControl(XK_F12);
    ASSERT_TRUE(app.waitForOutput("Start animated GIF recording")) << app.out();
    std::filesystem::remove_all(app.dir());  // as root, removing is what reliably stops writes
    app.moveTo(100, 100);
    app.click(kLeft);
    app.tapKeyWithLeftControl(XK_F12);
    EXPECT_TRUE(app.waitForOutput("WARNING: SYSTEM: Animated GIF recording could not be given its name: No such "
                                  "file or directory; it is lost with its directory"))
        << app.out();
    EXPECT_EQ(app.out().find("Finish animated GIF recording"), std::string::npos) << app.out();
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0);
}

// The start-up folder removed, then made again under the same path (a sync
// tool, a script): captures go to the new one once it is there.
TEST(Faults, AStartUpFolderRemovedAndMadeAgainTakesTheNextCaptures) {
    Program app;
    app.waitForWindow();
    const std::string dir = app.dir();
    std::filesystem::remove_all(dir);
    app.tapKey(XK_F12);
    EXPECT_TRUE(app.waitForOutput("WARNING: SYSTEM: Screenshot could not be saved: its folder " + dir + " is gone"))
        << app.out();
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    giveToProgramUser(dir);
    app.tapKey(XK_F12);
    EXPECT_TRUE(app.waitForOutput("INFO: SYSTEM: " + dir + " was removed and made again: captures go to the new folder"))
        << app.out();
    ASSERT_TRUE(app.waitForOutput("[screenshot000.png] Screenshot taken successfully")) << app.out();
    EXPECT_TRUE(fileExists(dir + "/screenshot000.png"));
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0);
}

// Empties and removes the folder `name` in the folder open at `parent`, by
// descriptors, as no path call reaches a folder deeper than PATH_MAX.
void removeFolderAt(int parent, const char *name) {
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    DIR *entries = fdopendir(fd);
    for (dirent *e; (e = readdir(entries));)
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) unlinkat(fd, e->d_name, 0);
    closedir(entries);
    ASSERT_EQ(unlinkat(parent, name, AT_REMOVEDIR), 0) << std::strerror(errno);
}

TEST(Faults, AStartUpFolderDeeperThanPathMaxRemovedAndMadeAgainTakesTheNextCaptures) {
    char pattern[] = "/tmp/pixmarl-deep-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    chmod(pattern, 0755);  // the user can read its way up, as in a home folder
    const std::string top = pattern, step(200, 'd');
    std::string parentPath = top;
    int parent = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 21; ++i) {  // 21 x 201 characters: past PATH_MAX (4096)
        ASSERT_EQ(mkdirat(parent, step.c_str(), 0755), 0);
        if (i == 20) break;
        const int next = openat(parent, step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(parent);
        parent = next, parentPath += "/" + step;
    }
    const std::string dir = parentPath + "/" + step;
    ASSERT_GT(dir.size(), static_cast<std::size_t>(PATH_MAX));
    {
        Options options;
        options.workDir = dir;
        Program app(options);
        app.waitForWindow();
        removeFolderAt(parent, step.c_str());
        app.tapKey(XK_F12);
        EXPECT_TRUE(app.waitForOutput("WARNING: SYSTEM: Screenshot could not be saved: its folder ")) << app.out();
        ASSERT_EQ(mkdirat(parent, step.c_str(), 0755), 0);
        giveToProgramUser(dir);
        app.tapKey(XK_F12);
        ASSERT_TRUE(app.waitForOutput("[screenshot000.png] Screenshot taken successfully")) << app.out();
        struct stat st;
        const int again = openFolder(dir);
        EXPECT_EQ(fstatat(again, "screenshot000.png", &st, 0), 0) << "in the folder made again";
        close(again);
        app.tapKey(XK_Escape);
        EXPECT_EQ(app.waitExit(), 0);
    }
    removeFolderAt(parent, step.c_str());
    close(parent);
    std::error_code ignored;
    std::filesystem::remove_all(top, ignored);  // what is left is shallow enough
}

TEST(Faults, TheFileSizeLimitFailsTheWriteNotTheProgramAndKeepsWhatWasRecorded) {
    Options options;
    options.fileSizeLimit = 4096;  // far below a screenshot, a little above a GIF's first frame
    Program app(options);
    app.waitForWindow();
    app.tapKey(XK_F12);
    EXPECT_TRUE(app.waitForOutput("WARNING: SYSTEM: Screenshot could not be saved: File too large")) << app.out();

    app.tapKeyWithLeftControl(XK_F12);
    ASSERT_TRUE(app.waitForOutput("Start animated GIF recording")) << app.out();
    const std::string stopped = "WARNING: SYSTEM: Animated GIF recording stopped early: File too large; the first ";
    for (int row = 0; row < 20 && app.out().find(stopped) == std::string::npos; row += 2) scribble(app, row, 2);
    ASSERT_TRUE(app.waitForOutput(stopped)) << app.out();
    EXPECT_NE(app.out().find("were kept as screenrec000.gif"), std::string::npos) << app.out();
    EXPECT_EQ(app.out().find("Finish animated GIF recording"), std::string::npos);

    EXPECT_TRUE(app.waitFor([](const Picture &p) { return p.at(40, 40) == kInk; })) << "still drawing";
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0) << app.err();
    EXPECT_EQ(listDir(app.dir()), std::vector<std::string>{"screenrec000.gif"}) << "nothing half-written is left";
    const Gif gif = readGif(app.dir() + "/screenrec000.gif");
    EXPECT_EQ(gif.error, "");
    EXPECT_GE(gif.frames.size(), 2u) << "the frames up to the limit";
    EXPECT_EQ(difference(Picture::blank(), gif.frames.front()), "");
}

// Storage that takes no more while recording: the frames kept each show as
// long as they did on the screen (three stamps, each some 300 ms after the
// one before), the last one too.
struct StorageEnd {
    const char *name, *shim, *cause;
    unsigned framesKept;
};

class RecordingCutShort : public ::testing::TestWithParam<StorageEnd> {};

TEST_P(RecordingCutShort, KeepsTheFramesThatFitAndTheDelayOfTheLast) {
    Options options;
    options.preload = FS_SHIM;
    options.env = {{"PIXMARL_FS_SHIM", GetParam().shim}};
    Program app(options);
    app.waitForWindow();
    app.tapKeyWithLeftControl(XK_F12);
    ASSERT_TRUE(app.waitForOutput("Start animated GIF recording")) << app.out();
    for (int i = 0; i < 3; ++i) {
        pause(300ms);  // how long each frame stays on the screen, at least
        const int x = 200 + 100 * i;
        app.moveTo(x, 200);
        app.click(kLeft);
        ASSERT_TRUE(app.waitFor([x](const Picture &p) { return p.at(x, 200) == kInk; }));
    }
    EXPECT_TRUE(app.waitForOutput(std::string("WARNING: SYSTEM: Animated GIF recording stopped early: ") +
                                  GetParam().cause + "; the first "))
        << app.out();
    const std::string kept = " (" + std::to_string(GetParam().framesKept) + " frames) were kept as screenrec000.gif";
    EXPECT_NE(app.out().find(kept), std::string::npos) << app.out();
    EXPECT_EQ(app.out().find("the first 0.00 s"), std::string::npos) << "the time the kept frames play: " << app.out();
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0);
    EXPECT_EQ(listDir(app.dir()), std::vector<std::string>{"screenrec000.gif"}) << "nothing half-written is left";
    const Gif gif = readGif(app.dir() + "/screenrec000.gif");
    ASSERT_EQ(gif.error, "");
    ASSERT_EQ(gif.delays.size(), GetParam().framesKept);
    for (int delay : gif.delays) EXPECT_GE(delay, 25) << "centiseconds, as long as the frame was on the screen";
}

INSTANTIATE_TEST_SUITE_P(
    Storage, RecordingCutShort,
    ::testing::Values(
        // The third frame's write finds the disk full: the first two are kept.
        StorageEnd{"AFullDisk", "full-after:2", "No space left on device", 2},
        // The second frame ends right at the file size limit, leaving no
        // byte for the trailer: the file ends after the first.
        StorageEnd{"AFileSizeLimitAtAFramesEnd", "limit-after:2", "File too large", 1}),
    [](const ::testing::TestParamInfo<StorageEnd> &info) { return std::string(info.param.name); });

TEST(Faults, LosingTheXServerEndsTheRunAndKeepsTheRecording) {
    Server server;
    Options options;
    options.server = &server;
    Program app(options);
    app.waitForWindow();
    recordAStamp(app);
    if (HasFatalFailure()) return;

    server.stop();
    const int status = app.waitExit();
    EXPECT_GT(status, 0) << "a non-zero exit status, not a crash";
    EXPECT_NE(app.err().find("lost the connection to the X server"), std::string::npos) << app.err();
    Gif gif = readGif(app.dir() + "/screenrec000.gif");
    ASSERT_EQ(gif.error, "");
    Picture model = Picture::blank();
    model.fill(300, 200, 10, 10, kInk);
    EXPECT_EQ(difference(model, gif.frames.back()), "");
    EXPECT_TRUE(onlyFinishedFiles(app.dir()));
}

// Every way a run can end while a recording goes on, and what each must
// leave: the recording, complete, named and ending on the canvas as it was,
// and no temporary file.
struct WayOut {
    const char *name;
    void (*end)(Program &);
    Options options = {};
    int status = 0;
    const char *stderrSays = "";          // "" when nothing is expected there
    bool screenshotInLastFrame = false;   // an F12 came in the frame that ended the run
};
void PrintTo(const WayOut &w, std::ostream *os) { *os << w.name; }

void inOneFrame(const Program &app, const std::vector<unsigned long> &keys) {
    app.moveTo(600, 500);
    app.button(kLeft, true);  // frames run at their full rate: the keys arrive between two polls
    pause(100ms);
    app.tapKeysAtOnce(keys);
}

std::vector<WayOut> waysOut() {
    std::vector<WayOut> ways;
    for (const Ending &e : kEndings) ways.push_back({e.name, e.end});
    WayOut logGone = {"log reader gone", [](Program &p) { p.tapKey(XK_Escape); }};
    logGone.options.stdoutReaderGone = true;
    ways.push_back(logGone);
    WayOut ignored = {"SIGINT inherited ignored", [](Program &p) {
                          kill(p.pid(), SIGINT);
                          pause(300ms);
                          EXPECT_TRUE(p.running()) << "SIGINT stays ignored";
                          kill(p.pid(), SIGTERM);
                      }};
    ignored.options.ignoredSignals = {SIGINT};
    ways.push_back(ignored);
    WayOut destroyed = {"window destroyed by another client", [](Program &p) { p.destroyWindow(); }};
    destroyed.status = 1;
    destroyed.stderrSays = "the X server reported an error";
    ways.push_back(destroyed);
    WayOut lastFrame = {"F12 and Escape in one frame", [](Program &p) { inOneFrame(p, {XK_F12, XK_Escape}); }};
    lastFrame.screenshotInLastFrame = true;
    ways.push_back(lastFrame);
    return ways;
}

class EndingARecording : public ::testing::TestWithParam<WayOut> {};

TEST_P(EndingARecording, KeepsItCompleteAndNamed) {
    const WayOut &way = GetParam();
    const bool logShown = !way.options.stdoutReaderGone;
    Program app(way.options);
    app.waitForWindow();
    recordAStamp(app, logShown);
    if (HasFatalFailure()) return;
    Picture model = Picture::blank();
    model.fill(300, 200, 10, 10, kInk);

    way.end(app);
    EXPECT_EQ(app.waitExit(), way.status) << app.err();
    const std::string err = app.err();
    if (*way.stderrSays) {
        EXPECT_NE(err.find(way.stderrSays), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
    }
    if (logShown) {
        EXPECT_NE(app.out().find("Finish animated GIF recording: screenrec000.gif"), std::string::npos) << app.out();
    }
    Gif gif = readGif(app.dir() + "/screenrec000.gif");
    ASSERT_EQ(gif.error, "");
    EXPECT_GE(gif.frames.size(), 2u);
    if (way.screenshotInLastFrame) {
        EXPECT_EQ(gif.frames.back().at(300, 200), kInk);  // and the stroke the keys came in
        const Picture shot = readPng(app.dir() + "/screenshot000.png");
        EXPECT_EQ(shot.width, kWidth) << "the screenshot asked for in the last frame is made";
        EXPECT_EQ(difference(gif.frames.back(), shot), "") << "both are the canvas at the end";
    } else {
        EXPECT_EQ(difference(model, gif.frames.back()), "");
    }
    EXPECT_EQ(temporaryFiles(app.dir()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Program, EndingARecording, ::testing::ValuesIn(waysOut()), paramName<WayOut>);

TEST(Faults, WithoutTheNoReplaceRenameOrHardLinksFilesAreStillKeptAndNeverReplaced) {
    Options options;
    options.preload = FS_SHIM;
    options.env = {{"PIXMARL_FS_SHIM", "no-replace"}};
    Program app(options);
    std::ofstream(app.dir() + "/screenshot000.png") << "earlier work";
    app.waitForWindow();
    app.tapKey(XK_F12);
    EXPECT_TRUE(app.waitForOutput("[screenshot001.png] Screenshot taken successfully")) << app.out();
    app.tapKeyWithLeftControl(XK_F12);
    ASSERT_TRUE(app.waitForOutput("Start animated GIF recording")) << app.out();
    app.tapKeyWithLeftControl(XK_F12);
    EXPECT_TRUE(app.waitForOutput("Finish animated GIF recording: screenrec000.gif")) << app.out();
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0);
    EXPECT_EQ(readFile(app.dir() + "/screenshot000.png"), "earlier work");
    EXPECT_EQ(readPng(app.dir() + "/screenshot001.png").width, kWidth);
    EXPECT_EQ(readGif(app.dir() + "/screenrec000.gif").error, "");
    EXPECT_EQ(temporaryFiles(app.dir()), std::vector<std::string>{});
}

// The warning names the kept file by its whole path, however long the
// folder's (past 1024 characters, where log lines used to end).
TEST(Faults, AFileThatCannotGetItsNameStaysUnderItsTemporaryNameAndIsNamedInTheWarning) {
    char pattern[] = "/tmp/pixmarl-deep-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    std::string deep = pattern;
    giveToProgramUser(deep);
    while (deep.size() < 1100) {
        deep += "/" + std::string(200, 'd');
        ASSERT_TRUE(std::filesystem::create_directory(deep));
        giveToProgramUser(deep);
    }
    for (const std::string &folder : {std::string(), deep}) {
        SCOPED_TRACE(folder.empty() ? "a folder of its own" : "a folder path of " + std::to_string(folder.size()) + " bytes");
        Options options;
        options.preload = FS_SHIM;
        options.env = {{"PIXMARL_FS_SHIM", "no-rename"}};  // the folder stays; renames and links fail
        options.workDir = folder;
        Program app(options);
        app.waitForWindow();
        app.tapKey(XK_F12);
        const std::string warning = "WARNING: SYSTEM: Screenshot could not be given its name: Permission denied; it is "
                                    "kept as " + app.dir() + "/";
        ASSERT_TRUE(app.waitForOutput(warning)) << app.out();
        const std::string out = app.out();
        const std::size_t at = out.find(warning) + warning.size();
        const std::string kept = out.substr(at, out.find('\n', at) - at);
        EXPECT_EQ(temporaryFiles(app.dir()), std::vector<std::string>{kept});
        const Picture shot = readPng(app.dir() + "/" + kept);
        EXPECT_EQ(difference(Picture::blank(), shot), "") << "the kept file is the whole screenshot";
        EXPECT_EQ(out.find("Screenshot taken successfully"), std::string::npos);
        app.tapKey(XK_Escape);
        EXPECT_EQ(app.waitExit(), 0);
    }
    std::filesystem::remove_all(pattern);
}

TEST(Faults, ARecordingCutBySigkillIsRecoveredByTheNextStart) {
    char pattern[] = "/tmp/pixmarl-recover-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string dir = pattern;
    Options options;
    options.workDir = dir;
    std::string leftBehind;
    {
        Program app(options);
        app.waitForWindow();
        app.tapKeyWithLeftControl(XK_F12);
        ASSERT_TRUE(app.waitForOutput("Start animated GIF recording")) << app.out();
        scribble(app, 0, 2);
        pause(200ms);
        kill(app.pid(), SIGKILL);
        app.waitExit();
        ASSERT_EQ(temporaryFiles(dir).size(), 1u);
        leftBehind = temporaryFiles(dir)[0];
    }
    // Files of processes that may still run are never touched: one from another
    // machine, and one named for a process of this machine and boot that runs (this one).
    const std::string fields = leftBehind.substr(std::string(".screenrec000.gif.").size());
    const std::string machineAndBoot = fields.substr(0, 33);
    const std::string otherMachine = ".screenrec000.gif.0123456789abcdef" + fields.substr(16, 17) + ".1.0.part";
    const std::string running = ".screenrec000.gif." + machineAndBoot + "." + std::to_string(getpid()) + ".0.part";
    for (const std::string &name : {otherMachine, running}) {
        std::filesystem::copy_file(dir + "/" + leftBehind, dir + "/" + name);
        giveToProgramUser(dir + "/" + name);
    }
    // One of this machine from an earlier boot (a power cut) is certainly abandoned.
    const std::string earlierBoot = ".screenrec000.gif." + fields.substr(0, 17) + "0123456789abcdef.1.0.part";
    ASSERT_NE(earlierBoot.substr(0, 51), leftBehind.substr(0, 51)) << "another boot id";
    std::filesystem::copy_file(dir + "/" + leftBehind, dir + "/" + earlierBoot);
    giveToProgramUser(dir + "/" + earlierBoot);
    std::ofstream(dir + "/screenrec000.gif") << "earlier work";  // recovered files take the next numbers
    // A screenshot cut short by the same gone process holds nothing to keep: it goes, and the log says so.
    const std::string pidOnward = fields.substr(34);  // "PID.SERIAL.part"
    const std::string cutShort = ".screenshot000.png." + machineAndBoot + "." +
                                 pidOnward.substr(0, pidOnward.find('.')) + ".7.part";
    std::ofstream(dir + "/" + cutShort) << std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x05", 19);
    giveToProgramUser(dir + "/" + cutShort);
    {
        Program app(options);
        app.waitForWindow();
        EXPECT_TRUE(app.waitForOutput("Recovered the animated GIF recording an earlier run left unfinished", 2))
            << app.out();
        EXPECT_NE(app.out().find("INFO: SYSTEM: [screenrec001.gif] Recovered"), std::string::npos) << app.out();
        EXPECT_NE(app.out().find("INFO: SYSTEM: [screenrec002.gif] Recovered"), std::string::npos) << app.out();
        EXPECT_TRUE(app.waitForOutput("INFO: SYSTEM: An unfinished screenshot with nothing to keep was removed: " +
                                      dir + "/" + cutShort + " (the screenshot was cut short)"))
            << app.out();
        app.tapKey(XK_Escape);
        EXPECT_EQ(app.waitExit(), 0);
    }
    EXPECT_EQ(readFile(dir + "/screenrec000.gif"), "earlier work");
    for (const char *name : {"screenrec001.gif", "screenrec002.gif"}) {
        const Gif gif = readGif(dir + "/" + name);
        ASSERT_EQ(gif.error, "") << name;
        EXPECT_GE(gif.frames.size(), 2u) << name;
        EXPECT_EQ(gif.frames.back().at(40, 40), kInk) << name << ": frames up to the last complete one";
    }
    std::vector<std::string> untouched = {otherMachine, running};
    std::sort(untouched.begin(), untouched.end());
    EXPECT_EQ(temporaryFiles(dir), untouched);
    std::filesystem::remove_all(dir);
}

// Storage on which every write, fsync and rename takes 200 to 400 ms, or
// fsync never returns: the frames and the window must not notice.
Options onStorage(const char *behaviour, const std::string &dir = "") {
    Options options;
    options.workDir = dir;
    options.preload = FS_SHIM;
    options.env = {{"PIXMARL_FS_SHIM", behaviour}};
    return options;
}

bool windowGone(Window window) {
    XWindowAttributes attrs;
    return !XGetWindowAttributes(Server::get().connection(), window, &attrs) || attrs.map_state != IsViewable;
}

// How long until the window is gone, or -1 when it is still there after 3 s.
double secondsUntilWindowGone(Window window) {
    const double start = monotonicNow();
    while (monotonicNow() - start < 3) {
        if (windowGone(window)) return monotonicNow() - start;
        pause(5ms);
    }
    return -1;
}

TEST(Faults, AStandardOutputThatTakesNothingNeverHoldsTheProgramUp) {
    Options options;
    options.stdoutStalled = true;  // a paused terminal, or a pipe whose reader stopped reading
    Program app(options);
    app.waitForWindow();
    for (int i = 0; i < 30; ++i) {  // more log lines than the pipe, or the log's own buffer, could take
        app.tapKey(XK_F12);
        pause(30ms);
    }
    // (Deadlines for a hang, not for speed: the ThreadSanitizer build on a busy machine is slow.)
    EXPECT_TRUE(waitUntil([&] { return fileExists(app.dir() + "/screenshot029.png"); }, 60s))
        << "every screenshot is written";
    Picture model = Picture::blank();
    EXPECT_TRUE(app.waitForPicture(model, 10s)) << "their messages come and go: " << difference(model, app.grab());
    EXPECT_EQ(app.stampInk(300, 300, model), "") << "drawing goes on";
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(std::chrono::seconds(10)), 0) << "and the run ends: " << app.err();
}

TEST(SlowStorage, FramesNeverWaitForItAndEveryFileIsWrittenAfterTheWindowCloses) {
    Program app(onStorage("slow:400-600"));
    app.waitForWindow();
    app.tapKeyWithLeftControl(XK_F12);
    DamageWatch damage(Server::get().connection(), app.window());
    std::vector<double> presents;
    app.moveTo(40, 300);
    app.button(kLeft, true);
    const double start = monotonicNow();
    int shots = 0;
    for (int step = 0; step < 300; ++step) {  // 3 s at 400 pixels a second, on fresh canvas all the way
        app.moveTo(40 + step * 4, 300);
        if (step % 50 == 25) app.tapKey(XK_F12), ++shots;
        damage.drain(start + (step + 1) * 0.01, presents);
    }
    // The stroke's end is on the screen before the button goes up and the recording stops.
    EXPECT_TRUE(app.waitFor([](const Picture &p) { return p.at(40 + 299 * 4, 300) == kInk; }));
    app.button(kLeft, false);
    app.tapKeyWithLeftControl(XK_F12);
    double largestGap = 0;
    for (std::size_t i = 1; i < presents.size(); ++i) largestGap = std::max(largestGap, presents[i] - presents[i - 1]);
    // Frame times are the plain program's to keep: a sanitized one beside other
    // tests on busy cores runs a few frames a second whatever its storage does.
    if (sanitizerUnderTest().empty()) {
        EXPECT_GT(presents.size(), 30u) << "frames ran through the drag";
        // A frame that waited for a write would leave a gap of 400 ms at least.
        EXPECT_LT(largestGap, 0.4) << "no frame waited for a write";
    }

    app.tapKey(XK_Escape);
    const double closing = secondsUntilWindowGone(app.window());
    EXPECT_GE(closing, 0) << "Escape closes the window while files are still being written";
    EXPECT_LT(closing, 1.0);
    EXPECT_EQ(app.waitExit(std::chrono::seconds(60)), 0) << app.err();
    EXPECT_NE(app.out().find("INFO: SYSTEM: Finishing "), std::string::npos) << "says what it still writes: "
                                                                              << app.out();
    for (int i = 0; i < shots; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "screenshot%03d.png", i);
        EXPECT_EQ(readPng(app.dir() + "/" + name).width, kWidth) << name;
    }
    const Gif gif = readGif(app.dir() + "/screenrec000.gif");
    ASSERT_EQ(gif.error, "");
    EXPECT_EQ(gif.frames.back().at(40 + 299 * 4, 300), kInk) << "the recording ends with the whole stroke";
    EXPECT_EQ(temporaryFiles(app.dir()), std::vector<std::string>{});
}

// Where the storage stops for good (its fsync never returns, and takes no
// signal): while the window is open, in the end of a recording stopped by
// hand; or once it has closed, in the end of the recording that closing it
// ended, which is written then.
struct StuckMoment {
    const char *name;
    bool stopsRecordingFirst;
};
void PrintTo(const StuckMoment &m, std::ostream *os) { *os << m.name; }

class StuckStorageSignals : public ::testing::TestWithParam<StuckMoment> {};

TEST_P(StuckStorageSignals, TheFirstSignalClosesTheWindowTheSecondEndsAndTheNextStartRecovers) {
    char pattern[] = "/tmp/pixmarl-stuck-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string dir = pattern;
    std::ofstream(dir + "/screenshot000.png") << "earlier work";
    const auto stuck = [](const Program &app) {
        return waitUntil([&] { return app.err().find("fs_shim: fsync stuck") != std::string::npos; },
                         std::chrono::seconds(30));
    };
    {
        Program app(onStorage("stuck", dir));
        app.waitForWindow();
        recordAStamp(app);
        if (HasFatalFailure()) return;
        if (GetParam().stopsRecordingFirst) {
            app.tapKeyWithLeftControl(XK_F12);  // the end of the recording: its fsync never returns
            ASSERT_TRUE(stuck(app)) << app.err();
            app.tapKey(XK_F12);  // waits behind it (pressed in the same frame, it would go first)
            app.moveTo(600, 400);
            app.click(kLeft);
            EXPECT_TRUE(app.waitFor([](const Picture &p) { return p.at(600, 400) == kInk; })) << "drawing goes on";
        }

        kill(app.pid(), SIGTERM);
        const double closing = secondsUntilWindowGone(app.window());
        EXPECT_GE(closing, 0) << "the first signal closes the window";
        EXPECT_LT(closing, 1.0);
        ASSERT_TRUE(app.waitForOutput("INFO: SYSTEM: Finishing ")) << app.out();
        ASSERT_TRUE(stuck(app)) << app.err();  // everything recorded is in the file, short of its sync
        EXPECT_TRUE(app.running()) << "still writing";
        kill(app.pid(), SIGTERM);
        EXPECT_EQ(app.waitExit(std::chrono::seconds(5)), 128 + SIGTERM) << "the second ends it at once";
        EXPECT_NE(app.out().find("WARNING: SYSTEM: Stopped before every capture was written"), std::string::npos)
            << app.out();
    }
    {
        Options options;
        options.workDir = dir;
        Program app(options);
        app.waitForWindow();
        EXPECT_TRUE(app.waitForOutput("[screenrec000.gif] Recovered the animated GIF recording")) << app.out();
        app.tapKey(XK_Escape);
        EXPECT_EQ(app.waitExit(), 0);
    }
    EXPECT_EQ(readFile(dir + "/screenshot000.png"), "earlier work");
    const Gif gif = readGif(dir + "/screenrec000.gif");
    ASSERT_EQ(gif.error, "");
    EXPECT_EQ(gif.frames.back().at(300, 200), kInk) << "what was recorded is kept";
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Moments, StuckStorageSignals,
                         ::testing::Values(StuckMoment{"while the window is open", true},
                                           StuckMoment{"once the window has closed", false}),
                         paramName<StuckMoment>);

TEST(StuckStorage, CapturesPast64MiBWaitingAreRefusedAndTheWindowSaysSo) {
    Program app(onStorage("stuck"));
    app.waitForWindow();
    app.tapKey(XK_F12);  // its fsync never returns: every later copy waits behind it
    // A canvas of one colour is 0.88 MiB a copy: 64 MiB hold 72 of them.
    app.tapKeysAtOnce(std::vector<unsigned long>(80, XK_F12));
    EXPECT_TRUE(app.waitForOutput("WARNING: SYSTEM: Screenshot not saved: earlier captures are still being written"))
        << app.out();
    EXPECT_TRUE(app.waitFor([](const Picture &p) { return contains(p, kWarningAmber); })) << "in the window, in amber";
    app.moveTo(600, 400);
    app.click(kLeft);
    EXPECT_TRUE(app.waitFor([](const Picture &p) { return p.at(600, 400) == kInk; })) << "drawing goes on";
}

TEST(StuckStorage, TheFrameLoopSleepsWhileAScreenshotWaitsForTheStorage) {
    Program app(onStorage("stuck"));
    app.waitForWindow();
    // (On a busy machine the font may come a second or more after the first frame.)
    ASSERT_TRUE(waitForFontOutcome(app)) << app.out();
    app.tapKey(XK_F12);  // its fsync never returns
    ASSERT_TRUE(app.waitUntilAsleep()) << "asleep, though the writer has work";
    EXPECT_LE(frameThreadWakeups(app.pid(), 1000ms), 2) << "no frames while nothing changes on the screen\n"
                                                        << app.out();
    Picture model = Picture::blank();
    EXPECT_EQ(app.stampInk(300, 300, model), "") << "and awake at the next press";
}

TEST(StuckStorage, TwoCloseSignalsAMomentApartEndTheRunAtOnce) {
    Program app(onStorage("stuck"));
    app.waitForWindow();
    app.tapKey(XK_F12);  // still to be finished when the signals come
    ASSERT_TRUE(app.waitUntilAsleep());
    kill(app.pid(), SIGTERM);
    // Two of one signal pending at once are one (POSIX): the second goes as soon as
    // the first has been taken, which on a busy machine may take a few milliseconds.
    const auto termPending = [&] {
        std::istringstream status(readFile("/proc/" + std::to_string(app.pid()) + "/status"));
        std::uint64_t pending = 0;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
                pending |= std::stoull(line.substr(7), nullptr, 16);
        return (pending >> (SIGTERM - 1) & 1) != 0;
    };
    ASSERT_TRUE(waitUntil([&] { return !termPending(); }, std::chrono::seconds(2)));
    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.waitExit(std::chrono::seconds(5)), 128 + SIGTERM) << "the second signal ends it, whenever it comes";
}


// An ordinary user's writer can never leave its low priority: once the window
// has gone, what is left must be written by a thread at the program's own, or
// on a busy machine the exit waits for a writer that gets a sliver of a core.
// The storage holds the first screenshot until the window has closed, so that
// the other eleven are certainly left for then.
TEST(Finishing, WhatIsLeftWhenTheWindowClosesIsWrittenAtTheProgramsOwnPriorityAsAnOrdinaryUser) {
    struct HoldFile {  // the storage is held while it exists
        std::string path;
        ~HoldFile() { letGo(); }
        void letGo() const { std::remove(path.c_str()); }
    } hold;
    char pattern[] = "/tmp/pixmarl-hold-XXXXXX";
    const int holding = mkstemp(pattern);
    ASSERT_NE(holding, -1);
    close(holding);
    hold.path = pattern;
    Options options = onStorage("held,tell-nice");
    options.env.emplace_back("PIXMARL_FS_SHIM_HOLD", hold.path);
    Program app(options);  // an ordinary user's
    app.waitForWindow();
    app.tapKeysAtOnce(std::vector<unsigned long>(12, XK_F12));
    // Who has synced a file in the folder so far: (the thread's nice, the program's).
    // (The shim names files as the kernel does, by the folder's real path.)
    char *real = realpath(app.dir().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string folder = std::string(real) + "/";
    std::free(real);
    const auto syncsSoFar = [&] {
        std::vector<std::pair<int, int>> syncs;
        std::istringstream err(app.err());
        for (std::string line; std::getline(err, line);) {
            int mine = 0, program = 0, at = 0;
            if (std::sscanf(line.c_str(), "fs_shim: file fsync at nice %d, the program's %d: %n", &mine, &program,
                            &at) == 2 &&
                at > 0 && line.compare(at, folder.size(), folder) == 0)
                syncs.emplace_back(mine, program);
        }
        return syncs;
    };
    const bool held = waitUntil([&] { return !syncsSoFar().empty(); }, kPatience);
    if (held) {
        app.tapKey(XK_Escape);
        EXPECT_TRUE(app.waitForOutput("INFO: SYSTEM: Finishing ")) << app.out();
    }
    hold.letGo();  // the storage goes on
    ASSERT_TRUE(held) << "the first screenshot reaches the storage\n" << app.err();
    // (A deadline for a hang, not for speed: a sanitized program encodes several times slower.)
    EXPECT_EQ(app.waitExit(std::chrono::seconds(60)), 0) << app.out();
    for (int i = 0; i < 12; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "screenshot%03d.png", i);
        EXPECT_EQ(readPng(app.dir() + "/" + name).width, kWidth) << name;
    }
    EXPECT_EQ(temporaryFiles(app.dir()), std::vector<std::string>{});
    // The writer synced the first, at its own lower priority (so the measure
    // tells them apart), and the thread that took over the rest.
    const std::vector<std::pair<int, int>> syncs = syncsSoFar();
    ASSERT_EQ(syncs.size(), 12u) << app.err();
    if (syncs[0].second >= 19) GTEST_SKIP() << "started at the lowest priority, the writer has none lower to go to";
    EXPECT_GT(syncs[0].first, syncs[0].second) << "the writer, while the window was open";
    for (std::size_t i = 1; i < syncs.size(); ++i)
        EXPECT_EQ(syncs[i].first, syncs[i].second) << "screenshot " << i << ", after the window closed";
}

}  // namespace
