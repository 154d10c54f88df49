/*
 * Checks how arguments are quoted for a command line, both against the expected text and by
 * splitting the result back with the support splitter. Quotes go around an argument that is empty
 * or holds a blank or a tab. Backslashes are doubled only where a double quote follows them, the
 * closing one included.
 */
#include "platform/process.hpp"
#include "support/arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ostrelin::platform::command_line;
using ostrelin::platform::quote;

std::vector<std::string> split(const std::string& line) {
    return ostrelin::test::split_command_line(line);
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
        // The empty argument must come back as one empty string, not as no argument.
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
