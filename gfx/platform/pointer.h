/*
 * pointer.h - mouse buttons and motion in the order they happened, handed to
 * the frames so that every press is drawn where it was made, however far the
 * frames fell behind.
 *
 * The window's input callbacks put each button event, with the pointer
 * position of its own moment, and each motion into a PointerQueue
 * (queueButton, queueMotion). Once a frame's poll is done, takeFrameInput
 * moves what that frame is to see into its PointerView:
 *   - events in order, up to and including the first press; after a press
 *     only releases go on (so a quick click still reads as down for its
 *     frame), and the frame reads that press's position;
 *   - so presses that arrived together are drawn one a frame, in order, and
 *     once the queue is empty the frame reads the latest pointer position.
 * A program that keeps up sees at most one press a poll, and reads what it
 * always did.
 *
 * The queue is bounded: at most pointerQueueCapacity button events wait.
 * Past that, a press is dropped together with its release (so no button
 * stays down), and queueButton answers false; the caller says so. Nothing
 * allocates. This file knows nothing of GLFW or X: plain data in, plain data
 * out.
 */
#ifndef PIXMARL_GFX_POINTER_H
#define PIXMARL_GFX_POINTER_H

#include <cstdint>

namespace gfx {

constexpr int mouseButtonCount = 8;  // as GLFW counts them
// Button events waiting at most: 32 clicks, half a second of frames to draw them.
constexpr int pointerQueueCapacity = 64;

// What one frame reads.
struct PointerView {
    double x = 0, y = 0;
    bool down[mouseButtonCount] = {};     // as the last event the frame took left it
    bool pressed[mouseButtonCount] = {};  // pressed in what the frame took
};

enum class PointerEventKind : std::uint8_t { Motion, Press, Release };

struct PointerEvent {
    PointerEventKind kind = PointerEventKind::Motion;
    std::int8_t button = 0;
    double x = 0, y = 0;
};

struct PointerQueue {
    // Motions in a row merge into one, so each button event has at most one
    // motion before it, and one may follow the last.
    static constexpr int slots = 2 * pointerQueueCapacity + 1;
    PointerEvent events[slots];
    int head = 0, count = 0;
    int buttonEvents = 0;                       // of count
    bool downAtTail[mouseButtonCount] = {};     // each button once every queued event is taken
    bool dropping[mouseButtonCount] = {};       // its press was dropped: so is its release
    long droppedPresses = 0;                    // in all
};

// Answers false when the event was dropped because the queue is full (a
// release whose press was dropped goes with it, silently). Buttons outside
// 0..mouseButtonCount-1 are ignored.
bool queueButton(PointerQueue &queue, int button, bool down, double x, double y);
void queueMotion(PointerQueue &queue, double x, double y);
// What the next frame reads, taken from the queue into `view`.
void takeFrameInput(PointerQueue &queue, PointerView &view);
// Whether button events still wait for frames of their own.
bool buttonEventsQueued(const PointerQueue &queue);

}  // namespace gfx

#endif
