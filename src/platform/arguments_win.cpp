// A file of its own: only the programs that read their arguments import
// shell32, which the bootstrap, taking none, never loads.

#include "platform/process.hpp"
#include "platform/win.hpp"

#include <shellapi.h>

namespace ostrelin::platform {

std::vector<std::string> arguments(int, char**) {
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words) win::fail("cannot read the command line");
    struct Free {
        LPWSTR* words;
        ~Free() { LocalFree(words); }
    } free{words};
    std::vector<std::string> out;
    for (int i = 1; i < count; ++i)
        out.push_back(win::narrow(words[i]));
    return out;
}

} // namespace ostrelin::platform
