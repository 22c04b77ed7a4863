/*
 * font_search.cpp - finding the desktop's font on a thread of its own.
 *
 * What it does
 *   Asking fontconfig for the desktop's faces and trying them with FreeType
 *   (text.cpp) can take a while, and can even stop for good (a FIFO named
 *   like a font file in the user's font folder). It runs on a thread of its
 *   own at a low priority, started after the first frame, so that it holds
 *   up neither a frame nor a capture: what captures report before the font is there waits in
 *   the overlay and shows once it is (or goes, with a WARNING in the log,
 *   when there is none). takeFoundFont() hands the font to the overlay in a
 *   frame; stopFontSearch() joins the thread and closes the font.
 *
 * Who owns what
 *   The thread writes `found` and then `done`, both atomic, and wakes the
 *   frame loop; the frame thread reads them and owns the font from then on.
 *
 * What it does not do
 *   Take signals (they are the main thread's), or keep the exit from waiting
 *   for a search that never ends: CloseWindow joins it after every capture
 *   is written, so only the exit waits, never a file.
 */
#include "drawing.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace gfx {

namespace {

constexpr int searchNiceness = 10;  // only the messages wait for it

struct FontSearch {
    std::thread thread;                    // the frame thread's: started and joined by it
    std::atomic<Font *> found{nullptr};    // written by the search, then `done`
    std::atomic<bool> done{false};
    bool taken = false;                    // the frame thread's: the overlay has its answer
};
FontSearch search;

void runSearch() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Scanning and rendering take a while of CPU: never the frame loop's or the renderer's.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), searchNiceness);
    Font *font = openFont();
    if (!font) logLine(LogLevel::Warning, "TEXT: No font found: what becomes of each capture is said in this log only");
    search.found.store(font, std::memory_order_release);
    search.done.store(true, std::memory_order_release);
    wakeFrameLoop();  // messages may be waiting for it
}

}  // namespace

void startFontSearch() {
    if (search.thread.joinable() || search.taken) return;
    drawing.overlay.fontPending = true;
    search.thread = std::thread(runSearch);
}

void takeFoundFont() {
    if (search.taken || !search.done.load(std::memory_order_acquire)) return;
    search.taken = true;
    useFont(search.found.load(std::memory_order_acquire));
}

void stopFontSearch() {
    if (search.thread.joinable()) search.thread.join();
    useFont(nullptr);
    closeFont(search.found.exchange(nullptr));
    search.done = false;
    search.taken = false;
}

}  // namespace gfx
