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
 *   written) is the writer thread's alone until it is joined, then the frame
 *   thread's; the thread object is the frame thread's. The writer reaches
 *   nothing else of the library's state, so it needs nothing published
 *   before it starts.
 *
 * Priority, and the end of the run
 *   While the window is open the writer runs at a lower priority than the
 *   frame loop and the renderer (5 nice steps below the program's own, at
 *   most 19, so nice 5 from the usual 0): they come first, yet on a machine
 *   whose cores are all busy the writer still gets its share, so files are
 *   written while the window is open. (SCHED_IDLE would give it nothing
 *   there.) An ordinary user's thread can never undo a raised nice value, so
 *   the writer is not raised when the window closes: handOffWriter() raises
 *   `handOff` as the window goes, the writer stops at its next chance
 *   (between jobs, or every few rows while it encodes a screenshot or a
 *   recording's first frame, which are then done again from the start), and
 *   stopWriter() starts a thread at the frame thread's priority, the
 *   program's own, to do what is left. The frame thread only waits for it,
 *   so that a second close signal reaches it however the storage holds the
 *   other.
 *
 * Copies without allocation
 *   Each job's canvas copy goes back to `spares` once it is written; the
 *   frame thread copies the next one into a spare buffer, which is already
 *   in memory. Every buffer holds a whole canvas, so any copy fits any
 *   buffer. The writer readies three at its start: the recording frame it
 *   writes, the one waiting behind it, and a screenshot or recording start.
 *   A recording frame never allocates: while one waits it is copied into
 *   that one's buffer, and with no spare at all the change waits on the
 *   canvas for a later GIF frame, which the writer wakes the frame loop for
 *   as soon as it hands a buffer back. Only a screenshot or recording start
 *   with every buffer taken gets a new one (they keep their own moment).
 *
 * What it does not do
 *   Decide what to capture (requests.cpp), time out, or take signals: they
 *   are the main thread's, so that its waits wake on them.
 *
 * What it tells
 *   Each job's outcome is reported (outcome.cpp): a log line, and a note for
 *   the window queued here under the same lock (handNote()), which wakes the
 *   frame loop; the frame thread takes the notes at its next frame.
 */
#include "pipeline.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <signal.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace gfx {

namespace {

constexpr int writerNiceness = 5;          // steps below the program's own: encoding yields, and still gets a share
constexpr std::size_t maxSpares = 4;       // buffers kept for the next copies
constexpr std::size_t readySpares = 3;     // of them readied at the start (see "Copies without allocation")
constexpr auto waitingFrameGrace = std::chrono::seconds(1);  // a GIF frame waits in memory no longer

HandOver handOver;         // crosses threads

// Who does the jobs: the writer thread while the window is open, then the frame thread.
struct Writer {
    OutputFolder folder;
    GifRecording *gif = nullptr;
};
Writer *writer = nullptr;  // made by startWriter; see "Who owns what"
std::thread writerThread;  // the frame thread's: started by startWriter, joined by stopWriter

// Answers what became of the job's file; Nothing while a recording goes on.
Outcome doJob(Writer &w, const Job &job, const std::atomic<bool> *handOff) {
    GifRecording &gif = *w.gif;
    switch (job.kind) {
    case Job::Kind::Recover:
        for (const Outcome &o : recoverUnfinishedFiles(w.folder)) report(o);
        break;
    case Job::Kind::Screenshot:
    case Job::Kind::StartRecording:
        switch (const FolderCheck check = lookAgainAtFolder(w.folder)) {
        case FolderCheck::Same: break;
        case FolderCheck::MadeAgain:
            logLine(LogLevel::Info, "SYSTEM: %s was removed and made again: captures go to the new folder",
                    w.folder.path.c_str());
            handNote({false, "Captures go to the folder made again"});
            break;
        case FolderCheck::Gone:
        case FolderCheck::Unfollowable: {
            Outcome o;
            o.result = Outcome::Result::NotSaved;
            o.kind = job.kind == Job::Kind::Screenshot ? FileKind::Screenshot : FileKind::Recording;
            o.cause = check == FolderCheck::Gone ? "its folder " + w.folder.path + " is gone"
                                                 : "its folder was removed, and its path could not be read at the "
                                                   "start: a folder made again there cannot be followed";
            o.folderPath = w.folder.path;  // the log's alone
            return o;
        }
        }
        if (job.kind == Job::Kind::Screenshot) return saveScreenshot(w.folder, job.image, handOff);
        return startGif(w.folder, gif, job.recordingId, job.image, handOff);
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

// A buffer that holds a copy of the whole canvas in slots, with room for every slot's colour.
void sizeForWholeCanvas(Snapshot &buffer, int canvasWidth, int canvasHeight) {
    buffer.slots.resize(static_cast<std::size_t>(canvasWidth) * canvasHeight);
    buffer.colors.reserve(256);
}

// Answers whether the frame loop waits for this buffer (it must be woken).
bool keepSpare(Snapshot &&copy) {  // holds the lock
    if (handOver.spares.size() < maxSpares && copy.capacity() > 0) handOver.spares.push_back(std::move(copy));
    return !handOver.spares.empty() && handOver.spareWanted.exchange(false);
}

// Does the jobs in turn until Quit. With `handOff`, stops instead once it is
// raised, leaving the job it was doing at the front, untouched.
void runJobs(Writer &w, const std::atomic<bool> *handOff) {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(handOver.mutex);
            const auto ready = [&] { return !handOver.jobs.empty() || (handOff && *handOff); };
            while (!ready()) {
                // A GIF frame waits in memory for its delay; not for ever.
                if (!gifFrameWaits(*w.gif)) {
                    handOver.jobArrived.wait(lock);
                } else if (!handOver.jobArrived.wait_for(lock, waitingFrameGrace, ready)) {
                    lock.unlock();
                    const unsigned recordingId = gifRecordingId(*w.gif);
                    const Outcome outcome = flushWaitingGifFrame(w.folder, *w.gif);
                    if (outcome.endsRecording()) handOver.recordingGivenUp = recordingId;
                    report(outcome);
                    lock.lock();
                }
            }
            if (handOff && *handOff) return;
            job = std::move(handOver.jobs.front());
        }
        const Outcome outcome = doJob(w, job, handOff);
        if (outcome.result == Outcome::Result::Abandoned) {
            std::lock_guard<std::mutex> lock(handOver.mutex);
            handOver.jobs.front() = std::move(job);  // for whoever takes over
            return;
        }
        const bool recordingGoesOn = job.kind == Job::Kind::StartRecording || job.kind == Job::Kind::RecordFrame;
        if (recordingGoesOn && outcome.endsRecording()) handOver.recordingGivenUp = job.recordingId;
        report(outcome);
        bool frameLoopWaits = false;
        {
            std::lock_guard<std::mutex> lock(handOver.mutex);
            handOver.waitingBytes -= job.image.capacity();
            frameLoopWaits = keepSpare(std::move(job.image));
            handOver.jobs.pop_front();
        }
        if (frameLoopWaits) wakeFrameLoop();  // a GIF frame waits for this buffer
        if (job.kind == Job::Kind::Quit) return;
    }
}

// Signals are the main thread's to take: its waits must wake on them.
void blockSignals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void runWriter(int canvasWidth, int canvasHeight) {
    blockSignals();
    // Encoding yields to the frame loop and the renderer on a busy machine.
    if (!lowerThreadPriority(writerNiceness))
        logLine(LogLevel::Info, "SYSTEM: The capture writer runs at the program's own priority: %s",
                std::strerror(errno));
    identifyWriter(writer->folder);
    // Buffers for the frame thread's next copies, in memory before it needs them.
    for (std::size_t i = 0; i < readySpares; ++i) {
        Snapshot spare;
        sizeForWholeCanvas(spare, canvasWidth, canvasHeight);
        bool frameLoopWaits = false;
        {
            std::lock_guard<std::mutex> lock(handOver.mutex);
            frameLoopWaits = keepSpare(std::move(spare));
        }
        if (frameLoopWaits) wakeFrameLoop();
    }
    runJobs(*writer, &handOver.handOff);
}

// Moves a spare buffer into `into`; answers false when there is none. The
// caller holds handOver.mutex.
bool takeSpare(Snapshot &into) {
    if (handOver.spares.empty()) return false;
    into = std::move(handOver.spares.back());
    handOver.spares.pop_back();
    return true;
}

// Copies `area` of the canvas into `copy`, outside the lock (the canvas is the
// frame thread's alone, and nobody else sees this buffer yet). With no spare
// to be had, `copy` is a new buffer for the whole canvas, so that it fits
// whatever it is recycled for.
void copyInto(const Rect &area, Snapshot &copy) {
    if (copy.capacity() == 0) sizeForWholeCanvas(copy, drawing.canvas.width, drawing.canvas.height);
    copyCanvas(area, copy);
}

// The last job, if the writer has not taken it yet and it is a frame of this recording.
Job *waitingFrameOf(unsigned recordingId) {
    if (handOver.jobs.size() < 2) return nullptr;  // the front job is the writer's
    Job &last = handOver.jobs.back();
    return last.kind == Job::Kind::RecordFrame && last.recordingId == recordingId ? &last : nullptr;
}

}  // namespace

void JobQueue::push_back(Job job) {
    if (count_ == slots_.size()) reserve(std::max<std::size_t>(16, slots_.size() * 2));
    slots_[(head_ + count_) % slots_.size()] = std::move(job);
    ++count_;
}

void JobQueue::pop_front() {
    slots_[head_] = Job{};
    head_ = (head_ + 1) % slots_.size();
    --count_;
}

void JobQueue::reserve(std::size_t jobs) {
    if (jobs <= slots_.size()) return;
    std::vector<Job> grown(jobs);
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(grown);
    head_ = 0;
}

void startWriter(int dir, const std::string &dirPath, int canvasWidth, int canvasHeight) {
    if (writer || dir < 0) return;
    writer = new Writer;
    writer->folder.dir = dir;
    writer->folder.path = dirPath;
    writer->gif = newGifRecording();
    handOver.recordingGivenUp = 0;
    handOver.handOff = false;
    handOver.spareWanted = false;
    {
        std::lock_guard<std::mutex> lock(handOver.mutex);
        handOver.jobs.reserve(128);
        handOver.jobs.push_back(Job::recover());
    }
    writerThread = std::thread(runWriter, canvasWidth, canvasHeight);
}

bool writerRunning() { return writer != nullptr; }

Snapshot copyForWriter(const Rect &area) {
    Snapshot copy;
    {
        std::lock_guard<std::mutex> lock(handOver.mutex);
        takeSpare(copy);
    }
    copyInto(area, copy);
    return copy;
}

bool handToWriter(Job job) {
    const bool mayRefuse = job.kind == Job::Kind::Screenshot || job.kind == Job::Kind::StartRecording;
    {
        std::lock_guard<std::mutex> lock(handOver.mutex);
        const std::size_t bytes = job.image.capacity();
        if (mayRefuse && handOver.waitingBytes + bytes > maxWaitingBytes) {
            keepSpare(std::move(job.image));
            return false;
        }
        handOver.waitingBytes += bytes;
        handOver.jobs.push_back(std::move(job));
    }
    handOver.jobArrived.notify_one();
    return true;
}

bool handRecordingFrame(unsigned recordingId, const Rect &changed, long long centiseconds, bool last) {
    Snapshot image;
    {
        std::lock_guard<std::mutex> lock(handOver.mutex);
        if (Job *waiting = waitingFrameOf(recordingId)) {
            // Still waiting: it becomes this frame, over both areas. Copied
            // under the lock, since the writer may take the job the moment the
            // lock goes; its buffer holds a whole canvas.
            const std::size_t before = waiting->image.capacity();
            copyCanvas(unite(changed, waiting->image.area), waiting->image);
            handOver.waitingBytes += waiting->image.capacity() - before;  // grown only for a canvas of many colours
            waiting->centiseconds = centiseconds;
            if (last) waiting->kind = Job::Kind::FinishRecording;
            return true;
        }
        if (!takeSpare(image) && !last) {
            handOver.spareWanted = true;  // the writer wakes the frame loop when it hands one back
            return false;
        }
    }
    copyInto(changed, image);
    {
        std::lock_guard<std::mutex> lock(handOver.mutex);
        handOver.waitingBytes += image.capacity();
        handOver.jobs.push_back(last ? Job::finishRecording(recordingId, std::move(image), centiseconds)
                                     : Job::recordFrame(recordingId, std::move(image), centiseconds));
    }
    handOver.jobArrived.notify_one();
    return true;
}

bool gifFrameWaitsForBuffer() { return handOver.spareWanted; }

void handOffWriter() {
    if (!writer || handOver.handOff) return;
    handOver.handOff = true;
    {
        std::lock_guard<std::mutex> lock(handOver.mutex);  // so that a writer about to wait sees it
    }
    handOver.jobArrived.notify_one();
}

void stopWriter() {
    if (!writer) return;
    handOffWriter();
    writerThread.join();
    // What is left, up to the last job, by a thread that takes this one's
    // priority, the program's own. This thread only waits for it, where a
    // second close signal still reaches it: storage that holds a thread in a
    // call no signal interrupts (a hard network mount whose server is gone)
    // holds only that one.
    handToWriter(Job::quit());
    // It starts with every signal blocked (it inherits this thread's mask), so none is ever its to take.
    sigset_t all, mine;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &mine);
    std::thread finisher;
    try {
        finisher = std::thread([] { runJobs(*writer, nullptr); });
    } catch (const std::system_error &) {  // no thread to be had (a process limit): this one does it
    }
    pthread_sigmask(SIG_SETMASK, &mine, nullptr);
    if (finisher.joinable())
        finisher.join();
    else
        runJobs(*writer, nullptr);
    deleteGifRecording(writer->gif);
    if (writer->folder.ownsDir) close(writer->folder.dir);
    delete writer;
    writer = nullptr;
    std::lock_guard<std::mutex> lock(handOver.mutex);
    handOver.notes.clear();
    handOver.spares.clear();
    handOver.waitingBytes = 0;
}

int writerJobsLeft() {
    if (!writer) return 0;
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

bool writerGaveUpRecording(unsigned recordingId) {
    return writer && recordingId != 0 && handOver.recordingGivenUp == recordingId;
}

}  // namespace gfx
