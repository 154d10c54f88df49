#pragma once
// A check of a live download service against what players' bootstraps need of
// it: the signed document and its files, ranges, validators, cache lifetimes,
// and a certificate and redirects that stay on https.

#include "updater/fetcher.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelin::publish {

struct Finding {
    enum class Verdict { ok, warning, failure };
    Verdict verdict = Verdict::ok;
    std::string url;
    std::string text; // what was found, and for a problem what to change
};

// "ok: URL: text", "warning: URL: text" or "failure: URL: text".
std::string shown(const Finding& finding);

// The verdict on the "Cache-Control" of "stable.json" (none when missing):
// a new release must reach players within minutes, so no-cache, no-store or
// a max-age (s-maxage for shared caches) of at most five minutes.
Finding document_caching(const std::string& url, const std::optional<std::string>& cache_control);

// Checks the service at base (ending with "/") for releases signed from
// public_key (hexadecimal), through fetcher. Stops after a failure that
// leaves nothing further to check (no document, or one players refuse).
std::vector<Finding> check_site(const std::string& base, const std::string& public_key,
                                const Fetcher& fetcher);

} // namespace ostrelin::publish
