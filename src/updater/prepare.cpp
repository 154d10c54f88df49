// The choice of the release to start: update policy and fallback.

#include "updater/updater.hpp"

#include "platform/files.hpp"
#include "support/http.hpp"

namespace fs = std::filesystem;

namespace ostrelin {

namespace {

// Longest release document read; a longer answer passes only when this prefix
// is itself a whole document followed by white space.
constexpr std::size_t MAX_DOCUMENT = 1'048'576;

} // namespace

std::pair<Release, std::optional<Release>> Updater::prepare() const {
    // An active record that cannot be trusted leaves nothing to fall back to.
    const std::optional<Release> previous = local();
    try {
        const std::string raw = http::fetch(
            {base_ + "stable.json", {}, timeouts_.document, timeouts_.document_deadline},
            MAX_DOCUMENT);
        Json body = metadata(raw, key_);
        Release offered{json::parse(raw), std::move(body)};

        if (previous && offered.serial() < previous->serial())
            throw UpdateError("Version plus ancienne refusée");

        // The release that last failed to come up is not tried again while the
        // installed one is intact.
        const fs::path failed_record = root_ / "failed.json";
        if (fs::exists(failed_record)) {
            Json failed = json::parse(platform::read(failed_record));
            if (!failed.is_object())
                throw Json::type_error::create(302, "the failed record is not a JSON object",
                                               nullptr);
            auto serial = failed.find("serial");
            if (serial != failed.end() && json::equal(*serial, offered.body.at("serial")) &&
                previous && checked(previous->body))
                return {*previous, previous};
        }

        if (previous && offered.serial() == previous->serial()) {
            if (!json::equal(offered.body, previous->body))
                throw UpdateError("Version publiée modifiée sans nouveau numéro");
            if (checked(offered.body)) return {std::move(offered), previous};
        }

        extract(download(offered.body), offered.body);
        return {std::move(offered), previous};
    } catch (...) {
        // checked may throw here too; its error then replaces the first one.
        if (previous && checked(previous->body)) {
            report(100, "Serveur de mise à jour indisponible. Ouverture de la version installée.");
            return {*previous, previous};
        }
        throw;
    }
}

} // namespace ostrelin
