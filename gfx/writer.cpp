/*
 * writer.cpp - the thread that writes capture files.
 *
 * What it does
 *   One thread, started by InitWindow and joined by CloseWindow, does the
 *   capture jobs in the order the frames hand them: looking for files an
 *   earlier run left unfinished (always the first job), screenshots, and the
 *   start, frames and end of recordings. Encoding, fsync and renaming happen
 *   here, never in a frame.
 *
 * The frame loop never waits for it
 *   Handing a job takes the lock for a moment and never waits for room, so
 *   slow or stuck storage costs no frame. Memory is bounded instead:
 *   - a recording has at most one frame waiting: while it waits, later frames
 *     merge into it (its area grows to cover theirs, its copy of the canvas
 *     and its time become the latest), so a recording whose storage falls
 *     behind records fewer frames, stays in real time, and catches up when the
 *     storage does;
 *   - screenshots and recording starts each hold a copy of the canvas; one
 *     that would take the copies waiting to be written past
 *     maxWaitingBytes (64 MiB) is refused, and the caller says so.
 *   The end of a recording and the search for unfinished files are never
 *   refused.
 *
 * Who owns what
 *   `mutex` guards `jobs` and `waitingBytes` and nothing else. The writer waits
 *   on `jobArrived`, takes the front job's content, does it, and only then pops
 *   it, so an empty queue means everything asked for is written and a job that
 *   is not the front one has not been touched by the writer. `recordingGivenUp`
 *   is written by the writer alone (the recording it ended on its own after a
 *   write failed) and read by the frame side without the lock. `folder` and
 *   `gif` are the writer thread's alone.
 *
 * What it does not do
 *   Decide what to capture (capture.cpp), time out, or take signals: they are
 *   the main thread's, so that its waits wake on them. It runs as SCHED_IDLE:
 *   it takes only CPU time that the frame loop and the renderer leave.
 *
 * What it tells
 *   Besides its log lines, tellUser() queues a short note for the window
 *   ("Saved screenshot003.png") under the same lock and wakes the frame
 *   loop, which takes the notes at its next frame (takeWriterNotes()).
 */
#include "capture_internal.h"
#include "text.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <signal.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace gfx {

namespace {

constexpr int writerNiceness = 10;  // encoding yields to the frame loop and the renderer on a busy machine

}  // namespace

struct Writer {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable jobArrived;  // the writer waits on it
    std::deque<Job> jobs;                // the front one is being done
    std::size_t waitingBytes = 0;        // canvas copies held by the queued jobs
    std::vector<WriterNote> notes;       // what became of files, for the window
    std::atomic<unsigned> recordingGivenUp{0};
    std::atomic<Font *> font{nullptr};   // found by the writer, used by the frame side from then on
    // The writer thread's own.
    OutputFolder folder;
    GifRecording *gif = nullptr;
};

namespace {

// Answers false once the writer has ended the job's recording on its own.
bool doJob(Writer &w, const Job &job) {
    GifRecording &gif = *w.gif;
    switch (job.kind) {
    case Job::Kind::Recover: recoverUnfinishedFiles(w.folder); break;
    case Job::Kind::Screenshot: saveScreenshot(w.folder, job.image); break;
    case Job::Kind::StartRecording: return startGif(w.folder, gif, job.recordingId, job.image);
    case Job::Kind::RecordFrame:
        if (gifRecordingId(gif) == job.recordingId)
            return addGifFrame(w.folder, gif, job.image, job.centiseconds);
        break;
    case Job::Kind::FinishRecording:
        if (gifRecordingId(gif) == job.recordingId) finishGif(w.folder, gif, job.image, job.centiseconds);
        break;
    case Job::Kind::Quit: break;
    }
    return true;
}

void runWriter(Writer *w) {
    // Signals are the main thread's to take: its waits must wake on them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Encoding takes only CPU time nothing else wants: never the frame loop's
    // or the renderer's. Where SCHED_IDLE is refused, a lower priority.
    sched_param idle = {};
    if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle) != 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), writerNiceness);
    identifyWriter(w->folder);
    // Looking for the desktop's font can take a while: here, not in a frame.
    if (Font *font = openFont())
        w->font.store(font, std::memory_order_release);
    else
        logLine(LogLevel::Warning, "TEXT: No font found: what becomes of each capture is said in this log only");
    for (;;) {
        Job job;
        std::size_t bytes;
        {
            std::unique_lock<std::mutex> lock(w->mutex);
            w->jobArrived.wait(lock, [w] { return !w->jobs.empty(); });
            job = std::move(w->jobs.front());
            bytes = job.image.bytes();
        }
        if (!doJob(*w, job)) w->recordingGivenUp = job.recordingId;
        bool allDone;
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            w->jobs.pop_front();
            w->waitingBytes -= bytes;
            allDone = w->jobs.empty();
        }
        if (allDone) wakeFrameLoop();  // it may sleep now that nothing is left to write
        if (job.kind == Job::Kind::Quit) return;
    }
}

