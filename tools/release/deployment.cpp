/*
 * Judges deployment settings from their text alone. base_problem narrows the URL from scheme to
 * authority to host and returns the first problem it meets as a finished message, or nullopt when
 * it finds none. unknown_members is independent of it, and neither keeps any state.
 */
#include "release/deployment.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace ostrelin::publish {

namespace {

std::string lower(std::string_view text) {
    std::string result(text);
    // The lambda takes unsigned char because tolower is undefined for negative values, which the
    // bytes of non-ASCII text can be.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Names that no resolver answers for (RFC 2606 and RFC 6761).
bool reserved(std::string_view host) {
    std::string name = lower(host);
    // A final dot only marks a fully qualified name, so "example.com." must match like
    // "example.com".
    if (name.ends_with('.')) name.pop_back();
    // The dot put before each name keeps matches to whole labels: "cdn.example" is reserved,
    // "myexample" is not.
    for (std::string_view top : {"invalid", "example"})
        if (name == top || name.ends_with("." + std::string(top))) return true;
    for (std::string_view domain : {"example.com", "example.net", "example.org"})
        if (name == domain || name.ends_with("." + std::string(domain))) return true;
    return false;
}

} // namespace

std::optional<std::string> base_problem(std::string_view base) {
    constexpr std::string_view scheme = "https://";
    if (lower(base.substr(0, scheme.size())) != scheme)
        return "\"" + std::string(base) +
               "\" is not an https URL; players' bootstraps fetch releases over https only";
    std::string_view rest = base.substr(scheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // An IPv6 address contains colons, so it is cut after its bracket instead of at a colon. If
    // the bracket is never closed, npos + 1 wraps to 0 and the host becomes empty, which the next
    // check reports.
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') + 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty()) return "\"" + std::string(base) + "\" names no host";
    if (reserved(host))
        return "\"" + std::string(base) + "\" names the host " + std::string(host) +
               ", a reserved name that no player can reach; give the download service's own";
    if (!base.ends_with('/'))
        return "\"" + std::string(base) +
               "\" does not end with \"/\"; file names are appended to it as they stand, so "
               "players would fetch \"" +
               std::string(base) + "stable.json\"";
    return std::nullopt;
}

std::vector<std::string> unknown_members(const Json& configuration) {
    static const std::array<std::string_view, 2> known{"public_key", "downloads_base"};
    std::vector<std::string> unknown;
    if (!configuration.is_object()) return unknown;
    for (const auto& [name, value] : configuration.items())
        if (std::find(known.begin(), known.end(), name) == known.end()) unknown.push_back(name);
    return unknown;
}

} // namespace ostrelin::publish
