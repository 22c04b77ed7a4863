// The tests' own X server: it ends with the test program, whatever the timing.
#include <gtest/gtest.h>

#include "xsession.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

using namespace xtest;

namespace {

// A stop request can land just before the server sleeps, where it goes
// unseen for up to ten minutes: the test program then hung at its end,
// after its test had passed. The preloaded library drops the first request.
TEST(TestServer, EndsThoughItMissedAStopRequest) {
    char pattern[] = "/tmp/pixmarl-stop-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string mark = std::string(pattern) + "/dropped";
    std::optional<std::string> inherited;
    if (const char *preload = std::getenv("LD_PRELOAD")) inherited = preload;
    setenv("LD_PRELOAD", (std::string(DROP_FIRST_TERM) + (inherited ? ":" + *inherited : "")).c_str(), 1);
    setenv("DROP_FIRST_TERM_MARK", mark.c_str(), 1);
    Server server;
    inherited ? setenv("LD_PRELOAD", inherited->c_str(), 1) : unsetenv("LD_PRELOAD");
    unsetenv("DROP_FIRST_TERM_MARK");
    const std::string listening = "/tmp/.X11-unix/X" + server.display().substr(1);
    ASSERT_TRUE(fileExists(listening));

    server.stop();
    EXPECT_TRUE(fileExists(mark)) << "no stop request was dropped: the test shows nothing";
    EXPECT_FALSE(fileExists(listening)) << "the server did not end by itself (killed, or still running)";
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
}

}  // namespace
