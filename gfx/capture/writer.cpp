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
 *   `handOver` (HandOver, pipeline.h) is all that crosses threads: the queue,
 *   its byte count and the notes for the window under one lock, held for the
 *   hand-over only, and two atomics. `Writer` (the folder and the GIF being
 *   written) lives on the writer thread's stack and is its alone; the thread
 *   object is the frame thread's. The writer reaches nothing else of the
 *   library's state, so it needs nothing published before it starts.
 *
 * What it does not do
 *   Decide what to capture (capture.cpp), time out, or take signals: they are
 *   the main thread's, so that its waits wake on them. It runs as SCHED_IDLE:
 *   it takes only CPU time that the frame loop and the renderer leave.
 *
 * What it tells
 *   Each job's outcome is reported (outcome.cpp): a log line, and a note for
 *   the window queued here under the same lock (handNote()), which wakes the
 *   frame loop; the frame thread takes the notes at its next frame.
 */
#include "pipeline.h"

#include <pthread.h>
#include <sched.h>

#include <signal.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace gfx {

namespace {

constexpr int writerNiceness = 10;  // encoding yields to the frame loop and the renderer on a busy machine

HandOver handOver;         // crosses threads
std::thread writerThread;  // the frame thread's: started by startWriter, joined by stopWriter

// The writer thread's alone.
struct Writer {
    OutputFolder folder;
    GifRecording *gif = nullptr;
};

// Answers what became of the job's file; Nothing while a recording goes on.
Outcome doJob(Writer &w, const Job &job) {
    GifRecording &gif = *w.gif;
    switch (job.kind) {
    case Job::Kind::Recover:
        for (const Outcome &o : recoverUnfinishedFiles(w.folder)) report(o);
        break;
    case Job::Kind::Screenshot: return saveScreenshot(w.folder, job.image);
    case Job::Kind::StartRecording: return startGif(w.folder, gif, job.recordingId, job.image);
    case Job::Kind::RecordFrame:
        if (gifRecordingId(gif) == job.recordingId) return addGifFrame(w.folder, gif, job.image, job.centiseconds);
        break;
    case Job::Kind::FinishRecording:
        if (gifRecordingId(gif) == job.recordingId) return finishGif(w.folder, gif, job.image, job.centiseconds);
        break;
    case Job::Kind::Quit: break;
    }
    return {};
}

void runWriter(int dir, std::string dirPath) {
    // Signals are the main thread's to take: its waits must wake on them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Encoding takes only CPU time nothing else wants: never the frame loop's
    // or the renderer's. Where SCHED_IDLE is refused, a lower priority.
    sched_param idle = {};
    if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle) != 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), writerNiceness);
    Writer w;
    w.folder.dir = dir;
    w.folder.path = std::move(dirPath);
    identifyWriter(w.folder);
    GifRecording *gif = newGifRecording();
    w.gif = gif;
    // Looking for the desktop's font can take a while: here, not in a frame.
    if (Font *font = openFont())
        handOver.font.store(font, std::memory_order_release);
    else
        logLine(LogLevel::Warning, "TEXT: No font found: what becomes of each capture is said in this log only");
    for (;;) {
        Job job;
        std::size_t bytes;
        {
            std::unique_lock<std::mutex> lock(handOver.mutex);
            handOver.jobArrived.wait(lock, [] { return !handOver.jobs.empty(); });
            job = std::move(handOver.jobs.front());
            bytes = job.image.bytes();
        }
        const Outcome outcome = doJob(w, job);
        const bool recordingGoesOn = job.kind == Job::Kind::StartRecording || job.kind == Job::Kind::RecordFrame;
        if (recordingGoesOn && outcome.endsRecording()) handOver.recordingGivenUp = job.recordingId;
        report(outcome);
        bool allDone;
        {
            std::lock_guard<std::mutex> lock(handOver.mutex);
            handOver.jobs.pop_front();
            handOver.waitingBytes -= bytes;
            allDone = handOver.jobs.empty();
        }
        if (allDone) wakeFrameLoop();  // it may sleep now that nothing is left to write
        if (job.kind == Job::Kind::Quit) break;
    }
    deleteGifRecording(gif);
}

