// Recovery at start-up takes only files that are certainly ours and certainly
// abandoned, in a folder anyone may write to (no sticky bit), as a shared
// network folder can be. Each case plants one file and starts the program.
#include <gtest/gtest.h>

#include "param_name.h"
#include "toy.h"
#include "xsession.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace xtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Files a real run left behind, made once, by the plain build: an unfinished
// recording (the run was killed) and a finished screenshot.
struct Material {
    std::string gif, png;          // their bytes
    std::string machine, boot;     // as the program names them
};

// Written as the program's user would have written it.
void writeBytes(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    giveToProgramUser(path);
}

const Material &material() {
    static Material m = [] {
        Material made;
        Options options;
        options.executable = plainProgram();
        Program app(options);
        app.waitForWindow();
        app.tapKey(XK_F12);
        if (!app.waitForOutput("Screenshot taken successfully")) throw std::runtime_error(app.out());
        app.tapKeyWithLeftControl(XK_F12);
        if (!app.waitForOutput("Start animated GIF recording")) throw std::runtime_error(app.out());
        for (int i = 0; i < 6; ++i) {
            app.moveTo(100 + i * 100, 200);
            app.click(kLeft);
            pause(120ms);
        }
        pause(200ms);
        kill(app.pid(), SIGKILL);
        app.waitExit();
        const std::vector<std::string> left = temporaryFiles(app.dir());
        if (left.size() != 1) throw std::runtime_error("no unfinished recording was left");
        made.gif = readFile(app.dir() + "/" + left[0]);
        made.png = readFile(app.dir() + "/screenshot000.png");
        const std::string fields = left[0].substr(std::string(".screenrec000.gif.").size());
        made.machine = fields.substr(0, 16);
        made.boot = fields.substr(17, 16);
        return made;
    }();
    return m;
}

// A temporary name as the program gives it, for a process of this machine and boot.
std::string nameFor(const char *file, const std::string &boot, const std::string &pid) {
    return "." + std::string(file) + "." + material().machine + "." + boot + "." + pid + ".0.part";
}
std::string goneRecording() { return nameFor("screenrec000.gif", material().boot, "999999"); }
std::string goneScreenshot() { return nameFor("screenshot000.png", material().boot, "999999"); }

std::string identity(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    std::ostringstream s;
    s << st.st_ino << ":" << st.st_size << ":" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << ":" << st.st_mode;
    if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) s << ":" << std::hash<std::string>()(readFile(path));
    return s.str();
}

struct Planted {
    std::string name;        // in the folder
    std::string outside;     // a file outside the folder it refers to, if any
    int lockHolder = -1;     // a descriptor whose lock says "still being written"
};

Planted planted(const std::string &name, const std::string &outside = "") {
    Planted p;
    p.name = name, p.outside = outside;
    return p;
}

// Plants `bytes` under `name`, cut or extended (sparse) to `size` when given.
Planted plantBytes(const std::string &dir, const std::string &name, const std::string &bytes, off_t size = -1) {
    writeBytes(dir + "/" + name, bytes);
    if (size >= 0 && truncate((dir + "/" + name).c_str(), size) != 0) ADD_FAILURE() << "truncate " << name;
    return planted(name);
}

