/*
 * Finds raised rights by comparing effective with real ids; with no shell to lower them,
 * shell_unelevated() is false and start_as refuses an elevated start.
 */
#include "platform/elevation.hpp"

#include <system_error>
#include <unistd.h>

namespace ostrelin::platform {

bool elevated() {
    return geteuid() != getuid() || getegid() != getgid();
}

bool shell_unelevated() {
    return false;
}

void start_through_shell(const std::filesystem::path&) {
    throw std::system_error(std::make_error_code(std::errc::operation_not_supported),
                            "no shell starts programs with lower rights here");
}

void restart_through_shell() {
    start_through_shell({});
}

} // namespace ostrelin::platform
