#pragma once
// What the operating system says about reaching the network: its proxy
// settings and its certificate store.

#include <optional>
#include <string>
#include <string_view>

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

// True where libcurl must be told to check certificates against the system's
// store itself (Windows, with OpenSSL); elsewhere the library's default store
// is the system's.
bool native_certificates();

// Root certificates (PEM) built into the program, trusted beside the system's
// store; empty where that store is complete. Windows fetches most roots only
// when its own TLS needs them, so on a fresh machine its store may lack the
// root of the download service, which this set (a build setting,
// OSTRELIN_CA_BUNDLE) holds.
std::string_view embedded_certificates();

} // namespace ostrelin::platform