struct Case {
    const char *what;
    Planted (*plant)(const std::string &dir, const std::string &elsewhere);
    const char *published;   // the file recovery must make, or "" for none
    const char *logSays;     // a line recovery must log
    bool rootOnly = false;
    bool removed = false;    // held nothing to keep: gone
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

const Case kCases[] = {
    {"a FIFO",
     [](const std::string &dir, const std::string &) {
         Planted p = planted(goneRecording());
         mkfifo((dir + "/" + p.name).c_str(), 0666);
         return p;
     },
     "", "it is not a regular file"},
    {"a symbolic link to a file elsewhere",
     [](const std::string &dir, const std::string &elsewhere) {
         Planted p = planted(goneScreenshot(), elsewhere + "/theirs.png");
         writeBytes(p.outside, material().png);
         fs::create_symlink(p.outside, dir + "/" + p.name);
         return p;
     },
     "", "it is a symbolic link"},
    {"another user's world-writable screenshot",
     [](const std::string &dir, const std::string &) {
         Planted p = planted(goneScreenshot());
         const std::string path = dir + "/" + p.name;
         writeBytes(path, material().png);
         chmod(path.c_str(), 0666);
         if (chown(path.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";  // root's set-up alone
         return p;
     },
     "", "it belongs to another user", true},
    {"a recording hard-linked to a file elsewhere",
     [](const std::string &dir, const std::string &elsewhere) {
         Planted p = planted(goneRecording(), elsewhere + "/theirs.gif");
         writeBytes(p.outside, material().gif);
         fs::create_hard_link(p.outside, dir + "/" + p.name);
         return p;
     },
     "", "it has other names"},
    {"a recording padded to 6 GB",
     [](const std::string &dir, const std::string &) {
         return plantBytes(dir, goneRecording(), material().gif, 6LL << 30);  // sparse: no disk used
     },
     "screenrec000.gif", "[screenrec000.gif] Recovered"},
    {"a recording torn in the middle of a frame",
     [](const std::string &dir, const std::string &) {
         return plantBytes(dir, goneRecording(), material().gif, static_cast<off_t>(material().gif.size()) - 15);
     },
     "screenrec000.gif", "[screenrec000.gif] Recovered"},
    {"a screenshot without its end",
     [](const std::string &dir, const std::string &) {
         return plantBytes(dir, goneScreenshot(), material().png, static_cast<off_t>(material().png.size()) - 20);
     },
     "", "with nothing to keep was removed", false, true},
    {"an empty recording",
     [](const std::string &dir, const std::string &) { return plantBytes(dir, goneRecording(), ""); },
     "", "with nothing to keep was removed", false, true},
    {"a recording cut short in its palette",
     [](const std::string &dir, const std::string &) { return plantBytes(dir, goneRecording(), material().gif, 400); },
     "", "with nothing to keep was removed", false, true},
    {"a recording cut short in its first frame",
     [](const std::string &dir, const std::string &) { return plantBytes(dir, goneRecording(), material().gif, 900); },
     "", "with nothing to keep was removed", false, true},
    {"a file named like a recording that is no GIF",
     [](const std::string &dir, const std::string &) {
         return plantBytes(dir, goneRecording(), std::string(4096, 'x'));
     },
     "", "could not be recovered: not a GIF file"},
    {"a name with an out of range process id",
     [](const std::string &dir, const std::string &) {
         return plantBytes(dir, nameFor("screenrec000.gif", material().boot, "4294967294"), material().gif);
     },
     "", ""},
    {"a live recording of another boot, as a clone or a sandbox shows it",
     [](const std::string &dir, const std::string &) {
         Planted p = planted(nameFor("screenrec000.gif", "0123456789abcdef", "1"));
         const std::string path = dir + "/" + p.name;
         writeBytes(path, material().gif);
         p.lockHolder = open(path.c_str(), O_RDWR | O_CLOEXEC);  // its writer still holds it
         struct flock lock = {};
         lock.l_type = F_WRLCK;
         lock.l_whence = SEEK_SET;
         if (fcntl(p.lockHolder, F_OFD_SETLK, &lock) != 0) ADD_FAILURE() << "lock";
         return p;
     },
     "", ""},
    {"an abandoned recording of ours",
     [](const std::string &dir, const std::string &) { return plantBytes(dir, goneRecording(), material().gif); },
     "screenrec000.gif", "[screenrec000.gif] Recovered"},
};

double peakResidentMiB(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return -1;
}

class Recovering : public ::testing::TestWithParam<Case> {};

TEST_P(Recovering, TakesOnlyWhatIsCertainlyOursAndAbandoned) {
    const Case &c = GetParam();
    if (c.rootOnly && geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
    char dirPattern[] = "/tmp/pixmarl-shared-XXXXXX", elsewherePattern[] = "/tmp/pixmarl-elsewhere-XXXXXX";
    ASSERT_TRUE(mkdtemp(dirPattern) && mkdtemp(elsewherePattern));
    const std::string dir = dirPattern, elsewhere = elsewherePattern;
    chmod(dir.c_str(), 0777);  // anyone may write, and no sticky bit
    const Planted plant = c.plant(dir, elsewhere);
    const std::string plantedPath = dir + "/" + plant.name;
    const std::string before = identity(plantedPath), outsideBefore = identity(plant.outside);

    Options options;
    options.workDir = dir;
    Program app(options);
    const double start = monotonicNow();
    app.waitForWindow();
    // A sanitized program starts a few times slower, whatever it finds.
    EXPECT_LT(monotonicNow() - start, sanitizerUnderTest().empty() ? 5.0 : 15.0) << "a prompt start";
    app.tapKey(XK_F12);  // a capture after recovery: the writer is free again
    ASSERT_TRUE(app.waitForOutput("Screenshot taken successfully", 1, 20s)) << app.out();
    if (*c.logSays) {
        EXPECT_NE(app.out().find(c.logSays), std::string::npos) << app.out();
    }
    // ThreadSanitizer's shadow memory comes on top.
    const double kBoundMiB = sanitizerUnderTest() == "tsan" ? 400 : 200;
    EXPECT_LT(peakResidentMiB(app.pid()), kBoundMiB) << "memory stays bounded";
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0);

    std::vector<std::string> files;
    for (const std::string &name : listDir(dir))
        if (name[0] != '.') files.push_back(name);
    if (*c.published) {
        EXPECT_EQ(files, (std::vector<std::string>{"screenrec000.gif", "screenshot000.png"}));
        const Gif gif = readGif(dir + "/" + c.published);
        ASSERT_EQ(gif.error, "");
        EXPECT_GE(gif.frames.size(), 2u);
        EXPECT_EQ(gif.frames.front().at(100, 200), kPaper) << "from the start of the recording";
        EXPECT_FALSE(fs::exists(fs::symlink_status(plantedPath))) << "what was ours is gone from its temporary name";
    } else {
        EXPECT_EQ(files, std::vector<std::string>{"screenshot000.png"}) << "nothing of it is published";
        if (c.removed) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(plantedPath))) << "nothing worth keeping";
        } else {
            EXPECT_EQ(identity(plantedPath), before) << "left as it was found";
        }
    }
    if (!plant.outside.empty()) {
        EXPECT_EQ(identity(plant.outside), outsideBefore) << "the file elsewhere";
    }
    if (plant.lockHolder >= 0) close(plant.lockHolder);
    fs::remove_all(dir);
    fs::remove_all(elsewhere);
}

