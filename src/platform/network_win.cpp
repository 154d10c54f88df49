#include "platform/network.hpp"

#include "platform/win.hpp"

#include <winhttp.h>

// The root certificates built in (certificates_win.S): OSTRELIN_CA_BUNDLE.
extern "C" const char ostrelin_embedded_certificates[];
extern "C" const std::size_t ostrelin_embedded_certificates_size;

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

using ReadSettings = BOOL(WINAPI*)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG*);

// WinHTTP is not one of the system's known DLLs: imported, it would be looked
// for in the program's folder first. Loaded here from the system's folder
// alone, once; none when it cannot be.
ReadSettings read_settings() {
    static const ReadSettings function = []() -> ReadSettings {
        HMODULE module = LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module) return nullptr;
        FARPROC found = GetProcAddress(module, "WinHttpGetIEProxyConfigForCurrentUser");
        return reinterpret_cast<ReadSettings>(reinterpret_cast<void (*)()>(found));
    }();
    return function;
}

} // namespace

std::optional<Proxy> system_proxy() {
    ReadSettings read = read_settings();
    ProxySettings settings;
    if (!read || !read(&settings.value) || !settings.value.lpszProxy) return std::nullopt;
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

std::string_view embedded_certificates() {
    return {ostrelin_embedded_certificates, ostrelin_embedded_certificates_size};
}

} // namespace ostrelin::platform
