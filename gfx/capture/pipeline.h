/*
 * pipeline.h - what the files of the capture pipeline share, behind the
 * frame side's header (capture.h): the jobs and their hand-over between
 * the frame thread and the writer thread (writer.cpp), what became of a
 * capture and how it is told (outcome.cpp), the folder and its file names
 * (files.cpp), and the encoders and recovery the writer runs (png.cpp,
 * gif.cpp, recovery.cpp). Not for the rest of the library.
 *
 * Calls run one way: requests.cpp hands jobs to writer.cpp; writer.cpp runs
 * the encoders and recovery, which use files.cpp and return an Outcome;
 * the writer reports it (outcome.cpp), which logs it and hands a note back
 * to the frame thread.
 */
#ifndef PIXMARL_GFX_CAPTURE_PIPELINE_H
#define PIXMARL_GFX_CAPTURE_PIPELINE_H

#include "capture.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace gfx {

// The two kinds of file a capture makes.
enum class FileKind { Screenshot, Recording };
const char *fileKindPattern(FileKind kind);  // "screenshot%03i.png", "screenrec%03i.gif"
const char *fileKindWhat(FileKind kind);     // "screenshot", "animated GIF recording"

// ---- outcome.cpp: what became of a capture, said once for log and window ----------
struct Outcome {
    enum class Result {
        Nothing,          // nothing to tell: a recording goes on
        Saved,            // the file has its name
        Refused,          // not taken: earlier captures still wait to be written
        NotSaved,         // nothing was kept
        KeptUnnamed,      // complete, but it could not be given its name
        StoppedEarly,     // a recording whose writing failed, kept up to its last complete frame
        MayBeIncomplete,  // named, though flushing it or its new name to the disk failed
        Recovered,        // an earlier run's unfinished file, completed and named
        NotRecovered,     // an earlier run's unfinished file, left as it was
        NoFolder,         // the start-up folder cannot take files
        Abandoned,        // not done: handed to another thread, which does it again (nothing to tell)
    };
    Result result = Result::Nothing;
    FileKind kind = FileKind::Screenshot;
    std::string name;              // the file's final name, once it has one
    std::string cause;             // what went wrong
    std::string closeCause;        // a recording stopped early that could not be closed either
    std::string keptAs;            // a file left under its temporary name; "" when it went with its folder
    std::string folderPath;        // where that is
    std::string flushCause;        // MayBeIncomplete: what could not be flushed to the disk, and why
    bool recovered = false;        // an earlier run's file
    double seconds = 0;            // a recording's length
    std::uint64_t frames = 0;      // and its frames

    bool endsRecording() const { return result != Result::Nothing && result != Result::Abandoned; }
};
// Writes the log line and hands the window its message, from one wording.
// From the frame thread or the writer.
void report(const Outcome &outcome);

// ---- the jobs, and their hand-over between the threads -------------------------------
// One piece of work for the writer thread. Built by name, never by position.
struct Job {
    enum class Kind { Recover, Screenshot, StartRecording, RecordFrame, FinishRecording, Quit };
    Kind kind = Kind::Quit;
    Snapshot image;                // what the file shows; for a recording frame, only the part that changed
    unsigned recordingId = 0;      // which recording a recording job belongs to
    long long centiseconds = 0;    // since that recording started

    static Job recover() { return Job{Kind::Recover, {}, 0, 0}; }
    static Job screenshot(Snapshot image) { return Job{Kind::Screenshot, std::move(image), 0, 0}; }
    static Job startRecording(unsigned id, Snapshot firstFrame) {
        return Job{Kind::StartRecording, std::move(firstFrame), id, 0};
    }
    static Job recordFrame(unsigned id, Snapshot changed, long long centiseconds) {
        return Job{Kind::RecordFrame, std::move(changed), id, centiseconds};
    }
    static Job finishRecording(unsigned id, Snapshot changed, long long centiseconds) {
        return Job{Kind::FinishRecording, std::move(changed), id, centiseconds};
    }
    static Job quit() { return Job{}; }
};

// The jobs waiting, in order: a ring that keeps its room, so that handing a
// job over allocates nothing once it has grown to what a run needs.
class JobQueue {
  public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    Job &front() { return slots_[head_]; }
    Job &back() { return slots_[(head_ + count_ - 1) % slots_.size()]; }
    void push_back(Job job);
    void pop_front();  // leaves the slot empty
    void reserve(std::size_t jobs);