INSTANTIATE_TEST_SUITE_P(Planted, Recovering, ::testing::ValuesIn(kCases), paramName<Case>);

TEST(Publishing, TwoRunsWithoutNoReplaceRenamesOrLinksNeverReplaceEachOthersFiles) {
    char pattern[] = "/tmp/pixmarl-two-runs-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string dir = pattern;
    Options options;
    options.workDir = dir;
    options.preload = FS_SHIM;
    options.env = {{"PIXMARL_FS_SHIM", "no-replace"}};
    Program first(options);
    first.waitForWindow();
    // The second window opens right over the first, and takes the focus as it
    // opens. With a square at the first one's centre, paper shows there only
    // once the second has drawn its own first frame, after it took the focus:
    // the keys meant for the first never go to it.
    Picture marked = Picture::blank();
    ASSERT_EQ(first.stampInk(kWidth / 2, kHeight / 2, marked), "");
    Program second(options);
    second.waitForWindow();
    for (Program *app : {&first, &second}) {
        ASSERT_TRUE(app->focus());
        app->moveTo(600, 400);
        app->button(kLeft, true);  // frames run at their full rate: the keys arrive between two polls
        pause(100ms);
        app->tapKeysAtOnce(std::vector<unsigned long>(20, XK_F12));
        app->button(kLeft, false);
    }
    for (Program *app : {&first, &second}) {
        // Twenty screenshots each: a sanitized program beside other tests takes minutes.
        EXPECT_TRUE(app->waitForOutput("Screenshot taken successfully", 20, sanitizerUnderTest().empty() ? 30s : 180s))
            << app->out();
        ASSERT_TRUE(app->focus()) << "Escape goes to the window it is meant for";
        app->tapKey(XK_Escape);
    }
    EXPECT_EQ(first.waitExit(), 0);
    EXPECT_EQ(second.waitExit(), 0);
    const std::vector<std::string> files = listDir(dir);
    EXPECT_EQ(files.size(), 40u) << "forty screenshots, none in another's place";
    for (const std::string &name : files) EXPECT_EQ(readPng(dir + "/" + name).width, kWidth) << name;
    fs::remove_all(dir);
}

