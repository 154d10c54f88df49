#include "platform/network.hpp"

#include "platform/win.hpp"

#include <winhttp.h>

namespace ostrelin::platform {

namespace {

// The strings WinHTTP allocates, freed by the destructor.
struct ProxySettings {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG value{};
    ~ProxySettings() {
        if (value.lpszAutoConfigUrl) GlobalFree(value.lpszAutoConfigUrl);
        if (value.lpszProxy) GlobalFree(value.lpszProxy);
        if (value.lpszProxyBypass) GlobalFree(value.lpszProxyBypass);
    }
};

} // namespace

std::optional<Proxy> system_proxy() {
    ProxySettings settings;
    if (!WinHttpGetIEProxyConfigForCurrentUser(&settings.value) || !settings.value.lpszProxy)
        return std::nullopt;
    try {
        std::string bypass =
            settings.value.lpszProxyBypass ? win::narrow(settings.value.lpszProxyBypass) : "";
        return proxy_from_windows(win::narrow(settings.value.lpszProxy), bypass);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool native_certificates() {
    return true;
}

} // namespace ostrelin::platform
