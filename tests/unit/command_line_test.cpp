#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ostrelin::platform::command_line;
using ostrelin::platform::quote;

// How the Microsoft C run-time splits a command line into arguments.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i == line.size()) return out;
        std::string argument;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\')
                ++backslashes, ++i;
            if (i < line.size() && line[i] == '"') {
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2) {
                    argument += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    argument += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                argument.append(backslashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')))
                    argument += line[i++];
            }
        }
        out.push_back(argument);
    }
}

struct Case {
    std::string argument;
    std::string quoted;
};

TEST(Quoting, FollowsTheRunTimeRule) {
    const Case cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"with blank", "\"with blank\""},
        {"with\ttab", "\"with\ttab\""},
        {R"(C:\Program Files\Ostrelin\OstrelinClient.exe)",
         R"("C:\Program Files\Ostrelin\OstrelinClient.exe")"},
        {R"(back\slash)", R"(back\slash)"},
        {R"(trailing\)", R"(trailing\)"},
        {R"(trailing blank\ )", R"("trailing blank\ ")"},
        {R"(folder with blank\)", R"("folder with blank\\")"},
        {R"(folder with blank\\)", R"("folder with blank\\\\")"},
        {R"(a"b)", R"(a\"b)"},
        {R"(a\"b)", R"(a\\\"b)"},
        {R"(a\\"b)", R"(a\\\\\"b)"},
        {R"(say "hi" now)", R"("say \"hi\" now")"},
        {R"(")", R"(\")"},
        {"--ready-file", "--ready-file"},
    };
    for (const auto& [argument, quoted] : cases) {
        EXPECT_EQ(quote(argument), quoted) << argument;
        EXPECT_EQ(split(quote(argument)), std::vector<std::string>{argument}) << argument;
    }
}

TEST(Quoting, CommandLineSplitsBackIntoTheArguments) {
    std::vector<std::string> arguments{
        R"(C:\Users\Zoé Martin\AppData\Local\OstrelinFRLauncher\versions\1.0 beta\OstrelinClient.exe)",
        "--ready-file",
        R"(C:\Users\Zoé Martin\AppData\Local\OstrelinFRLauncher\ready.txt)",
        "",
        "tab\there",
        R"(end\\)"};
    auto line = command_line(arguments);
    EXPECT_EQ(split(line), arguments);
    EXPECT_EQ(command_line({"a", "", "b c"}), R"(a "" "b c")");
}

} // namespace