TEST(Recovering, NothingWhereLocksAreMissingOrStayOnEachMachineAndTheLogSaysWhy) {
    const std::pair<const char *, const char *> kinds[] = {
        {"no-locks", "its file system has no file locks"},
        {"fuse", "its file system (FUSE) keeps file locks to each machine"},
    };
    for (const auto &[shim, why] : kinds) {
        SCOPED_TRACE(shim);
        char pattern[] = "/tmp/pixmarl-no-locks-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        const std::string dir = pattern;
        giveToProgramUser(dir);
        const Planted plant = plantBytes(dir, goneRecording(), material().gif);
        const std::string before = identity(dir + "/" + plant.name);
        Options options;
        options.workDir = dir;
        options.preload = FS_SHIM;
        options.env = {{"PIXMARL_FS_SHIM", shim}};
        Program app(options);
        app.waitForWindow();
        EXPECT_TRUE(app.waitForOutput("WARNING: SYSTEM: Unfinished captures in " + dir + " are left alone: " + why))
            << app.out();
        app.tapKey(XK_F12);  // captures themselves go on
        EXPECT_TRUE(app.waitForOutput("[screenshot000.png] Screenshot taken successfully")) << app.out();
        app.tapKey(XK_Escape);
        EXPECT_EQ(app.waitExit(), 0);
        EXPECT_EQ(app.out().find("Recovered"), std::string::npos) << app.out();
        EXPECT_EQ(identity(dir + "/" + plant.name), before) << "left as it was found";
        EXPECT_FALSE(fileExists(dir + "/screenrec000.gif"));
        fs::remove_all(dir);
    }
}

// Files in the folder that are not hidden.
std::vector<std::string> publishedFiles(const std::string &dir) {
    std::vector<std::string> files;
    for (const std::string &name : listDir(dir))
        if (name[0] != '.') files.push_back(name);
    return files;
}

// A run that recovers is killed where its storage stops (the file is
// completed, its sync never returns); the next run gives one recording, once.
TEST(Recovering, ARunKilledWhileRecoveringLeavesTheNextOneRecordingToRecoverOnce) {
    char pattern[] = "/tmp/pixmarl-killed-recovery-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string dir = pattern;
    giveToProgramUser(dir);
    plantBytes(dir, goneRecording(), material().gif);
    {
        Options options;
        options.workDir = dir;
        options.preload = FS_SHIM;
        options.env = {{"PIXMARL_FS_SHIM", "stuck"}};
        Program app(options);
        app.waitForWindow();
        // Stuck in the sync of a completed file: the recording ends with its trailer now.
        ASSERT_TRUE(waitUntil([&] {
            for (const std::string &name : temporaryFiles(dir)) {
                const std::string bytes = readFile(dir + "/" + name);
                if (!bytes.empty() && bytes.back() == 0x3B) return true;
            }
            return false;
        }, 20s)) << app.out();
        kill(app.pid(), SIGKILL);
        app.waitExit();
    }
    Options options;
    options.workDir = dir;
    Program app(options);
    app.waitForWindow();
    ASSERT_TRUE(app.waitForOutput("[screenrec000.gif] Recovered")) << app.out();
    app.tapKey(XK_F12);  // after recovery: the writer takes jobs in turn
    ASSERT_TRUE(app.waitForOutput("Screenshot taken successfully")) << app.out();
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0);
    EXPECT_EQ(publishedFiles(dir), (std::vector<std::string>{"screenrec000.gif", "screenshot000.png"})) << app.out();
    EXPECT_EQ(temporaryFiles(dir), std::vector<std::string>{});
    const Gif gif = readGif(dir + "/screenrec000.gif");
    EXPECT_EQ(gif.error, "");
    EXPECT_GE(gif.frames.size(), 2u);
    fs::remove_all(dir);
}

// Storage whose rare paths fail: each case starts a run (with an abandoned
// whole screenshot planted, where it says) and takes one screenshot. A file
// is "saved" only once it and its new name are on the disk, and a temporary
// name is never seen by another run before its lock is taken.
struct StorageCase {
    const char *what;
    const char *shim;                   // PIXMARL_FS_SHIM
    mode_t folderMode;                  // 0: as made
    bool plantsScreenshot;              // an earlier run's whole screenshot, abandoned
    std::vector<std::string> logSays;   // lines (or their start) the run must log
    std::vector<std::string> published; // the files it must leave named
    bool keepsPlanted;                  // the planted file stays under its temporary name
};
void PrintTo(const StorageCase &c, std::ostream *os) { *os << c.what; }

const std::string kFolderNotSynced = ", but its folder could not be flushed to the disk: ";

