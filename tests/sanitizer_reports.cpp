// A sanitizer's report from the program under test fails the test that ran it,
// whether or not the test looks at how the run ended.
#include <gtest/gtest.h>

#include "xsession.h"

namespace {

const bool registered = [] {
    xtest::onSanitizerReport = [](const std::string &stderrText) {
        ADD_FAILURE() << "the program under test reported:\n" << stderrText;
    };
    return true;
}();

}  // namespace
