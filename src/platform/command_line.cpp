#include "platform/process.hpp"

namespace ostrelin::platform {

std::string quote(std::string_view argument) {
    bool quoted = argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
    std::string out;
    if (quoted) out += '"';
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only before a quote: double them there.
        if (c == '"') backslashes = backslashes * 2 + 1;
        out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // Before the closing quote the trailing backslashes would escape it.
    out.append(quoted ? backslashes * 2 : backslashes, '\\');
    if (quoted) out += '"';
    return out;
}

std::string command_line(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty()) line += ' ';
        line += quote(argument);
    }
    return line;
}

} // namespace ostrelin::platform