// The last job, if the writer has not taken it yet and it is a frame of this recording.
Job *waitingFrameOf(Writer &w, unsigned recordingId) {
    if (w.jobs.size() < 2) return nullptr;  // the front job is the writer's
    Job &last = w.jobs.back();
    return last.kind == Job::Kind::RecordFrame && last.recordingId == recordingId ? &last : nullptr;
}

}  // namespace

bool startWriter(int dir, const std::string &dirPath) {
    if (lib.capture.writer || dir < 0) return false;
    auto *w = new Writer;
    w->folder.dir = dir;
    w->folder.path = dirPath;
    w->gif = newGifRecording();
    w->jobs.push_back(Job::recover());
    w->thread = std::thread(runWriter, w);
    lib.capture.writer = w;
    return true;
}

bool writerRunning() { return lib.capture.writer != nullptr; }

bool handToWriter(Job job) {
    Writer &w = *lib.capture.writer;
    const bool mayRefuse = job.kind == Job::Kind::Screenshot || job.kind == Job::Kind::StartRecording;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        const std::size_t bytes = job.image.bytes();
        if (mayRefuse && w.waitingBytes + bytes > maxWaitingBytes) return false;
        w.waitingBytes += bytes;
        w.jobs.push_back(std::move(job));
    }
    w.jobArrived.notify_one();
    return true;
}

void handRecordingFrame(unsigned recordingId, const Rect &changed, long long centiseconds) {
    Writer &w = *lib.capture.writer;
    Rect area = changed;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        if (const Job *waiting = waitingFrameOf(w, recordingId)) area = unite(area, waiting->image.area);
    }
    // Copied outside the lock; the canvas is this thread's alone.
    Snapshot image = snapshotCanvas(area);
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.waitingBytes += image.bytes();
        if (Job *waiting = waitingFrameOf(w, recordingId)) {
            // Still waiting: it becomes this frame, over both areas.
            w.waitingBytes -= waiting->image.bytes();
            waiting->image = std::move(image);
            waiting->centiseconds = centiseconds;
            return;
        }
        w.jobs.push_back(Job::recordFrame(recordingId, std::move(image), centiseconds));
    }
    w.jobArrived.notify_one();
}

void stopWriter() {
    Writer *w = lib.capture.writer;
    if (!w) return;
    handToWriter(Job::quit());
    // No frame needs the CPU any more: what is left is written at full speed.
    sched_param normal = {};
    pthread_setschedparam(w->thread.native_handle(), SCHED_OTHER, &normal);
    w->thread.join();
    closeFont(w->font.load());
    lib.overlay.font = nullptr;
    deleteGifRecording(w->gif);
    delete w;
    lib.capture.writer = nullptr;
}

int writerJobsLeft() {
    Writer *w = lib.capture.writer;
    if (!w) return 0;
    std::lock_guard<std::mutex> lock(w->mutex);
    return static_cast<int>(w->jobs.size());
}

void tellUser(bool warning, std::string text) {
    Writer &w = *lib.capture.writer;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.notes.push_back({warning, std::move(text)});
    }
    wakeFrameLoop();  // so that an idle window shows it at once
}

std::vector<WriterNote> takeWriterNotes(Font *&font) {
    Writer *w = lib.capture.writer;
    if (!w) return {};
    font = w->font.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(w->mutex);
    return std::move(w->notes);
}

bool writerGaveUpRecording(unsigned recordingId) {
    const Writer *w = lib.capture.writer;
    return w && recordingId != 0 && w->recordingGivenUp == recordingId;
}

}  // namespace gfx