// The last job, if the writer has not taken it yet and it is a frame of this recording.
Job *waitingFrameOf(unsigned recordingId) {
    if (handOver.jobs.size() < 2) return nullptr;  // the front job is the writer's
    Job &last = handOver.jobs.back();
    return last.kind == Job::Kind::RecordFrame && last.recordingId == recordingId ? &last : nullptr;
}

}  // namespace

void startWriter(int dir, const std::string &dirPath) {
    if (writerThread.joinable() || dir < 0) return;
    handOver.recordingGivenUp = 0;
    {
        std::lock_guard<std::mutex> lock(handOver.mutex);
        handOver.jobs.push_back(Job::recover());
    }
    writerThread = std::thread(runWriter, dir, dirPath);
}

bool writerRunning() { return writerThread.joinable(); }

bool handToWriter(Job job) {
    const bool mayRefuse = job.kind == Job::Kind::Screenshot || job.kind == Job::Kind::StartRecording;
    {
        std::lock_guard<std::mutex> lock(handOver.mutex);
        const std::size_t bytes = job.image.bytes();
        if (mayRefuse && handOver.waitingBytes + bytes > maxWaitingBytes) return false;
        handOver.waitingBytes += bytes;
        handOver.jobs.push_back(std::move(job));
    }
    handOver.jobArrived.notify_one();
    return true;
}

void handRecordingFrame(unsigned recordingId, const Rect &changed, long long centiseconds) {
    Rect area = changed;
    {
        std::lock_guard<std::mutex> lock(handOver.mutex);
        if (const Job *waiting = waitingFrameOf(recordingId)) area = unite(area, waiting->image.area);
    }
    // Copied outside the lock; the canvas is this thread's alone.
    Snapshot image = snapshotCanvas(area);
    {
        std::lock_guard<std::mutex> lock(handOver.mutex);
        handOver.waitingBytes += image.bytes();
        if (Job *waiting = waitingFrameOf(recordingId)) {
            // Still waiting: it becomes this frame, over both areas.
            handOver.waitingBytes -= waiting->image.bytes();
            waiting->image = std::move(image);
            waiting->centiseconds = centiseconds;
            return;
        }
        handOver.jobs.push_back(Job::recordFrame(recordingId, std::move(image), centiseconds));
    }
    handOver.jobArrived.notify_one();
}

void stopWriter() {
    if (!writerThread.joinable()) return;
    handToWriter(Job::quit());
    // No frame needs the CPU any more: what is left is written at full speed.
    sched_param normal = {};
    pthread_setschedparam(writerThread.native_handle(), SCHED_OTHER, &normal);
    writerThread.join();
    closeFont(handOver.font.exchange(nullptr));
    std::lock_guard<std::mutex> lock(handOver.mutex);
    handOver.notes.clear();
}

int writerJobsLeft() {
    if (!writerThread.joinable()) return 0;
    std::lock_guard<std::mutex> lock(handOver.mutex);
    return static_cast<int>(handOver.jobs.size());
}

void handNote(Note note) {
    {
        std::lock_guard<std::mutex> lock(handOver.mutex);
        handOver.notes.push_back(std::move(note));
    }
    wakeFrameLoop();  // so that an idle window shows it at once
}

std::vector<Note> takeNotes() {
    std::vector<Note> notes;
    std::lock_guard<std::mutex> lock(handOver.mutex);
    notes.swap(handOver.notes);
    return notes;
}

Font *writerFont() { return handOver.font.load(std::memory_order_acquire); }

bool writerGaveUpRecording(unsigned recordingId) {
    return writerThread.joinable() && recordingId != 0 && handOver.recordingGivenUp == recordingId;
}

}  // namespace gfx