const StorageCase kStorageCases[] = {
    {"another run recovering as the name appears", "interloper", 0, false,
     {"INFO: SYSTEM: [screenshot000.png] Screenshot taken successfully"}, {"screenshot000.png"}, false},
    {"another run recovering as the name appears without unnamed files", "no-tmpfile,interloper", 0, false,
     {"INFO: SYSTEM: [screenshot000.png] Screenshot taken successfully"}, {"screenshot000.png"}, false},
    {"a folder whose sync fails", "dir-fsync-fails", 0, true,
     {"WARNING: SYSTEM: The screenshot an earlier run left unfinished was recovered as screenshot000.png" +
          kFolderNotSynced + "Input/output error; it may be incomplete",
      "WARNING: SYSTEM: Screenshot saved as screenshot001.png" + kFolderNotSynced +
          "Input/output error; it may be incomplete"},
     {"screenshot000.png", "screenshot001.png"}, false},
    {"a folder that may be written but not read", "", 0333, false,
     {"WARNING: SYSTEM: Screenshot saved as screenshot000.png" + kFolderNotSynced +
      "Permission denied; it may be incomplete"},
     {"screenshot000.png"}, false},
    {"no boot id, where no name can say its writer is gone", "no-boot-id", 0, true,
     {"INFO: SYSTEM: [screenshot000.png] Screenshot taken successfully"}, {"screenshot000.png"}, true},
    {"files whose sync fails", "file-fsync-fails", 0, true,
     {"WARNING: SYSTEM: An unfinished screenshot from an earlier run could not be recovered: Input/output error; "
      "it is kept as ",
      "WARNING: SYSTEM: Screenshot could not be saved: Input/output error"},
     {}, true},
};

class FailingStorage : public ::testing::TestWithParam<StorageCase> {};

TEST_P(FailingStorage, SaysSavedOnlyOfWhatIsOnTheDiskAndNeverLosesAFileToAnotherRun) {
    const StorageCase &c = GetParam();
    char pattern[] = "/tmp/pixmarl-storage-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string dir = pattern;
    giveToProgramUser(dir);
    if (c.plantsScreenshot) plantBytes(dir, goneScreenshot(), material().png);
    if (c.folderMode) chmod(dir.c_str(), c.folderMode);
    Options options;
    options.workDir = dir;
    options.preload = FS_SHIM;
    options.env = {{"PIXMARL_FS_SHIM", c.shim}};
    Program app(options);
    app.waitForWindow();
    app.tapKey(XK_F12);
    for (const std::string &line : c.logSays) EXPECT_TRUE(app.waitForOutput(line, 1, 20s)) << app.out();
    const bool warns = c.logSays.back().rfind("WARNING", 0) == 0;
    if (warns) {
        EXPECT_TRUE(app.waitFor([](const Picture &p) { return contains(p, kWarningAmber); }))
            << "in the window, in amber";
        EXPECT_EQ(app.out().find("Screenshot taken successfully"), std::string::npos) << app.out();
    }
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0);
    if (c.folderMode) chmod(dir.c_str(), 0700);
    EXPECT_EQ(publishedFiles(dir), c.published);
    for (const std::string &name : c.published) EXPECT_EQ(readPng(dir + "/" + name).width, kWidth) << name;
    EXPECT_EQ(temporaryFiles(dir), c.keepsPlanted ? std::vector<std::string>{goneScreenshot()}
                                                  : std::vector<std::string>{});
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Storage, FailingStorage, ::testing::ValuesIn(kStorageCases), paramName<StorageCase>);

// A run ended between a file's two names (it has its number, and its
// temporary name is still there): the next run takes it for saved.
TEST(Recovering, AFileThatHasItsNumberAlreadyIsNotRecoveredAgain) {
    char pattern[] = "/tmp/pixmarl-twice-named-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string dir = pattern;
    giveToProgramUser(dir);
    writeBytes(dir + "/screenshot000.png", material().png);
    fs::create_hard_link(dir + "/screenshot000.png", dir + "/" + goneScreenshot());
    Options options;
    options.workDir = dir;
    Program app(options);
    app.waitForWindow();
    ASSERT_TRUE(app.waitForOutput("was already saved as screenshot000.png; its temporary name is removed")) << app.out();
    app.tapKey(XK_F12);
    ASSERT_TRUE(app.waitForOutput("[screenshot001.png] Screenshot taken successfully")) << app.out();
    app.tapKey(XK_Escape);
    EXPECT_EQ(app.waitExit(), 0);
    EXPECT_EQ(app.out().find("Recovered"), std::string::npos) << app.out();
    EXPECT_EQ(publishedFiles(dir), (std::vector<std::string>{"screenshot000.png", "screenshot001.png"}));
    EXPECT_EQ(temporaryFiles(dir), std::vector<std::string>{});
    fs::remove_all(dir);
}

}  // namespace
