/*
 * pointer.cpp - the queue of button events and motion between the window's
 * input callbacks and the frames (see pointer.h for how it is read).
 *
 * How room is kept: every button down at the queue's tail will be released,
 * so a slot is kept free for each such release; a press is taken only when it
 * and its own release fit beside them. A full queue therefore drops whole
 * clicks, the newest first, and never a release that a queued press needs.
 */
#include "pointer.h"

namespace gfx {

namespace {

PointerEvent &at(PointerQueue &queue, int i) { return queue.events[(queue.head + i) % PointerQueue::slots]; }

void push(PointerQueue &queue, PointerEventKind kind, int button, double x, double y) {
    PointerEvent &e = at(queue, queue.count++);
    e.kind = kind;
    e.button = static_cast<std::int8_t>(button);
    e.x = x;
    e.y = y;
}

int buttonsDownAtTail(const PointerQueue &queue) {
    int n = 0;
    for (bool down : queue.downAtTail) n += down;
    return n;
}

}  // namespace

bool queueButton(PointerQueue &queue, int button, bool down, double x, double y) {
    if (button < 0 || button >= mouseButtonCount) return true;
    if (!down) {
        if (queue.dropping[button]) {
            queue.dropping[button] = false;
            return true;
        }
        if (!queue.downAtTail[button]) return true;  // nothing to undo
        queue.downAtTail[button] = false;
    } else {
        const int releasesOwed = buttonsDownAtTail(queue) + (queue.downAtTail[button] ? 0 : 1);
        if (queue.buttonEvents + 1 + releasesOwed > pointerQueueCapacity) {
            queue.dropping[button] = true;
            ++queue.droppedPresses;
            return false;
        }
        queue.downAtTail[button] = true;
    }
    ++queue.buttonEvents;
    push(queue, down ? PointerEventKind::Press : PointerEventKind::Release, button, x, y);
    return true;
}

void queueMotion(PointerQueue &queue, double x, double y) {
    if (queue.count > 0) {
        PointerEvent &last = at(queue, queue.count - 1);
        if (last.kind == PointerEventKind::Motion) {
            last.x = x;
            last.y = y;
            return;
        }
    }
    push(queue, PointerEventKind::Motion, 0, x, y);
}

void takeFrameInput(PointerQueue &queue, PointerView &view) {
    for (bool &pressed : view.pressed) pressed = false;
    bool pressTaken = false;
    while (queue.count > 0) {
        const PointerEvent e = at(queue, 0);
        // After a press only releases join its frame: it reads the press's place.
        if (pressTaken && e.kind != PointerEventKind::Release) break;
        queue.head = (queue.head + 1) % PointerQueue::slots;
        --queue.count;
        if (e.kind != PointerEventKind::Motion) --queue.buttonEvents;
        switch (e.kind) {
        case PointerEventKind::Motion:
            view.x = e.x;
            view.y = e.y;
            break;
        case PointerEventKind::Press:
            view.down[e.button] = view.pressed[e.button] = true;
            view.x = e.x;
            view.y = e.y;
            pressTaken = true;
            break;
        case PointerEventKind::Release:
            view.down[e.button] = false;
            if (!pressTaken) view.x = e.x, view.y = e.y;
            break;
        }
    }
}

bool buttonEventsQueued(const PointerQueue &queue) { return queue.buttonEvents > 0; }

}  // namespace gfx
