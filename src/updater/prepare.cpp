// Preparation: fetch the offer, let the policy decide, carry it out.

#include "updater/updater.hpp"

#include "updater/decision.hpp"
#include "updater/messages.hpp"

#include <exception>
#include <functional>
#include <system_error>
#include <thread>

namespace ostrelin {

namespace {

// Longest release document read; a longer answer passes only when this prefix
// is itself a whole document followed by white space.
constexpr std::size_t MAX_DOCUMENT = 1'048'576;

// The installed release's check, started before "stable.json" is fetched: the
// up-to-date start and the fallback both need its answer, and the network's
// wait is then not added to the hashing. Installing stops it, so that it does
// not compete with the download, and makes a later answer be worked out anew.
class Ahead {
  public:
    using Check = std::function<bool(std::stop_token)>;

    explicit Ahead(Check check) : check_(std::move(check)) {
        if (check_) worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }

    // The answer, as a check made now would give it.
    bool intact() {
        if (worker_.joinable()) worker_.join();
        if (!valid_) {
            valid_ = true;
            run({});
        }
        if (error_) std::rethrow_exception(error_);
        return intact_;
    }

    // The files are about to change: the answer is no longer the one to give.
    void drop() {
        worker_.request_stop();
        if (worker_.joinable()) worker_.join();
        valid_ = false;
    }

  private:
    void run(std::stop_token stop) {
        error_ = nullptr;
        try {
            intact_ = check_(stop);
        } catch (...) {
            error_ = std::current_exception();
        }
    }

