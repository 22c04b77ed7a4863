// The queue between the mouse callbacks and the frames, in-process: what
// each frame reads for a given order of presses, releases and motion.
#include <gtest/gtest.h>

#include "param_name.h"
#include "platform/pointer.h"

#include <string>
#include <vector>

using namespace gfx;

namespace {

// Feeds scripted mouse events into a PointerQueue and checks what each later takeFrameInput() puts
// in the PointerView. Sequences of steps cover the order of events: a frame takes at most one
// press, at that press's own position, and the pointer's latest position is read once no press is
// waiting. The remaining tests fill the queue to its limit and check which clicks are dropped,
// that no button is left stuck down, and that motion uses none of the room. The view is kept from
// frame to frame within a test, since a held button must still read as down in later frames.
constexpr int L = 0, R = 1, Mid = 2;

// 'P' press, 'R' release, 'M' motion (button unused); 'F' a frame: it takes
// its input and reads position (x, y) with the buttons in `reads` down.
struct Step {
    char what;
    int button;
    double x, y;
    // Set only by frame steps; for the other kinds it stays empty and is not looked at.
    const char *reads = "";
};
Step press(int b, double x, double y) { return {'P', b, x, y}; }
Step release(int b, double x, double y) { return {'R', b, x, y}; }
Step motion(double x, double y) { return {'M', 0, x, y}; }
Step frame(double x, double y, const char *reads) { return {'F', 0, x, y, reads}; }

// Lists the buttons a frame would act on. Either flag counts, so a click whose release was already
// taken can still read as down in its own frame. Letters follow button number, not press order:
// right pressed before left would also give "LR".
std::string readsOf(const PointerView &view) {
    std::string s;
    // Indexed by button number, so the letters must stay in the order of L = 0, R = 1, Mid = 2.
    const char names[] = "LRM";
    for (int b = 0; b < 3; ++b)
        if (view.down[b] || view.pressed[b]) s += names[b];
    return s;
}

struct Sequence {
    const char *name;
    std::vector<Step> steps;
};
void PrintTo(const Sequence &s, std::ostream *os) { *os << s.name; }

class FramesRead : public ::testing::TestWithParam<Sequence> {};

TEST_P(FramesRead, EachPressAtItsOwnPlaceInOrder) {
    // Both live for the whole sequence; a fresh view for each frame would lose the buttons held
    // from the one before.
    PointerQueue queue;
    PointerView view;
    int frames = 0;
    for (const Step &s : GetParam().steps) {
        switch (s.what) {
        case 'P':
        // Presses and releases share this branch and differ only in the flag passed. Each must be
        // accepted, even the release of a button that was not down.
        case 'R': EXPECT_TRUE(queueButton(queue, s.button, s.what == 'P', s.x, s.y)); break;
        case 'M': queueMotion(queue, s.x, s.y); break;
        case 'F':
            takeFrameInput(queue, view);
            ++frames;
            EXPECT_EQ(view.x, s.x) << "frame " << frames;
            EXPECT_EQ(view.y, s.y) << "frame " << frames;
            EXPECT_EQ(readsOf(view), s.reads) << "frame " << frames;
            break;
        }
    }
    // A sequence therefore needs enough frame steps to use up its presses and releases, or it
    // fails here.
    EXPECT_FALSE(buttonEventsQueued(queue)) << "every button event was taken";
}

// Where several presses wait, each gets a frame. In the sequence with a press moved while held,
// the first frame reads (10, 10) with L; the second takes the release at (25, 25) and the right
// press together and reads (60, 60) with R, so the positions in between are never read. The third
// still reads R, as nothing released it.
INSTANTIATE_TEST_SUITE_P(
    Pointer, FramesRead,
    ::testing::Values(
        // What a program that keeps up meets: one press a poll.
        Sequence{"a press, held and dragged",
                 {motion(5, 5), press(L, 10, 10), frame(10, 10, "L"), motion(20, 10), motion(30, 10),
                  frame(30, 10, "L"), frame(30, 10, "L"), release(L, 30, 10), frame(30, 10, "")}},
        Sequence{"a motion and a press in one poll",
                 {motion(5, 5), press(L, 10, 10), frame(10, 10, "L"), release(L, 10, 10), frame(10, 10, "")}},
        Sequence{"a quick click reads down for one frame",
                 {press(L, 10, 10), release(L, 10, 10), frame(10, 10, "L"), frame(10, 10, "")}},
        Sequence{"a release ends the hold in the frame that takes it",
                 {press(R, 1, 1), frame(1, 1, "R"), motion(4, 4), release(R, 6, 6), frame(6, 6, "")}},
        Sequence{"both held, released together",
                 {press(L, 8, 8), frame(8, 8, "L"), press(R, 8, 8), frame(8, 8, "LR"), release(L, 8, 8),
                  release(R, 8, 8), frame(8, 8, "")}},
        Sequence{"a release of a button that was not down",
                 {motion(3, 3), release(L, 3, 3), frame(3, 3, "")}},
        // What a program that fell behind meets: several presses in one poll.
        Sequence{"clicks at three places, then the pointer rests elsewhere",
                 {press(L, 10, 10), release(L, 10, 10), motion(20, 20), press(L, 30, 30), release(L, 30, 30),
                  motion(40, 40), press(L, 50, 50), release(L, 50, 50), motion(99, 99), frame(10, 10, "L"),
                  frame(30, 30, "L"), frame(50, 50, "L"), frame(99, 99, "")}},
        Sequence{"left, then right at one place",
                 {press(L, 7, 7), release(L, 7, 7), press(R, 7, 7), release(R, 7, 7), frame(7, 7, "L"),
                  frame(7, 7, "R"), frame(7, 7, "")}},
        Sequence{"right, then left at one place",
                 {press(R, 7, 7), release(R, 7, 7), press(L, 7, 7), release(L, 7, 7), frame(7, 7, "R"),
                  frame(7, 7, "L"), frame(7, 7, "")}},
        Sequence{"a press, moved while held, released, each in the queue",
                 {press(L, 10, 10), motion(20, 20), motion(25, 25), release(L, 25, 25), press(R, 60, 60),
                  frame(10, 10, "L"), frame(60, 60, "R"), frame(60, 60, "R")}},
        Sequence{"a press while another button is held",
                 {press(L, 1, 1), frame(1, 1, "L"), motion(2, 2), press(Mid, 3, 3), motion(4, 4),
                  frame(3, 3, "LM"), frame(4, 4, "LM"), release(Mid, 4, 4), release(L, 4, 4), frame(4, 4, "")}},
        Sequence{"the top left corner", {motion(300, 300), press(L, 0, 0), release(L, 0, 0),
                                                  frame(0, 0, "L"), frame(0, 0, "")}}),
    paramName<Sequence>);

TEST(PointerQueue, IgnoresButtonsItDoesNotCount) {
    PointerQueue queue;
    // The values just below and just above the valid range. They are reported as accepted, yet
    // leave nothing for a frame to take.
    for (int b : {-1, mouseButtonCount}) {
        EXPECT_TRUE(queueButton(queue, b, true, 1, 1));
        EXPECT_TRUE(queueButton(queue, b, false, 1, 1));
    }
    EXPECT_FALSE(buttonEventsQueued(queue));
}

// Quick clicks at places of their own, each one 100 pixels along.
int queueClicks(PointerQueue &queue, int first, int count, int button = L) {
    int kept = 0;
    for (int i = first; i < first + count; ++i) {
        // Adds one for each press the queue accepted. The release is sent even after a refused
        // press, as a real mouse would do.
        kept += queueButton(queue, button, true, i * 100, 0);
        queueButton(queue, button, false, i * 100, 0);
        // Moves on after each click, so the final position differs from that of every click: the
        // click at 300 is followed by a rest at 350.
        queueMotion(queue, i * 100 + 50, 0);
    }
    return kept;
}

TEST(PointerQueue, WhenFullDropsTheNewestClicksWholeAndTakesMoreOnceDrawn) {
    // A quick click takes two entries, its press and its release, so half the capacity is the
    // number of whole clicks that fit.
    constexpr int room = pointerQueueCapacity / 2;  // clicks
    PointerQueue queue;
    PointerView view;
    EXPECT_EQ(queueClicks(queue, 0, room + 8), room);
    EXPECT_EQ(queue.droppedPresses, 8);
    for (int i = 0; i < room; ++i) {
        takeFrameInput(queue, view);
        // The clicks that were kept are the oldest, numbers 0 to room - 1, and come out in order,
        // one a frame.
        ASSERT_EQ(view.x, i * 100);
        ASSERT_EQ(readsOf(view), "L");
    }
    takeFrameInput(queue, view);
    EXPECT_EQ(readsOf(view), "") << "no button stays down";
    // The last click sent was number room + 7. It was dropped, but the motion after it still
    // counts.
    EXPECT_EQ(view.x, (room + 7) * 100 + 50) << "the pointer's latest place";
    EXPECT_FALSE(buttonEventsQueued(queue));

    EXPECT_EQ(queueClicks(queue, 0, 1), 1) << "room again";
    takeFrameInput(queue, view);
    EXPECT_EQ(readsOf(view), "L");
}

TEST(PointerQueue, WhenFullKeepsTheReleaseOfAButtonStillHeld) {
    PointerQueue queue;
    PointerView view;
    queueButton(queue, L, true, 5, 5);  // held through the storm
    const int kept = queueClicks(queue, 1, pointerQueueCapacity, R);
    // The left press already takes up room, so fewer right clicks fit than in an empty queue.
    EXPECT_LT(kept, pointerQueueCapacity / 2);
    EXPECT_TRUE(queueButton(queue, L, false, 5, 5)) << "room was kept for it";
    // One frame for the left press and one for each right click that was kept. Left is not
    // released until after the last of them, so that frame reads both buttons.
    for (int i = 0; i < kept + 1; ++i) takeFrameInput(queue, view);
    EXPECT_EQ(readsOf(view), "LR") << "the last right click's frame, the left one still held";
    takeFrameInput(queue, view);
    EXPECT_EQ(readsOf(view), "") << "both released";
    EXPECT_FALSE(buttonEventsQueued(queue));
}

TEST(PointerQueue, MotionTakesNoRoomFromClicks) {
    PointerQueue queue;
    for (int i = 0; i < pointerQueueCapacity / 2; ++i) {
        // A thousand motions before every click, while the clicks alone fill the queue exactly; if
        // motion used up entries, presses would soon be refused.
        for (int m = 0; m < 1000; ++m) queueMotion(queue, m, i);
        EXPECT_TRUE(queueButton(queue, L, true, 0, i));
        EXPECT_TRUE(queueButton(queue, L, false, 0, i));
    }
    EXPECT_EQ(queue.droppedPresses, 0);
}

}  // namespace
