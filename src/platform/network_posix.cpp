#include "platform/network.hpp"

namespace ostrelin::platform {

// libcurl reads the proxy variables itself; there is no other system setting.
std::optional<Proxy> system_proxy() {
    return std::nullopt;
}

bool native_certificates() {
    return false;
}

// The system's store is OpenSSL's own.
std::string_view embedded_certificates() {
    return {};
}

} // namespace ostrelin::platform
