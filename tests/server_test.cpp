/*
 * server_test.cpp - the tests' own X server ends with the test program.
 *
 * An X server looks for a stop request just before it sleeps until its next
 * event or timer, up to ten minutes away; a SIGTERM that lands in between is
 * seen only then, and a test program that waited for its server would hang at
 * its end, its test passed. drop_first_term.c, preloaded into Xvfb, drops the
 * server's first SIGTERM, as such a request is lost; the server must still end
 * on request, not be killed: the test asks for the request to be repeated,
 * one way to meet the race. A test program that still hangs is ended by an
 * alarm, well before ctest's own limit. What it does not cover: the programs
 * the tests drive, which the tests end themselves, or kill.
 */
#include <gtest/gtest.h>

#include "xsession.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace xtest;

namespace {

TEST(TestServer, EndsOnRequestThoughItMissedTheFirst) {
    char pattern[] = "/tmp/pixmarl-stop-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string mark = std::string(pattern) + "/dropped";
    // Its default action ends the test program, should the start or the stop hang.
    signal(SIGALRM, SIG_DFL);
    alarm(3 * std::chrono::duration_cast<std::chrono::seconds>(kPatience).count());
    struct Disarm {
        ~Disarm() { alarm(0); }  // however the test ends, also by a failed start
    } disarm;
    Server server(Server::Kind::Xvfb, {std::string("LD_PRELOAD=") + DROP_FIRST_TERM, "DROP_FIRST_TERM_MARK=" + mark});

    EXPECT_TRUE(server.stop()) << "the server did not exit on request: killed";
    EXPECT_TRUE(fileExists(mark)) << "no request was dropped: the test shows nothing";
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
}

}  // namespace
