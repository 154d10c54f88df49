#pragma once
// How the Microsoft C run-time splits a command line into arguments (after
// the program's name): blanks and tabs separate arguments outside quotes; 2n
// backslashes before a quote give n and the quote opens or closes quoting,
// 2n + 1 give n and a literal quote; "" inside quotes is a literal quote;
// backslashes elsewhere are literal.

#include <string>
#include <vector>

namespace ostrelin::test {

inline std::vector<std::string> split_command_line(const std::string& line) {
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

} // namespace ostrelin::test
