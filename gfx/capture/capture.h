/*
 * capture.h - what the frame side (library.cpp) may ask of the capture
 * pipeline: screenshots (F12) and animated GIF recordings (Control + F12),
 * written by a thread of their own. It builds on drawing/ and platform/.
 * Everything here is called from the frame thread; none of it waits for
 * storage but finishCaptures(), which runs once the window is gone.
 */
#ifndef PIXMARL_GFX_CAPTURE_H
#define PIXMARL_GFX_CAPTURE_H

#include "drawing/drawing.h"

namespace gfx {

// Opens the folder that is current now, where captures go.
void startCaptures();
// Acts on F12 and Control + F12 pressed since the last frame, takes GIF frames,
// and hands the window what the writer has to tell. The first call starts the
// writer thread, whose first job looks for files an earlier run left unfinished.
void captureEndOfFrame(const Rect &changed);
// Hands over what was asked for and ends a recording in progress; never waits.
void handOverLastCaptures();
// Then waits until every file is written. Needs no window or GL: safe after
// the X connection is lost.
void finishCaptures();
void takeCaptureMessages();     // what the writer reported, into the overlay
bool recording();               // a recording runs
bool gifFrameDue();             // the canvas changed since the last GIF frame: a frame must run
double nextSignChange();        // when the recording sign next changes (monotonic seconds); 0: none shown
RecordingSign recordingSign();  // what the overlay shows of the recording in progress

}  // namespace gfx

#endif
