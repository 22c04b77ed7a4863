/*
 * outcome.cpp - what became of a capture, told once.
 *
 * What it does
 *   report() turns an Outcome (saved, refused, failed, kept under its
 *   temporary name, stopped early, recovered, ...) into a log line and a
 *   message for the window, both from the one wording below: a warning says
 *   in the window what its log line says, with the folder's path left out
 *   (wherever it is named, the cause's words included).
 *   Files that have their name keep the log lines scripts know ("[NAME]
 *   Screenshot taken successfully", "Finish animated GIF recording: NAME")
 *   and a short note in the window ("Saved NAME"). Called from the writer and
 *   from the frame thread; the message reaches the window through the
 *   hand-over (writer.cpp), which wakes the frame loop.
 *
 * What it does not do
 *   Decide anything: the encoders and the frame side say what happened.
 */
#include "pipeline.h"

#include <cstdio>

namespace gfx {

namespace {

struct Wording {
    bool warning = false;
    std::string log;     // after "SYSTEM: "
    std::string window;  // "" when the window has nothing to show
};

std::string format(const char *fmt, double value) {
    char text[160];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

// Where a file left under its temporary name is: with the folder's path in the log.
std::string whereKept(const Outcome &o, bool withPath) {
    if (o.keptAs.empty()) return "it is lost with its directory";
    return "it is kept as " + (withPath ? o.folderPath + "/" : std::string()) + o.keptAs;
}

// `text` without the folder's path: "its folder /x/y is gone" reads "its folder is gone".
std::string withoutPath(std::string text, const std::string &path) {
    if (path.empty()) return text;
    for (std::size_t at; (at = text.find(" " + path)) != std::string::npos;) text.erase(at, path.size() + 1);
    return text;
}

// A warning: the same words in both places, the path in the log only.
Wording warning(const std::string &text, const Outcome &o, bool saysWhere) {
    Wording w;
    w.warning = true;
    w.log = text + (saysWhere ? "; " + whereKept(o, true) : "");
    w.window = withoutPath(text, o.folderPath) + (saysWhere ? "; " + whereKept(o, false) : "");
    return w;
}

Wording word(const Outcome &o) {
    using R = Outcome::Result;
    const bool shot = o.kind == FileKind::Screenshot;
    const std::string what = shot ? "Screenshot" : "Animated GIF recording";
    switch (o.result) {
    case R::Nothing:
    case R::Abandoned: break;
    case R::Saved:
        if (shot) return {false, "[" + o.name + "] Screenshot taken successfully", "Saved " + o.name};
        return {false, "Finish animated GIF recording: " + o.name, "Saved " + o.name + format(" (%.1f s)", o.seconds)};
    case R::Refused: {
        Wording w = warning(std::string(shot ? "Screenshot not saved" : "Recording not started") +
                                ": earlier captures are still being written",
                            o, false);
        w.log += format(" (they take %.0f MiB already: the storage is slow); try again once they are written",
                        static_cast<double>(maxWaitingBytes >> 20));
        return w;
    }
    case R::NotSaved:
        return warning(what + (shot ? " could not be saved: " : " failed and was not kept: ") + o.cause, o, false);
    case R::KeptUnnamed:
        if (!o.closeCause.empty())
            return warning(what + " stopped early: " + o.cause + "; it could not be closed: " + o.closeCause, o, true);
        return warning(what + " could not be given its name: " + o.cause, o, true);
    case R::StoppedEarly: {
        Wording w = warning(what + " stopped early: " + o.cause + "; the first " + format("%.2f s", o.seconds) + " (" +
                                std::to_string(o.frames) + " frames) were kept as " + o.name,
                            o, false);
        return w;
    }
    case R::MayBeIncomplete: {
        // Named, so never "Saved": what it is, then what was not flushed.
        std::string lead = what + " saved as " + o.name;
        if (o.recovered)
            lead = std::string("The ") + fileKindWhat(o.kind) + " an earlier run left unfinished was recovered as " + o.name;
        else if (!o.cause.empty())
            lead = what + " stopped early: " + o.cause + "; the first " + format("%.2f s", o.seconds) + " (" +
                   std::to_string(o.frames) + " frames) were kept as " + o.name;
        return warning(lead + ", but " + o.flushCause + "; it may be incomplete", o, false);
    }
    case R::Recovered:
        return {false, "[" + o.name + "] Recovered the " + fileKindWhat(o.kind) + " an earlier run left unfinished",
                "Recovered " + o.name + " from an earlier run"};
    case R::NotRecovered:
        return warning(std::string("An unfinished ") + fileKindWhat(o.kind) + " from an earlier run could not be recovered: " +
                           o.cause,
                       o, true);
    case R::NoFolder:
        return warning("Captures cannot be saved: " + (o.cause.empty() ? "the start-up directory is not usable" : o.cause),
                       o, false);
    }
    return {};
}

}  // namespace

void report(const Outcome &outcome) {
    const Wording w = word(outcome);
    if (w.log.empty()) return;
    logLine(w.warning ? LogLevel::Warning : LogLevel::Info, "SYSTEM: %s", w.log.c_str());
    if (!w.window.empty()) handNote({w.warning, w.window});
}

}  // namespace gfx
