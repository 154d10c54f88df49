// The Updater's construction and its records, through the data root.

#include "updater/updater.hpp"

#include "platform/files.hpp"
#include "support/crypto.hpp"

#include <system_error>

namespace fs = std::filesystem;

namespace ostrelin {

Updater::Updater(fs::path root, std::string key, ProgressFn progress, std::string base,
                 std::shared_ptr<const Fetcher> fetcher)
    : data_(std::move(root)), key_(std::move(key)), progress_(std::move(progress)),
      base_(std::move(base)), fetcher_(fetcher ? std::move(fetcher) : https()) {
    data_.create();
}

void Updater::report(double percent, const std::string& text) const {
    if (progress_) progress_(percent, text);
}

fs::path Updater::folder(const Json& body) const {
    return data_.folder(version(body));
}

std::string release_key(const DataRoot& root, const std::string& configured, const Log& log) {
    try {
        if (std::optional<std::string> accepted = root.release_key()) {
            crypto::public_key(*accepted);
            return *accepted;
        }
    } catch (const std::system_error&) {
        // There, but not readable now (held, an I/O error): the configured key
        // would give the keys it replaced their say again.
        throw;
    } catch (const std::exception& damaged) {
        // As good as lost: the configured key and the documents' chains still
        // lead to the current key, only without refusing the older ones.
        log(std::string("release key record ignored: ") + damaged.what());
    }
    return configured;
}

std::optional<Release> recorded(const DataRoot& root, const std::string& key) {
    std::optional<std::string> record = root.active();
    if (!record) return std::nullopt;
    Json envelope = json::parse_utf8(*record);
    Json body = verified(envelope, key);
    return Release{std::move(envelope), std::move(body)};
}

std::string Updater::release_key() const {
    return ostrelin::release_key(data_, key_, log_);
}

std::optional<Release> Updater::local() const {
    return recorded(data_, release_key());
}

bool Updater::checked(const Json& body, std::stop_token stop) const {
    return intact(folder(body), files(body), stop);
}

void Updater::activate(const Release& release) const {
    data_.activate(json::write(release.envelope));
    // After the active record: a key accepted before it would refuse the
    // active release if the record were never written.
    if (key_chain(release.envelope).empty()) return;
    const std::string trusted = release_key();
    const std::string key = signer(release.envelope, crypto::public_key(trusted));
    if (key != crypto::public_key(trusted)) data_.accept_key(crypto::hex(key));
}

void Updater::fail(const Release& release) const {
    data_.fail(release.serial());
}

} // namespace ostrelin
