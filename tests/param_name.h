// One way to name parameterised tests: the parameter's own PrintTo text in
// camel case, so that "both, eraser last" names a test BothEraserLast and a
// failure message prints the same words.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

template <class Param>
std::string paramName(const ::testing::TestParamInfo<Param> &info) {
    const std::string text = ::testing::PrintToString(info.param);
    std::string name;
    bool wordStart = true;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c)) {
            wordStart = true;
            continue;
        }
        name += wordStart ? static_cast<char>(std::toupper(c)) : ch;
        wordStart = false;
    }
    return name;
}
