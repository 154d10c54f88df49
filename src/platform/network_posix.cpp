#include "platform/network.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace ostrelin::platform {

namespace {

struct EasyDelete {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// libcurl's default CA bundle, when it has one.
std::string default_bundle() {
    std::unique_ptr<CURL, EasyDelete> curl(curl_easy_init());
    char* path = nullptr;
    if (curl) curl_easy_getinfo(curl.get(), CURLINFO_CAINFO, &path);
    return path ? path : "";
}

// The system's roots and what SSL_CERT_FILE and SSL_CERT_DIR name, set up once
// per process rather than for every connection. The system's hashed folder of
// roots is looked up as a chain needs it; only without one is the bundle that
// libcurl would read taken in whole.
X509_STORE* system_roots() {
    static X509_STORE* const store = []() -> X509_STORE* {
        X509_STORE* roots = X509_STORE_new();
        if (!roots) return nullptr;
        bool usable = true;
        if (const char* file = std::getenv(X509_get_default_cert_file_env()))
            usable = X509_STORE_load_file(roots, file) == 1;
        const char* folder = std::getenv(X509_get_default_cert_dir_env());
        if (folder) usable = usable && X509_STORE_load_path(roots, folder) == 1;
        std::error_code error;
        if (std::filesystem::is_directory(X509_get_default_cert_dir(), error)) {
            usable = usable && X509_STORE_load_path(roots, X509_get_default_cert_dir()) == 1;
        } else if (const std::string bundle = default_bundle(); !bundle.empty()) {
            usable = usable && X509_STORE_load_file(roots, bundle.c_str()) == 1;
        }
        ERR_clear_error();
        if (!usable) {
            X509_STORE_free(roots);
            return nullptr;
        }
        return roots;
    }();
    return store;
}

} // namespace

// libcurl reads the proxy variables itself; there is no other system setting.
std::optional<Proxy> system_proxy() {
    return std::nullopt;
}

// The roots read once take the place of libcurl's bundle, which it would
// otherwise read for every connection.
int trust_transfer(void* curl) {
    CURLcode code = curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    return code;
}

bool trust_context(ssl_ctx_st* context) {
    X509_STORE* roots = system_roots();
    if (!roots) return false;
    SSL_CTX_set1_cert_store(context, roots);
    return true;
}

} // namespace ostrelin::platform
