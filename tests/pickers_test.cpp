// The colour pickers, with the calendar second under the test's control.
#include "program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <set>

namespace {
time_t fakeSecond = -1;  // -1: the real clock
}

// Replaces the C library's clock for this test program, so that the pickers'
// reseeding can be steered without sleeping.
extern "C" time_t time(time_t *out) noexcept {
    time_t now = fakeSecond;
    if (now < 0) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out) *out = now;
    return now;
}

namespace {

struct Entry {
    const char *name;
    Color value;
};

const Entry palette[9] = {
    {"BLUE", {0, 121, 241, 255}},   {"GOLD", {255, 203, 0, 255}},   {"RED", {230, 41, 55, 255}},
    {"ORANGE", {255, 161, 0, 255}}, {"YELLOW", {253, 249, 0, 255}}, {"GREEN", {0, 228, 48, 255}},
    {"PINK", {255, 109, 194, 255}}, {"PURPLE", {200, 122, 255, 255}}, {"BLACK", {0, 0, 0, 255}},
};

bool same(Color a, Color b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

class Pickers : public ::testing::Test {
  protected:
    void TearDown() override { fakeSecond = -1; }

    // The first second from 1e9 on whose draw is the given index.
    time_t secondDrawing(int index) {
        for (time_t s = 1000000000; s < 1000000000 + 10000; ++s) {
            fakeSecond = s;
            randomiser2();
            if (randomNumber == index) return s;
        }
        ADD_FAILURE() << "no second draws index " << index;
        return 0;
    }
};

TEST_F(Pickers, NameAndValueAgreeWithTheIndexForEveryColour) {
    std::set<int> seen;
    for (time_t s = 1700000000; s < 1700000000 + 500 && seen.size() < 9; ++s) {
        fakeSecond = s;
        randomiser();
        const int named = randomNumber;
        randomiser2();
        ASSERT_EQ(randomNumber, named) << "second " << s;
        ASSERT_GE(named, 0);
        ASSERT_LT(named, 9);
        EXPECT_STREQ(colorContainer, palette[named].name) << "second " << s;
        EXPECT_TRUE(same(color, palette[named].value)) << palette[named].name;
        seen.insert(named);
    }
    EXPECT_EQ(seen.size(), 9u) << "every index 0..8 can be drawn";
}

TEST_F(Pickers, CallsWithinOneSecondDrawTheSameIndex) {
    fakeSecond = 1765000000;
    randomiser();
    const int first = randomNumber;
    char name[10];
    std::memcpy(name, colorContainer, sizeof name);
    rand();  // someone else drawing in between changes nothing: each call reseeds
    randomiser();
    EXPECT_EQ(randomNumber, first);
    EXPECT_STREQ(colorContainer, name);
}

// What the C library's generator gives when seeded with a few fixed seconds:
// the index each picker draws, and the value the next rand() anywhere in the
// process then answers, since every call reseeds the shared generator.
struct KnownDraw {
    time_t second;
    int index;
    int nextRand;
};
const KnownDraw kKnownDraws[] = {
    {1000000000, 2, 1559023623},
    {1700000000, 3, 626398474},
    {1765000123, 4, 111815383},
    {2000000000, 5, 1007624497},
};

TEST_F(Pickers, DrawTheKnownIndexForASecondAndRestartTheSharedGenerator) {
    for (const KnownDraw &d : kKnownDraws) {
        fakeSecond = d.second;
        rand(), rand();  // whatever another user of the generator did before
        randomiser();
        EXPECT_EQ(randomNumber, d.index) << d.second;
        EXPECT_STREQ(colorContainer, palette[d.index].name) << d.second;
        EXPECT_EQ(rand(), d.nextRand) << d.second;
        randomiser2();
        EXPECT_EQ(randomNumber, d.index) << d.second;
        EXPECT_TRUE(same(color, palette[d.index].value)) << d.second;
    }
}

TEST_F(Pickers, AShorterNameAfterALongerOneReadsAsTheShorterString) {
    fakeSecond = secondDrawing(3);
    randomiser();
    ASSERT_STREQ(colorContainer, "ORANGE");
    fakeSecond = secondDrawing(2);
    randomiser();
    EXPECT_STREQ(colorContainer, "RED");
    EXPECT_EQ(std::memcmp(colorContainer, "RED\0GE", 7), 0) << "the tail of the earlier name stays behind";
}

TEST_F(Pickers, BlackIsTheLastEntry) {
    fakeSecond = secondDrawing(8);
    randomiser();
    randomiser2();
    EXPECT_STREQ(colorContainer, "BLACK");
    EXPECT_TRUE(same(color, Color{0, 0, 0, 255}));
}

}  // namespace
