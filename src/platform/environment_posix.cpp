/*
 * Sets a variable with setenv, replacing any earlier value, and throws with the errno of a failed
 * call.
 */
#include "platform/environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace ostrelin::platform {

void set_variable(const char* name, const std::string& value) {
    if (::setenv(name, value.c_str(), 1) != 0)
        throw std::system_error(errno, std::generic_category(), std::string("cannot set ") + name);
}

} // namespace ostrelin::platform
