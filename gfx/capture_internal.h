// What the capture files share: the frame side (capture.cpp), the writer
// thread (writer.cpp), the two file formats (png.cpp, gif.cpp) and the files
// themselves (files.cpp). Not for the rest of the library.
#ifndef PIXMARL_GFX_CAPTURE_INTERNAL_H
#define PIXMARL_GFX_CAPTURE_INTERNAL_H

#include "internal.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gfx {

// The two kinds of file a capture makes.
enum class FileKind { Screenshot, Recording };
const char *fileKindPattern(FileKind kind);  // "screenshot%03i.png", "screenrec%03i.gif"
const char *fileKindWhat(FileKind kind);     // "screenshot", "animated GIF recording"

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

// ---- writer.cpp: the thread, its queue and its one lock ----------------------
// Canvas copies that may wait to be written at once: about 70 copies of a
// 1280 x 720 canvas of up to 256 colours, or 17 of one with more.
constexpr std::size_t maxWaitingBytes = 64u << 20;
bool startWriter(int dir, const std::string &dirPath);  // its first job looks for unfinished files
bool writerRunning();
// Never waits. Answers false when a screenshot or a recording start is refused
// because the copies waiting to be written would pass maxWaitingBytes.
bool handToWriter(Job job);
// A recording frame over `changed`; merges into the recording's frame still waiting, if any.
void handRecordingFrame(unsigned recordingId, const Rect &changed, long long centiseconds);
void stopWriter();                          // does what is queued, then joins
int writerJobsLeft();                       // jobs waiting or being done
bool writerGaveUpRecording(unsigned recordingId);  // it stopped this recording on its own (a write failed)
struct WriterNote {
    bool warning;
    std::string text;
};
void tellUser(bool warning, std::string text);   // from the writer thread: a note for the window
std::vector<WriterNote> takeWriterNotes(Font *&font);  // and the font, once the writer has found it

// ---- files.cpp: the folder, temporary names, publishing ----------------------

// The folder captures go to and who writes into it; the writer thread's alone.
struct OutputFolder {
    int dir = -1;              // opened at InitWindow
    std::string path;          // for messages
    std::string machine, boot; // who writes: part of every temporary name
    std::string legacyMachine; // how earlier releases named this machine
    unsigned serial = 0;       // of the next temporary name
};
void identifyWriter(OutputFolder &folder);  // reads this machine's and boot's ids
// Creates a new, empty, hidden file next to where the final one will go.
int createTemporaryFile(OutputFolder &folder, FileKind kind, std::string &tempName);
// Gives a complete temporary file the first free numbered name, never
// replacing a file. Answers 0 or an errno value; on failure the temporary file
// is still there (unless its folder went away).
int publishUnderFreeNumber(const OutputFolder &folder, const std::string &tempName, FileKind kind,
                           std::string &finalName);
std::string whereFileIsKept(const OutputFolder &folder, const std::string &tempName);  // for a WARNING
std::string whereFileIsKeptShort(const OutputFolder &folder, const std::string &tempName);  // for the window
// Takes the lock that says "being written" on a file; answers 0 or an errno value.
int lockAsBeingWritten(int fd);
// A temporary name of ours whose writer, the name says, is gone. Only its lock can confirm it.
bool nameSaysAbandoned(const OutputFolder &folder, const std::string &name, FileKind kind);
void removeTemporaryFile(const OutputFolder &folder, const std::string &tempName);
bool writeAllAt(int fd, const void *data, std::size_t size, off_t at, int &err);

// ---- recovery.cpp -------------------------------------------------------------
void recoverUnfinishedFiles(OutputFolder &folder);

// ---- png.cpp ----------------------------------------------------------------
void saveScreenshot(OutputFolder &folder, const Snapshot &image);

// ---- gif.cpp ----------------------------------------------------------------
struct GifRecording;  // the recording being written; the writer thread's
GifRecording *newGifRecording();
void deleteGifRecording(GifRecording *gif);
unsigned gifRecordingId(const GifRecording &gif);  // 0: none is being written
// Each answers false when the recording ended on its own (a write failed; what
// was complete is kept and a WARNING said so).
bool startGif(OutputFolder &folder, GifRecording &gif, unsigned recordingId, const Snapshot &firstFrame);
bool addGifFrame(OutputFolder &folder, GifRecording &gif, const Snapshot &changed, long long centiseconds);
void finishGif(OutputFolder &folder, GifRecording &gif, const Snapshot &changed, long long centiseconds);
constexpr int finalFrameDelay = 2;  // centiseconds; the shortest delay players honour
// Cuts the file back to `end`, where the last complete frame ends, and closes
// it with the GIF trailer. Answers 0 or an errno value.
int closeGifAt(int fd, off_t end);

}  // namespace gfx

#endif
