#include "platform/environment.hpp"

#include "platform/win.hpp"

#include <cstdlib>
#include <system_error>

namespace ostrelin::platform {

void set_variable(const char* name, const std::string& value) {
    // The C run-time's copy as well, which OpenSSL's getenv reads.
    if (const errno_t failed = _wputenv_s(win::wide(name).c_str(), win::wide(value).c_str()))
        throw std::system_error(failed, std::generic_category(), std::string("cannot set ") + name);
}

} // namespace ostrelin::platform
