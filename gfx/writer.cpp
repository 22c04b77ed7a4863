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
 * Who owns what
 *   `mutex` guards `jobs` and nothing else. The frame side pushes to the back
 *   and waits on `jobDone` while maxWaitingJobs are queued; the writer waits on
 *   `jobArrived`, does the front job, and only then pops it, so an empty queue
 *   means everything asked for is written. `recordingGivenUp` is written by the
 *   writer alone (the recording it ended on its own after a write failed) and
 *   read by the frame side without the lock. `folder` and `gif` are the writer
 *   thread's alone.
 *
 * What it guarantees
 *   No job is dropped: a frame that would queue more than maxWaitingJobs waits
 *   for the writer instead, which also bounds memory (a job holds at most one
 *   copy of the canvas). stopWriter() does everything queued before it joins.
 *
 * What it does not do
 *   Decide what to capture (capture.cpp), or take signals: they are the main
 *   thread's, so that an idle wait there wakes on them.
 */
#include "capture_internal.h"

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

constexpr std::size_t maxWaitingJobs = 8;
constexpr int writerNiceness = 10;  // encoding yields to the frame loop and the renderer on a busy machine

}  // namespace

struct Writer {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable jobArrived;  // the writer waits on it
    std::condition_variable jobDone;     // the frame side waits on it for room in the queue
    std::deque<Job> jobs;                // the front one is being done
    std::atomic<unsigned> recordingGivenUp{0};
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
    // Signals are the main thread's to take: an idle wait there must wake on them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), writerNiceness);
    identifyWriter(w->folder);
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(w->mutex);
            w->jobArrived.wait(lock, [w] { return !w->jobs.empty(); });
            job = std::move(w->jobs.front());
        }
        if (!doJob(*w, job)) w->recordingGivenUp = job.recordingId;
        bool allDone;
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            w->jobs.pop_front();
            allDone = w->jobs.empty();
        }
        w->jobDone.notify_one();
        if (allDone) wakeFrameLoop();  // it may sleep now that nothing is left to write
        if (job.kind == Job::Kind::Quit) return;
    }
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

void handToWriter(Job job) {
    Writer &w = *lib.capture.writer;
    {
        std::unique_lock<std::mutex> lock(w.mutex);
        w.jobDone.wait(lock, [&w] { return w.jobs.size() < maxWaitingJobs; });
        w.jobs.push_back(std::move(job));
    }
    w.jobArrived.notify_one();
}

void stopWriter() {
    Writer *w = lib.capture.writer;
    if (!w) return;
    handToWriter(Job::quit());
    w->thread.join();
    deleteGifRecording(w->gif);
    delete w;
    lib.capture.writer = nullptr;
}

bool writerHasWork() {
    Writer *w = lib.capture.writer;
    if (!w) return false;
    std::lock_guard<std::mutex> lock(w->mutex);
    return !w->jobs.empty();
}

bool writerGaveUpRecording(unsigned recordingId) {
    const Writer *w = lib.capture.writer;
    return w && recordingId != 0 && w->recordingGivenUp == recordingId;
}

}  // namespace gfx
