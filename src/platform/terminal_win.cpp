#include "platform/terminal.hpp"

#include "platform/win.hpp"

namespace ostrelin::platform {

bool terminal(Stream stream) {
    HANDLE handle = GetStdHandle(stream == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    // Only a console answers GetConsoleMode; a pipe or a file does not.
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetConsoleMode(handle, &mode) != 0;
}

} // namespace ostrelin::platform
