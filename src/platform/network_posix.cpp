#include "platform/network.hpp"

namespace ostrelin::platform {

// libcurl reads the proxy variables itself; there is no other system setting.
std::optional<Proxy> system_proxy() {
    return std::nullopt;
}

bool native_certificates() {
    return false;
}

} // namespace ostrelin::platform
