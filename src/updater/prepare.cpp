// The choice of the release to start: update policy and fallback.

#include "updater/updater.hpp"

#include "platform/files.hpp"
#include "support/http.hpp"

#include <exception>
#include <functional>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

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

std::string named(const Release& release) {
    return "serial " + std::to_string(release.serial()) + ", version " + release.version();
}

std::optional<Release> Updater::trusted() const {
    try {
        return local();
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
    const fs::path record = root_ / "failed.json";
    try {
        if (platform::examine(record, true).kind == platform::Entry::Kind::missing)
            return std::nullopt;
        Json failed = json::parse(platform::read(record));
        if (failed.is_object()) return failed;
        log_("failed record ignored: not a JSON object");
    } catch (const std::exception& damaged) {
        // It only ever skips one release: ignoring it costs one more try of
        // that release, whose failure writes it again.
        log_(std::string("failed record ignored: ") + damaged.what());
    }
    return std::nullopt;
}

std::pair<Release, std::optional<Release>> Updater::prepare() const {
    offered_.reset();
    const std::optional<Release> previous = trusted();
    log_(previous ? "active: " + named(*previous) : std::string("active: none"));
    Ahead ahead(previous ? Ahead::Check([this, &previous](std::stop_token stop) {
                    return checked(previous->body, stop);
                })
                         : Ahead::Check());
    try {
        log_("stable.json: from " + shown_url(base_));
        const std::string raw = http::fetch(
            {base_ + "stable.json", {}, timeouts_.document, timeouts_.document_deadline},
            MAX_DOCUMENT);
        Json envelope = json::parse(raw);
        // The active record was verified with the same key a moment ago: the
        // same document needs no second verification.
        Json body = previous && json::equal(envelope, previous->envelope)
                        ? previous->body
                        : verified(envelope, key_);
        Release offered{std::move(envelope), std::move(body)};
        offered_ = offered.body;
        log_("stable.json: offers " + named(offered));

        if (previous && offered.serial() < previous->serial()) {
            log_("decision: rollback refused, active " + named(*previous));
            throw UpdateError("Version plus ancienne refusée");
        }

        // The release that last failed to come up is not tried again while the
        // installed one is intact.
        if (auto failed = failed_record()) {
            auto serial = failed->find("serial");
            if (serial != failed->end() && json::equal(*serial, offered.body.at("serial")) &&
                previous && ahead.intact()) {
                log_("decision: skipped the failed release, serial " +
                     std::to_string(offered.serial()) + "; starting " + named(*previous));
                return {*previous, previous};
            }
        }

        if (previous && offered.serial() == previous->serial()) {
            if (!json::equal(offered.body, previous->body)) {
                log_("decision: refused, the release changed under the same serial");
                throw UpdateError("Version publiée modifiée sans nouveau numéro");
            }
            // The same body as the installed one, so the same files.
            if (ahead.intact()) {
                log_("decision: up to date, " + named(offered));
                return {std::move(offered), previous};
            }
            log_("decision: same serial repaired, " + named(offered));
        } else {
            log_("decision: installing " + named(offered));
        }

        ahead.drop();
        extract(download(offered.body), offered.body);
        return {std::move(offered), previous};
    } catch (...) {
        log_("attempt failed: " + cause(std::current_exception()));
        // checked may throw here too; its error then replaces the first one.
        if (previous && ahead.intact()) {
            log_("decision: fallback to the installed " + named(*previous));
            report(100, "Serveur de mise à jour indisponible. Ouverture de la version installée.");
            return {*previous, previous};
        }
        log_("decision: nothing installed to fall back to");
        throw;
    }
}

} // namespace ostrelin