    Check check_;
    bool intact_ = false;
    bool valid_ = true;
    std::exception_ptr error_;
    std::jthread worker_;
};

} // namespace

std::optional<Release> Updater::trusted() const {
    std::string key;
    try {
        key = release_key();
    } catch (const std::system_error& unreadable) {
        // The active record is this program's own writing, and its chain leads
        // from the configured key: it can still be started. The offer needs
        // the record, whose reading fails again: no update in this start.
        log_(std::string("release key record cannot be read, no update in this start: ") +
             unreadable.what());
        key = key_;
    }
    try {
        return recorded(data_, key);
    } catch (const std::system_error&) {
        throw; // a record that cannot be read now may be readable next time
    } catch (const std::exception& refused) {
        // A record that no longer verifies (a deployment that changed its key,
        // an edited file) would otherwise stop every start for good. Taking it
        // as absent gives what deleting it gives: a first install, from a
        // document that is still verified; nothing is trusted that was not.
        log_(std::string("active record ignored, it does not verify: ") + refused.what());
        return std::nullopt;
    }
}

std::optional<Json> Updater::failed_record() const {
    try {
        std::optional<Json> failed = data_.failed();
        if (!failed || failed->is_object()) return failed;
        log_("failed record ignored: not a JSON object");
    } catch (const std::exception& damaged) {
        // It only ever skips one release: ignoring it costs one more try of
        // that release, whose failure writes it again.
        log_(std::string("failed record ignored: ") + damaged.what());
    }
    return std::nullopt;
}

Release Updater::fetch_offer(const std::optional<Release>& active) const {
    log_("stable.json: from " + shown_url(base_));
    // The likeliest cause of a fetch that fails on a malformed URL.
    if (!base_.ends_with('/'))
        log_("stable.json: the download base does not end with \"/\", and file names are "
             "appended to it as they stand");
    const std::string key = release_key();
    auto offer = [&](const std::string& raw) {
        Json envelope = json::parse(raw);
        // The active record was verified with the same key a moment ago: the
        // same document needs no second verification.
        Json body = active && json::equal(envelope, active->envelope) ? active->body
                                                                      : verified(envelope, key);
        return Release{std::move(envelope), std::move(body)};
    };
    // With the copy kept from an earlier start the service can answer "not
    // modified" instead of sending the document again. Whatever is wrong with
    // the copy costs only the whole fetch that a start without one makes.
    std::optional<Kept> kept;
    try {
        kept = data_.kept();
    } catch (const std::exception& damaged) {
        log_(std::string("stable.json: kept copy ignored: ") + damaged.what());
    }
    const std::string url = base_ + "stable.json";
    // What another service answered says nothing of this one's document. The
    // data root holds no password either.
    const std::string shown = shown_url(url);
    if (kept && kept->url != shown) kept.reset();
    // Twice at most: the second time without the copy, as a start without one.
    for (;;) {
        http::Request request{url, {}, timeouts_.document, timeouts_.document_deadline};
        if (kept && kept->etag) request.headers.emplace_back("If-None-Match", *kept->etag);
        if (kept && kept->last_modified)
            request.headers.emplace_back("If-Modified-Since", *kept->last_modified);
        http::Response answer;
        std::string raw;
        try {
            raw = fetcher_->fetch(request, MAX_DOCUMENT, &answer);
        } catch (const http::HttpError& error) {
            if (error.status() != 304 || request.headers.empty()) throw;
            std::optional<Release> offered;
            try {
                offered = offer(kept->document);
            } catch (const std::exception& refused) {
                log_(std::string("stable.json: kept copy ignored: ") + refused.what());
                kept.reset();
                continue;
            }
            log_("stable.json: not modified, the kept copy is used");
            log_("stable.json: offers " + named(*offered));
            return std::move(*offered);
        }
        Release offered = offer(raw);
        log_("stable.json: offers " + named(offered));
        Kept fetched{shown, std::move(raw), answer.header("ETag"), answer.header("Last-Modified")};
        if ((fetched.etag || fetched.last_modified) && fetched != kept) {
            try {
                data_.keep(fetched);
            } catch (const std::exception& error) {
                log_(std::string("stable.json: not kept: ") + error.what());
            }
        }
        return offered;
    }
}

std::pair<Release, std::optional<Release>> Updater::prepare() const {
    offered_.reset();
    std::optional<Release> previous = trusted();
    log_(previous ? "active: " + named(*previous) : std::string("active: none"));
    Ahead ahead(previous ? Ahead::Check([this, &previous](std::stop_token stop) {
        return checked(previous->body, stop);
    })
                         : Ahead::Check());
    const std::optional<Json> failed = failed_record();
    Situation situation{previous ? &*previous : nullptr, failed ? &*failed : nullptr, nullptr,
                        [&ahead] { return ahead.intact(); }};
    // What was offered is kept for the caller once the preparation ends, not
    // during the install: a copy of the body would cost its memory there.
    std::optional<Release> fetched;
    auto kept = [&] {
        if (fetched) offered_ = fetched->body;
    };
    try {
        const Release& offered = fetched.emplace(fetch_offer(previous));
        situation.offered = &offered;
        const Choice choice = decide(situation);
        switch (choice) {
        case Choice::refuse_rollback:
            log_("decision: rollback refused, active " + named(*previous));
            throw UpdateError(refusal(choice));
        case Choice::refuse_changed:
            log_("decision: refused, the release changed under the same serial");
            throw UpdateError(refusal(choice));
        case Choice::skip_failed:
            log_("decision: skipped the failed release, serial " +
                 std::to_string(offered.serial()) + "; starting " + named(*previous));
            kept();
            return {*previous, previous};
        case Choice::up_to_date:
            log_("decision: up to date, " + named(offered));
            kept();
            // Moved, not copied: a release's lists cost their memory twice.
            ahead.drop();
            return {std::move(*fetched), std::move(previous)};
        case Choice::repair:
            log_("decision: same serial repaired, " + named(offered));
            break;
        default:
            log_("decision: installing " + named(offered));
            break;
        }
        ahead.drop();
        if (!assemble(offered.body, previous)) extract(download(offered.body), offered.body);
        kept();
        return {std::move(*fetched), std::move(previous)};
    } catch (...) {
        kept();
        log_("attempt failed: " + cause(std::current_exception()));
        // Nothing usable is offered now. checked may throw here too; its
        // error then replaces the first one.
        situation.offered = nullptr;
        if (decide(situation) == Choice::fall_back) {
            log_("decision: fallback to the installed " + named(*previous));
            report(100, messages::FALLING_BACK);
            return {*previous, previous};
        }
        log_("decision: nothing installed to fall back to");
        throw;
    }
}

} // namespace ostrelin
