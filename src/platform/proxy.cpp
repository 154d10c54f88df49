// The translation of Windows' proxy settings, kept portable so that it is
// tested on every system.

#include "platform/network.hpp"

#include <vector>

namespace ostrelin::platform {

namespace {

std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of("; \t\r\n", at);
        if (end == std::string_view::npos) end = text.size();
        if (end > at) parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

bool lower_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// "10.*" or "192.168.*" as the network libcurl understands ("10.0.0.0/8").
std::optional<std::string> address_prefix(std::string_view entry) {
    if (!entry.ends_with(".*")) return std::nullopt;
    std::string_view head = entry.substr(0, entry.size() - 2);
    std::vector<std::string_view> octets;
    std::size_t at = 0;
    for (;;) {
        std::size_t dot = head.find('.', at);
        std::string_view octet =
            head.substr(at, dot == std::string_view::npos ? head.npos : dot - at);
        if (octet.empty() || octet.size() > 3 ||
            octet.find_first_not_of("0123456789") != octet.npos ||
            std::stoi(std::string(octet)) > 255)
            return std::nullopt;
        octets.push_back(octet);
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    if (octets.size() > 3) return std::nullopt;
    std::string network;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i) network += '.';
        network += i < octets.size() ? std::string(octets[i]) : "0";
    }
    return network + "/" + std::to_string(8 * octets.size());
}

} // namespace

std::optional<Proxy> proxy_from_windows(std::string_view proxy, std::string_view bypass) {
    // Either one server for every scheme, or "scheme=server" entries; HTTPS
    // requests use the "https" one, else the "http" one.
    std::string server;
    std::string http;
    for (std::string_view entry : split(proxy)) {
        std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (server.empty()) server = entry;
            continue;
        }
        std::string_view scheme = entry.substr(0, equals), value = entry.substr(equals + 1);
        if (lower_equal(scheme, "https") && !value.empty()) server = value;
        if (lower_equal(scheme, "http") && !value.empty()) http = value;
    }
    if (server.empty()) server = http;
    if (server.empty()) return std::nullopt;
    if (server.find("://") == std::string::npos) server = "http://" + server;

    // libcurl takes host names (matching their subdomains too) and networks.
    // "<local>" (any name without a dot) and patterns with inner wildcards have
    // no libcurl form and are left out.
    std::string hosts;
    for (std::string_view entry : split(bypass)) {
        std::string host;
        if (entry == "*")
            host = "*";
        else if (auto network = address_prefix(entry))
            host = *network;
        else if (entry.starts_with("*."))
            host = entry.substr(2);
        else
            host = entry;
        if (host.empty() || (host != "*" && host.find_first_of("*<>") != std::string::npos))
            continue;
        if (!hosts.empty()) hosts += ',';
        hosts += host;
    }
    return Proxy{server, hosts};
}

} // namespace ostrelin::platform
