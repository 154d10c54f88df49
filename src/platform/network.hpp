#pragma once
// What the operating system says about reaching the network: its proxy
// settings and its certificate store.

#include <optional>
#include <string>
#include <string_view>

struct ssl_ctx_st; // OpenSSL's SSL_CTX

namespace ostrelin::platform {

// A proxy for libcurl: server as CURLOPT_PROXY takes it ("host:port"), and the
// hosts reached without it as CURLOPT_NOPROXY takes them (comma-separated).
struct Proxy {
    std::string server;
    std::string bypass;
};

// The fixed proxy of the user's system settings (on Windows the WinHTTP/IE
// settings of the current user); none when the system names none, and then the
// standard proxy variables apply. Never throws.
std::optional<Proxy> system_proxy();

// Turns Windows' proxy text ("host:port" or "http=host:port;https=host:port")
// and bypass list ("*.example.org;10.*;<local>") into libcurl's forms; none
// when the text names no proxy for HTTPS or HTTP.
std::optional<Proxy> proxy_from_windows(std::string_view proxy, std::string_view bypass);

// Certificate trust for HTTPS through libcurl over OpenSSL: the roots that
// the system keeps, with the files that SSL_CERT_FILE and SSL_CERT_DIR name.
// Set up in two steps:
// - for each transfer, on its libcurl handle (a CURL*) before it is performed:
//   where the roots of its connections come from. Returns libcurl's CURLcode
//   (CURLE_OK, 0, when all is set);
// - for each TLS context that libcurl then makes (CURLOPT_SSL_CTX_FUNCTION):
//   the roots that the server's certificate is checked against. False when
//   they cannot be read.
// On Windows the system's store comes with the roots built into the program
// (a build setting, OSTRELIN_CA_BUNDLE): Windows fetches most roots only when
// its own TLS needs them, so on a fresh machine its store may lack the root of
// the download service.
int trust_transfer(void* curl);
bool trust_context(ssl_ctx_st* context);

} // namespace ostrelin::platform