  private:
    std::vector<Job> slots_;
    std::size_t head_ = 0, count_ = 0;
};

// A message for the window, from whichever thread reported it.
struct Note {
    bool warning = false;
    std::string text;
};

// Everything that crosses between the frame thread and the writer. `mutex`
// guards the queue, its byte count and the notes, and is held for the
// hand-over only. The writer takes the front job's content, does it, and
// only then pops it, so an empty queue means everything asked for is written
// and a job that is not the front one has not been touched by the writer.
struct HandOver {
    std::mutex mutex;
    std::condition_variable jobArrived;  // the writer waits on it
    JobQueue jobs;                       // the front one is being done
    std::size_t waitingBytes = 0;        // canvas copies held by the queued jobs
    std::vector<Snapshot> spares;        // copies written, their buffers kept for the next ones
    std::vector<Note> notes;             // for the window, oldest first
    // Written by the writer alone, read by the frame thread without the lock.
    std::atomic<unsigned> recordingGivenUp{0};  // the recording it ended on its own (a write failed)
    // Written by the frame thread as the window goes: the writer stops at its
    // next chance and a thread at the program's own priority does what is left.
    std::atomic<bool> handOff{false};
    // Set by the frame thread under the lock when a GIF frame found no spare
    // buffer; cleared by the writer under the lock when it hands one back.
    std::atomic<bool> spareWanted{false};
};

// ---- writer.cpp: the thread ------------------------------------------------------
// Canvas copies that may wait to be written at once: about 70 copies of a
// 1280 x 720 canvas of up to 256 colours, or 17 of one with more.
constexpr std::size_t maxWaitingBytes = 64u << 20;
// The writer thread, with the folder it writes into; its first job looks for
// unfinished files. It also readies spare buffers for copies of a canvas of
// this size. From here on, the frame thread's side of the hand-over:
void startWriter(int dir, const std::string &dirPath, int canvasWidth, int canvasHeight);
// A copy of `area` of the canvas in a recycled buffer (frame thread; the
// lock is taken only to take the buffer).
Snapshot copyForWriter(const Rect &area);
bool writerRunning();
// Never waits. Answers false when a screenshot or a recording start is refused
// because the copies waiting to be written would pass maxWaitingBytes.
bool handToWriter(Job job);
// A recording frame over `changed` (its `last`: the end of the recording);
// merges into the recording's frame still waiting, if any. Never allocates
// but for the last: answers false, handing nothing, when no buffer is free
// (the change waits for a later frame; the writer wakes the frame loop when one is).
bool handRecordingFrame(unsigned recordingId, const Rect &changed, long long centiseconds, bool last = false);
bool gifFrameWaitsForBuffer();  // the last call answered false and no buffer has come back since
// As the window goes: the writer stops at its next chance, leaving what is
// left to stopWriter().
void handOffWriter();
// Once the window is gone: the writer is joined, and what is queued is done by
// a thread at the calling thread's priority, which the caller waits for.
void stopWriter();
int writerJobsLeft();                       // jobs waiting or being done
bool writerGaveUpRecording(unsigned recordingId);  // it stopped this recording on its own (a write failed)
void handNote(Note note);                   // from any thread: for the window; wakes the frame loop
std::vector<Note> takeNotes();              // the frame thread: what was reported since

// ---- files.cpp: the folder, temporary names, publishing ------------------------------
// The folder captures go to and who writes into it; the writer thread's alone.
struct OutputFolder {
    int dir = -1;              // opened at InitWindow
    std::string path;          // for messages
    std::string machine, boot; // who writes: part of every temporary name
    std::string legacyMachine; // how earlier releases named this machine
    unsigned serial = 0;       // of the next temporary name
    bool ownsDir = false;      // `dir` was opened again by lookAgainAtFolder(): the writer closes it
};
void identifyWriter(OutputFolder &folder);  // reads this machine's and boot's ids
// Before a capture: a folder removed since it was opened is looked for again
// under its path; it is taken only if that is now a directory of this user.
// Unfollowable: it was removed, and its path could not be read at the start.
enum class FolderCheck { Same, MadeAgain, Gone, Unfollowable };
FolderCheck lookAgainAtFolder(OutputFolder &folder);
// Creates a new, empty, hidden file next to where the final one will go,
// holding its lock (where the file system has locks) from before any other
// run can see its name.
int createTemporaryFile(OutputFolder &folder, FileKind kind, std::string &tempName);
// Gives the complete file open at `fd`, now under `tempName`, the first free
// numbered name, never replacing a file, and syncs the folder. The file itself
// must be synced already. Answers 0 or an errno value; on failure the
// temporary file is still there (unless its folder went away). On 0,
// `folderSyncErr` is 0 or why the folder could not be synced: the name is
// made, but may not last a power cut.
int publishUnderFreeNumber(const OutputFolder &folder, int fd, const std::string &tempName, FileKind kind,
                           std::string &finalName, int &folderSyncErr);
