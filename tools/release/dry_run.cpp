/*
 * Records what each request cost and how it was answered, then turns that record into text for a
 * publisher. CountingFetcher wraps another fetcher and passes requests, callbacks and failures
 * through, adding an Exchange for each request it has seen, whether it succeeded or threw. The
 * record only grows, under a lock. hosting_warnings and fetched_summary work on a copy of it from
 * exchanges(), and match its URLs against those they build from the download base and the offered
 * release.
 */
#include "release/dry_run.hpp"

#include "updater/pieces.hpp"

#include <algorithm>
#include <cctype>

namespace ostrelin::publish {

// The transport is shared, so it lives at least as long as this wrapper. It must not be null,
// since both kinds of request go straight to it.
CountingFetcher::CountingFetcher(std::shared_ptr<const Fetcher> inner) : inner_(std::move(inner)) {}

namespace {

// The exchange of a request before its answer.
Exchange opened(const http::Request& request) {
    // Status 0 stands until an answer arrives, so it marks a request that got none.
    Exchange exchange{request.url, false, 0, 0};
    for (const auto& [name, value] : request.headers) {
        // Header names are case-insensitive in HTTP, so "Range" and "range" must both count.
        std::string lower = name;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        exchange.ranged = exchange.ranged || lower == "range";
    }
    return exchange;
}

} // namespace

http::Response CountingFetcher::get(const http::Request& request,
                                    const http::ResponseFn& on_response,
                                    const http::BodyFn& on_body) const {
    Exchange exchange = opened(request);
    // The exchange is built up locally and stored once, on whichever way the call ends, so the
    // lock is not held during the transfer.
    auto keep = [&] {
        std::lock_guard hold(lock_);
        exchanges_.push_back(exchange);
    };
    try {
        http::Response response = inner_->get(
            request,
            [&](const http::Response& answer) {
                // Noted before the caller's callback runs, so the status is kept even if that
                // callback throws or the body breaks off later.
                exchange.status = answer.status;
                if (on_response) on_response(answer);
            },
            [&](std::string_view piece) {
                // Counted on arrival, before on_body can refuse the piece or throw: the bytes were
                // transferred either way.
                exchange.bytes += piece.size();
                return on_body(piece);
            });
        exchange.status = response.status;
        keep();
        return response;
    } catch (const http::HttpError& failed) {
        // An error with status 0 carries no answer, so a status noted earlier, say 200 before a
        // broken connection, is left as it was.
        if (failed.status() != 0) exchange.status = failed.status();
        keep();
        throw;
    } catch (...) {
        keep();
        throw;
    }
}

// Passed on whole, so that the ranges still run at once as the transport
// runs them; the parts are counted as far as their answers went.
void CountingFetcher::get_all(const std::vector<http::Part>& parts,
                              const http::PartResponseFn& on_response,
                              const http::PartBodyFn& on_body,
                              const http::Concurrency& concurrency) const {
    // One entry for each part reached, at the part's own index. It has no lock of its own and
    // relies on the callbacks coming one at a time.
    std::vector<Exchange> seen;
    // Fills any gap up to the part: if part 2 answers first, parts 0 and 1 get entries with status
    // 0 and no bytes, to be completed when their own answers come. The reference holds only until
    // the next call, as growth may move the entries.
    auto reach = [&](std::size_t part) -> Exchange& {
        while (seen.size() <= part && seen.size() < parts.size())
            seen.push_back(opened(parts[seen.size()].request));
        return seen[part];
    };
    auto keep = [&] {
        std::lock_guard hold(lock_);
        exchanges_.insert(exchanges_.end(), seen.begin(), seen.end());
    };
    try {
        inner_->get_all(
            parts,
            [&](std::size_t part, const http::Response& answer) {
                reach(part).status = answer.status;
                on_response(part, answer);
            },
            [&](std::size_t part, std::string_view piece) {
                reach(part).bytes += piece.size();
                return on_body(part, piece);
            },
            concurrency);
        keep();
    } catch (const http::HttpError& failed) {
        // A status outside 2xx is the answer of a part that had none before.
        if (failed.status() >= 300 && seen.size() < parts.size())
            reach(seen.size()).status = failed.status();
        keep();
        throw;
    } catch (...) {
        keep();
        throw;
    }
}

// Returns a copy, so the caller can go through it while further requests are being recorded.
std::vector<Exchange> CountingFetcher::exchanges() const {
    std::lock_guard hold(lock_);
    return exchanges_;
}

namespace {

// An offer whose index entry cannot be read counts as one without an index: only the warning about
// a missing index is lost, and the other checks still run.
std::optional<std::string> index_url(const std::string& base, const std::optional<Json>& offered) {
    if (!offered) return std::nullopt;
    try {
        if (auto named = pieces::named(*offered)) return base + named->name;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<std::string> archive_url(const std::string& base, const std::optional<Json>& offered) {
    if (!offered || !offered->contains("archive")) return std::nullopt;
    return base + offered->at("archive").get<std::string>();
}

} // namespace

std::vector<std::string> hosting_warnings(const std::vector<Exchange>& exchanges,
                                          const std::string& base, const std::optional<Json>& offered) {
    // Both are empty without an offer; then only "stable.json" can be reported as missing.
    const auto index = index_url(base, offered);
    const auto archive = archive_url(base, offered);
    std::vector<std::string> warnings;
    bool whole = false;
    for (const auto& exchange : exchanges) {
        // 403 is included because some file stores answer it, not 404, for a file that does not
        // exist.
        if (exchange.status == 404 || exchange.status == 403 || exchange.status == 410) {
            const std::string status = std::to_string(exchange.status);
            if (index && exchange.url == *index)
                warnings.push_back(exchange.url + ": the piece index is missing (" + status +
                                   "); players download the whole archive instead of what "
                                   "changed: upload it beside the archive");
            else if (archive && exchange.url == *archive)
                warnings.push_back(exchange.url + ": the archive is missing (" + status +
                                   "); no player can install the release: upload it before "
                                   "\"stable.json\"");
            else if (exchange.url == base + "stable.json")
                warnings.push_back(exchange.url + ": \"stable.json\" is missing (" + status +
                                   "); is the download base right?");
        }
        // Drops the newest warning if an earlier one has the same text, as when a missing file was
        // requested twice. The status is part of the text, so a 403 and a 404 for one URL both
        // stay.
        if (warnings.size() > 1 &&
            std::find(warnings.begin(), warnings.end() - 1, warnings.back()) != warnings.end() - 1)
            warnings.pop_back();
        // A 200 to a ranged request means that the range was ignored. This concerns the server as
        // a whole, so the first such answer is reported and later ones are not.
        if (exchange.ranged && exchange.status == 200 && !whole) {
            whole = true;
            warnings.push_back(exchange.url +
                               ": a range was answered with the whole file (200, not 206); "
                               "players can neither resume a download nor fetch only what "
                               "changed: the server must answer single ranges");
        }
    }
    return warnings;
}

std::string fetched_summary(const std::vector<Exchange>& exchanges, const std::string& base,
                            const std::optional<Json>& offered) {
    const auto archive = archive_url(base, offered);
    // These are bytes received, so repeated downloads of the archive add up and can exceed its
    // size.
    std::uint64_t from_archive = 0, all = 0;
    for (const auto& exchange : exchanges) {
        all += exchange.bytes;
        if (archive && exchange.url == *archive) from_archive += exchange.bytes;
    }
    std::string text = "fetched " + std::to_string(all) + " bytes in " +
                       std::to_string(exchanges.size()) +
                       (exchanges.size() == 1 ? " request" : " requests");
    // With 300 bytes of "stable.json" and 700 of a 5000-byte archive, the text is "fetched 1000
    // bytes in 2 requests, 700 of them from the archive's 5000".
    if (archive && offered->contains("bytes"))
        text += ", " + std::to_string(from_archive) + " of them from the archive's " +
                std::to_string(offered->at("bytes").get<std::uint64_t>());
    return text;
}

} // namespace ostrelin::publish
