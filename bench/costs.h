// The benchmark's measures of what captures cost the frame thread, of the
// writer after the window closes, of recording on slow storage, of ink in a
// continuous drag, and of start-up in stages against a floor program. Each
// starts the program given (Pixmarl, or an older build for the figure
// before a change) in the benchmark's X server.
#pragma once

#include "../tests/xsession.h"

#include <string>

namespace bench {

struct ThreadCost {
    double cpuMs = 0;
    double faults = 0;  // minor page faults
};
// Of the frame thread per F12, above a key that does nothing (F11); per GIF
// frame of a stamp while recording, above the same stamp while not. Without
// a font, so that no message is drawn: what the capture itself costs.
ThreadCost screenshotCost(xtest::Server &server, const std::string &exe);
ThreadCost gifFrameCost(xtest::Server &server, const std::string &exe);
// Wake-ups a second of the frame thread while a screenshot waits on storage that never answers.
double wakeupsWhileStuck(xtest::Server &server, const std::string &exe);
// Seconds from the window gone to the process gone, twelve screenshots asked
// for just before Escape, both cores kept busy by other processes; as an
// ordinary user when the benchmark runs as root.
double finishAfterClose(xtest::Server &server, const std::string &exe);
// GIF frames per recorded second, drawing all through, on storage taking 100 to 500 ms a call.
double gifFramesOnSlowStorage(xtest::Server &server, const std::string &exe);
// Seconds from Escape to the process gone (10 at most), a FIFO in the font folder.
double exitWithStuckFontFolder(xtest::Server &server, const std::string &exe);
// Press to ink in a continuous drag, a move each 1/60 s onto fresh canvas: p50 and max, ms.
void continuousDragLatency(xtest::Server &server, const std::string &exe, double &p50, double &max);
// From the exec to the window created, mapped, and first drawn (XDamage), ms.
struct Startup {
    double created = 0, mapped = 0, drawn = 0;
};
Startup startupStages(xtest::Server &server, const std::string &exe);

}  // namespace bench