// The outcome of a file that got its name though its folder could not be synced.
void noteFolderNotSynced(int folderSyncErr, Outcome &outcome);
// Fills in where a file left under its temporary name is, for the outcome.
void noteWhereKept(const OutputFolder &folder, const std::string &tempName, Outcome &outcome);
// Why the locks on files in the folder cannot tell a live writer from a gone
// one (a file system whose locks stay on each machine), or "" when they can;
// locksUntrustedOn() answers it from the file system's type and options.
std::string locksUntrusted(const OutputFolder &folder);
std::string locksUntrustedOn(unsigned long fsType, const std::string &superOptions);
// Takes the lock that says "being written" on a file; answers 0 or an errno value.
int lockAsBeingWritten(int fd);
// A temporary name of ours whose writer, the name says, is gone. Only its lock can confirm it.
bool nameSaysAbandoned(const OutputFolder &folder, const std::string &name, FileKind kind);
void removeTemporaryFile(const OutputFolder &folder, const std::string &tempName);
bool writeAllAt(int fd, const void *data, std::size_t size, off_t at, int &err);
// Reads exactly `size` bytes at `at`; answers false when the file ends first or a read fails.
bool readExactly(int fd, void *data, std::size_t size, off_t at, int &err);

// ---- wholeness.cpp: how much of an unfinished file is whole ---------------------------
// Answers "" when the file at fd is a whole PNG, or why not.
std::string checkCompletePng(int fd);
// How a GIF an earlier run left unfinished can be completed: up to its last
// frame that decodes whole.
struct GifRecoveryPlan {
    std::uint64_t frames = 0;
    off_t completeEnd = 0;      // where that frame ends
    off_t delayOffset = -1;     // its delay
    bool holdLastFrame = false; // the delay was never filled in: give it the shortest
};
// Reads the file at fd in one bounded pass; answers "" and the plan, or why
// it cannot be completed.
std::string planGifRecovery(int fd, GifRecoveryPlan &plan);
// Whether that answer means the file ended before its first frame did.
bool holdsNothingToKeep(const std::string &why);

// ---- recovery.cpp --------------------------------------------------------------------
std::vector<Outcome> recoverUnfinishedFiles(OutputFolder &folder);

// ---- png.cpp ---------------------------------------------------------------------------
// Stops, answering Abandoned, when `handOff` (may be null) is raised meanwhile.
Outcome saveScreenshot(OutputFolder &folder, const Snapshot &image, const std::atomic<bool> *handOff);

// ---- gif.cpp ---------------------------------------------------------------------------
struct GifRecording;  // the recording being written; the writer thread's
GifRecording *newGifRecording();
void deleteGifRecording(GifRecording *gif);
unsigned gifRecordingId(const GifRecording &gif);  // 0: none is being written
// Each answers Nothing while the recording goes on, or what became of it
// when it ended on its own (a write failed; what was complete is kept).
// startGif() stops and leaves nothing behind, answering Abandoned, when `handOff` (may be null) is raised meanwhile.
Outcome startGif(OutputFolder &folder, GifRecording &gif, unsigned recordingId, const Snapshot &firstFrame,
                 const std::atomic<bool> *handOff);
Outcome addGifFrame(OutputFolder &folder, GifRecording &gif, const Snapshot &changed, long long centiseconds);
Outcome finishGif(OutputFolder &folder, GifRecording &gif, const Snapshot &changed, long long centiseconds);
bool gifFrameWaits(const GifRecording &gif);  // a frame waits in memory for its delay
// Writes the frame that waits, without its delay (filled in later): for a
// writer that has had nothing to do for a while.
Outcome flushWaitingGifFrame(OutputFolder &folder, GifRecording &gif);
// Completes a GIF an earlier run left unfinished (recovery.cpp): holds its last
// frame for the shortest delay players honour, when `holdAt` >= 0, and cuts
// the file back to `end` and closes it with the trailer. Answers 0 or an errno value.
int completeGifAt(int fd, off_t end, off_t holdAt);

}  // namespace gfx

#endif
