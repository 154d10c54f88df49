/*
 * Checks a published release over HTTP as a player's bootstrap would meet it, and reports each
 * result as a Finding with advice. check_site first fetches "stable.json" and verifies it from the
 * given public key; a failure there ends the run, since the archive and index names are taken from
 * the verified body. The caching, validator, archive and index checks then append to one shared
 * list in that order. HTTP errors in these requests become findings, so one failed check does not
 * keep the next from running.
 */
#include "release/site_check.hpp"

#include "release/deployment.hpp"
#include "release/readable.hpp"
#include "support/crypto.hpp"
#include "updater/pieces.hpp"
#include "updater/release.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

namespace ostrelin::publish {

namespace {

using Verdict = Finding::Verdict;

constexpr long SHORT_LIFETIME = 300; // seconds
constexpr std::size_t LONGEST_DOCUMENT = 1'048'576; // as much as players read of it

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The seconds of a directive such as "max-age=60" in a Cache-Control value.
std::optional<long> seconds(const std::string& value, std::string_view directive) {
    const std::string text = lower(value);
    // A match counts only at the start or after a comma or space, and with "=" right behind it. In
    // "x-max-age=9, max-age=60" the first hit follows a hyphen and is passed over, so the result
    // is 60.
    for (std::size_t at = text.find(directive); at != std::string::npos;
         at = text.find(directive, at + 1)) {
        const bool starts = at == 0 || text[at - 1] == ',' || text[at - 1] == ' ';
        std::size_t equals = at + directive.size();
        if (!starts || equals >= text.size() || text[equals] != '=') continue;
        long number = 0;
        const char* begin = text.data() + equals + 1;
        // Accepts the quoted form max-age="60" as well. When nothing follows the equals sign, this
        // reads the string's terminating NUL, which is no quote.
        if (*begin == '"') ++begin;
        // A value that is no number, or too large for long, does not end the search; a later
        // occurrence may still supply one.
        if (std::from_chars(begin, text.data() + text.size(), number).ec == std::errc()) return number;
    }
    return std::nullopt;
}

// Whether directive stands in the value as a whole word. A form with an argument, such as
// no-cache="set-cookie", does not count, because "=" follows the name; in HTTP that form restricts
// only the listed fields.
bool has(const std::string& value, std::string_view directive) {
    const std::string text = lower(value);
    for (std::size_t at = text.find(directive); at != std::string::npos;
         at = text.find(directive, at + 1)) {
        const std::size_t end = at + directive.size();
        if ((at == 0 || text[at - 1] == ',' || text[at - 1] == ' ') &&
            (end == text.size() || text[end] == ',' || text[end] == ' '))
            return true;
    }
    return false;
}

http::Request request(const std::string& url, http::Headers headers = {}) {
    return {url, std::move(headers), std::chrono::seconds(15), std::chrono::seconds(60), std::nullopt};
}

// What players' bootstraps would make of a failed request, and what to change.
std::string cause(const http::HttpError& failed) {
    const std::string text = failed.what();
    const std::string lowered = lower(text);
    // The status decides first, and the message is searched only when the status is 0. The search
    // uses the lowercase copy, while the finding quotes the original text.
    if (failed.status() >= 300 && failed.status() < 400)
        return "redirected (" + std::to_string(failed.status()) + ") where players do not follow (" +
               text + "); a redirect that leaves https is refused by players: redirect to https only";
    if (failed.status() != 0) return "answered " + std::to_string(failed.status());
    if (lowered.find("protocol") != std::string::npos)
        return text + "; a redirect leaves https, which players refuse: redirect to https only";
    if (lowered.find("ssl") != std::string::npos || lowered.find("certificate") != std::string::npos)
        return text + "; players refuse the connection: serve a certificate valid for this host, "
                      "issued by an authority their systems trust";
    return text;
}

// A response with as much of its body as get was told to keep, so body may be shorter than what
// the server sent.
struct Got {
    http::Response response;
    std::string body;
};

// GET keeping at most limit bytes of the body (the rest is not read).
Got get(const Fetcher& fetcher, const http::Request& wanted, std::size_t limit) {
    Got got;
    got.response = fetcher.get(wanted, {}, [&](std::string_view piece) {
        // Appends no more than the room left, and the inner min keeps the subtraction from
        // wrapping below zero. With a limit of 2 and 1 byte held, a 5-byte piece adds 1 byte; the
        // callback then returns false to stop the transfer.
        got.body.append(piece.substr(0, limit - std::min(limit, got.body.size())));
        return got.body.size() < limit;
    });
    return got;
}

std::string cache_text(const std::optional<std::string>& value) {
    return value ? "Cache-Control: " + *value : std::string("no Cache-Control");
}

// The archive: there, of its signed size, answering a single range as the
// bootstrap asks for one.
void check_archive(const Fetcher& fetcher, const std::string& url, std::uint64_t size,
                   std::vector<Finding>& found) {
    // One byte from the middle is enough to test ranges: a size of 1000 asks for "bytes=500-500"
    // and expects "bytes 500-500/1000" back.
    const std::uint64_t at = size / 2;
    const std::string range = "bytes=" + std::to_string(at) + "-" + std::to_string(at);
    Got got;
    try {
        // The limit of 2 matters when a server ignores the range and sends the whole archive: the
        // transfer stops after two bytes.
        got = get(fetcher, request(url, {{"Range", range}}), 2);
    } catch (const http::HttpError& failed) {
        found.push_back({Verdict::failure, url,
                         "the archive: " + cause(failed) +
                             "; no player can install the release: upload it beside \"stable.json\""});
        return;
    }
    const std::string expected =
        "bytes " + std::to_string(at) + "-" + std::to_string(at) + "/" + std::to_string(size);
    const auto content_range = got.response.header("Content-Range");
    if (got.response.status == 206) {
        // The text after the last slash is the server's idea of the full size. It may be "*",
        // HTTP's mark for an unknown size, which is no evidence of a wrong archive and so falls to
        // the last branch below.
        const std::string total =
            content_range ? content_range->substr(content_range->rfind('/') + 1) : "";
        // The order of the cases matters: an exact match first, then a differing total, which
        // points to the wrong archive, and only then a fault in the range handling itself.
        if (content_range && *content_range == expected)
            found.push_back({Verdict::ok, url,
                             "the archive, " + std::to_string(size) +
                                 " bytes as signed; a single range answered 206 with Content-Range: " +
                                 expected});
        else if (content_range && total != std::to_string(size) && total != "*")
            found.push_back({Verdict::failure, url,
                             "the archive has " + total + " bytes, the release names " +
                                 std::to_string(size) +
                                 ": upload the archive that pack made with this \"stable.json\""});
        else
            found.push_back({Verdict::failure, url,
                             "a range (" + range + ") was answered 206 with " +
                                 (content_range ? "Content-Range: " + *content_range
                                                : std::string("no Content-Range")) +
                                 ", not " + expected +
                                 "; players refuse it and cannot resume: fix the server's ranges"});
    } else {
        const auto length = got.response.header("Content-Length");
        // Without a 206, Content-Length describes the whole file and can be compared with the
        // signed size. A mismatch is reported in addition to the warning about ranges, not instead
        // of it.
        if (length && *length != std::to_string(size))
            found.push_back({Verdict::failure, url,
                             "the archive has " + *length + " bytes, the release names " +
                                 std::to_string(size) +
                                 ": upload the archive that pack made with this \"stable.json\""});
        found.push_back({Verdict::warning, url,
                         "a range (" + range + ") was answered " + std::to_string(got.response.status) +
                             " with the whole file; players can neither resume a download nor "
                             "fetch only what changed: the server must answer single ranges with 206"});
    }
    // Added after either branch, whatever the range test found; the header is reported for
    // information and does not affect the verdict.
    found.push_back({Verdict::ok, url,
                     cache_text(got.response.header("Cache-Control")) +
                         " (archives never change, and may be cached for good)"});
}

void check_index(const Fetcher& fetcher, const std::string& url, const pieces::Named& named,
                 std::vector<Finding>& found) {
    Got got;
    try {
        // One byte more than named is allowed, so that a longer file shows. For an index of 4000
        // bytes, a served file of 5000 is kept up to 4001 and fails the size test; a limit of 4000
        // would have hidden the excess.
        got = get(fetcher, request(url), static_cast<std::size_t>(named.bytes) + 1);
    } catch (const http::HttpError& failed) {
        // An index that is absent or withheld (403, 404, 410) is only a warning, since players
        // fall back to the whole archive; other errors, such as a 500 or a broken connection, are
        // a failure.
        found.push_back({failed.status() == 404 || failed.status() == 403 || failed.status() == 410
                             ? Verdict::warning
                             : Verdict::failure,
                         url,
                         "the piece index: " + cause(failed) +
                             "; players download the whole archive instead of what changed: "
                             "upload it beside the archive"});
        return;
    }
    // The size is compared first, so the hash is computed only for a body of the right length.
    if (got.body.size() != named.bytes || crypto::sha256_hex(got.body) != named.sha256)
        found.push_back({Verdict::failure, url,
                         "the piece index is not the one the release names (" +
                             (got.body.size() != named.bytes
                                  ? std::to_string(got.body.size()) + " bytes, not " +
                                        std::to_string(named.bytes)
                                  : std::string("another SHA-256")) +
                             "); players ignore it and download the whole archive: upload the "
                             "index that pack made with this \"stable.json\""});
    else
        found.push_back({Verdict::ok, url,
                         "the piece index, " + std::to_string(named.bytes) +
                             " bytes and the SHA-256 as signed; " +
                             cache_text(got.response.header("Cache-Control"))});
}

// A second request with the document's validators, as players' next start sends it.
void check_validators(const Fetcher& fetcher, const std::string& url, const http::Response& first,
                      std::vector<Finding>& found) {
    // Both conditions are sent when the first response carried both headers; either one alone is
    // enough to run the test.
    http::Headers conditions;
    if (auto tag = first.header("ETag")) conditions.push_back({"If-None-Match", *tag});
    if (auto modified = first.header("Last-Modified"))
        conditions.push_back({"If-Modified-Since", *modified});
    if (conditions.empty()) {
        found.push_back({Verdict::warning, url,
                         "no ETag or Last-Modified; every start of every player fetches the whole "
                         "document: serve it with validators"});
        return;
    }
    try {
        // Returning normally means the server did not answer 304, which is handled as an HttpError
        // below. The body is of no interest, hence the limit of 1.
        const Got again = get(fetcher, request(url, conditions), 1);
        found.push_back({Verdict::warning, url,
                         "a request with its validators was answered " +
                             std::to_string(again.response.status) +
                             ", not 304; every start fetches the whole document: answer "
                             "If-None-Match and If-Modified-Since"});
    } catch (const http::HttpError& failed) {
        // The wanted outcome arrives as an exception: 304 is the success here, and any other
        // HttpError is a warning.
        if (failed.status() == 304)
            found.push_back({Verdict::ok, url, "validators, and 304 to a request that carries them"});
        else
            found.push_back({Verdict::warning, url,
                             "a request with its validators failed: " + cause(failed)});
    }
}

} // namespace

std::string shown(const Finding& finding) {
    const char* verdict = finding.verdict == Verdict::ok        ? "ok"
                          : finding.verdict == Verdict::warning ? "warning"
                                                                : "failure";
    return std::string(verdict) + ": " + finding.url + ": " + finding.text;
}

// Judges how long caches may hold on to an old "stable.json". A missing header is a warning too,
// because HTTP then lets caches pick a lifetime themselves.
Finding document_caching(const std::string& url, const std::optional<std::string>& cache_control) {
    if (!cache_control)
        return {Verdict::warning, url,
                "no Cache-Control; caches may keep an old release for as long as they choose: "
                "send Cache-Control: no-cache"};
    const auto shared = seconds(*cache_control, "s-maxage");
    // s-maxage overrides max-age in shared caches, so it decides when both are given: "max-age=60,
    // s-maxage=86400" counts as 86400 and draws the warning. An s-maxage of 0 is still a value and
    // wins as well.
    const auto lifetime = shared ? shared : seconds(*cache_control, "max-age");
    // no-cache or no-store is enough whatever lifetime stands beside it. Otherwise a lifetime up
    // to and including 300 seconds passes; a header such as "public", with no lifetime at all,
    // does not.
    if (has(*cache_control, "no-cache") || has(*cache_control, "no-store") ||
        (lifetime && *lifetime <= SHORT_LIFETIME))
        return {Verdict::ok, url, "Cache-Control: " + *cache_control + " (a new release reaches players at once)"};
    return {Verdict::warning, url,
            "Cache-Control: " + *cache_control +
                "; players may be offered an old release for " +
                (lifetime ? std::to_string(*lifetime) + " s" : std::string("as long as caches choose")) +
                ": send no-cache, or a max-age of a minute or so"};
}

std::vector<Finding> check_site(const std::string& base, const std::string& public_key,
                                const Fetcher& fetcher) {
    std::vector<Finding> found;
    // A base that base_problem objects to is reported alone, before any request is sent.
    if (auto problem = base_problem(base)) {
        found.push_back({Verdict::failure, base, *problem});
        return found;
    }
    // File names are appended to base as it stands; no slash is put between them, here or for the
    // archive and index below.
    const std::string document = base + "stable.json";
    Got got;
    try {
        got = get(fetcher, request(document), LONGEST_DOCUMENT);
    } catch (const http::HttpError& failed) {
        found.push_back({Verdict::failure, document,
                         "\"stable.json\": " + cause(failed) +
                             (failed.status() >= 400 ? "; is the download base right?" : "")});
        return found;
    }
    Json body;
    try {
        // Nothing in the document is used until this call has accepted it with the given key. An
        // UpdateError is quoted in its own words, while other exceptions go through readable to
        // lose library prefixes.
        body = metadata(got.body, public_key);
    } catch (const UpdateError& refused) {
        found.push_back({Verdict::failure, document,
                         std::string("refused: \"") + refused.what() +
                             "\", as players' bootstraps refuse it: publish what pack made"});
        return found;
    } catch (const std::exception& refused) {
        found.push_back({Verdict::failure, document,
                         "refused: " + readable(refused) +
                             "; players' bootstraps refuse it: publish what pack made, signed "
                             "by this key or through a chain from it"});
        return found;
    }
    found.push_back({Verdict::ok, document,
                     "serial " + std::to_string(serial(body)) + ", version " + version(body) +
                         ", verified from the key given"});
    found.push_back(document_caching(document, got.response.header("Cache-Control")));
    check_validators(fetcher, document, got.response, found);
    // These fields are read outside any try block, so a missing or mistyped one would throw out of
    // check_site; the code relies on metadata having accepted the body.
    check_archive(fetcher, base + body.at("archive").get<std::string>(),
                  body.at("bytes").get<std::uint64_t>(), found);
    // Stays empty both when the body names no index, which adds no finding, and when the entry is
    // malformed, which adds a warning; in either case the index is not requested.
    std::optional<pieces::Named> index;
    try {
        index = pieces::named(body);
    } catch (const std::exception& malformed) {
        found.push_back({Verdict::warning, document, std::string("its piece index is malformed: ") + malformed.what()});
    }
    if (index) check_index(fetcher, base + index->name, *index, found);
    return found;
}

} // namespace ostrelin::publish
