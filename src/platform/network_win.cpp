#include "platform/network.hpp"

#include "platform/win.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <winhttp.h>

// The root certificates built in (certificates_win.cpp): OSTRELIN_CA_BUNDLE.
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

// OpenSSL does not know the system's store: libcurl loads it, and the roots
// built into the program beside it (libcurl copies the blob's description;
// the certificates stay where they are, for the process's life).
int trust_transfer(void* curl) {
    CURLcode code =
        curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    const std::string_view roots{ostrelin_embedded_certificates,
                                 ostrelin_embedded_certificates_size};
    if (code == CURLE_OK && !roots.empty()) {
        curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
        code = curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    return code;
}

// The files that SSL_CERT_FILE and SSL_CERT_DIR name, added to the store that
// libcurl fills.
bool trust_context(ssl_ctx_st* context) {
    if (SSL_CTX_set_default_verify_paths(context) == 1) return true;
    ERR_clear_error();
    return false;
}

} // namespace ostrelin::platform
