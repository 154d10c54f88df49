/*
 * Asks isatty about standard output or standard error, as the stream selects.
 */
#include "platform/terminal.hpp"

#include <unistd.h>

namespace ostrelin::platform {

bool terminal(Stream stream) {
    return ::isatty(stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

} // namespace ostrelin::platform
