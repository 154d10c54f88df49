// The data root: its records and installed version folders.

#include "updater/updater.hpp"

#include "platform/files.hpp"
#include "support/crypto.hpp"
#include "support/unicode.hpp"

namespace fs = std::filesystem;

namespace ostrelin {

namespace {

fs::path utf8_path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_name(const fs::path& component) {
    std::u8string name = component.u8string();
    return std::string(name.begin(), name.end());
}

} // namespace

std::string sha(const fs::path& path) {
    return crypto::sha256_file(path);
}

bool inside(const fs::path& folder, const fs::path& target) {
    fs::path base = platform::real(folder), resolved = platform::real(target);
    auto at = resolved.begin();
    for (const auto& component : base) {
        // weakly_canonical leaves a trailing empty component for a folder written with a final "/".
        if (component.empty()) continue;
        if (at == resolved.end() || !unicode::same_name(utf8_name(component), utf8_name(*at)))
            return false;
        ++at;
    }
    return true;
}

fs::path located(const fs::path& folder, const std::vector<std::string>& segments) {
    fs::path target = folder;
    for (const auto& segment : segments)
        target /= utf8_path(segment);
    return target;
}

Updater::Updater(fs::path root, std::string key, ProgressFn progress, std::string base)
    : root_(std::move(root)), key_(std::move(key)), progress_(std::move(progress)),
      base_(std::move(base)) {
    fs::create_directories(root_);
}

void Updater::report(double percent, const std::string& text) const {
    if (progress_) progress_(percent, text);
}

fs::path Updater::folder(const Json& body) const {
    return root_ / "versions" / utf8_path(version(body));
}

std::optional<Release> Updater::local() const {
    fs::path record = root_ / "active.json";
    if (!fs::exists(record)) return std::nullopt;
    Json envelope = json::parse_utf8(platform::read(record));
    Json body = metadata(envelope.dump(), key_);
    return Release{std::move(envelope), std::move(body)};
}

bool Updater::checked(const Json& body) const {
    fs::path base = folder(body);
    for (const auto& file : files(body)) {
        fs::path target = located(base, relative(Json(file.path)));
        if (!inside(base, target) || platform::link(target) || !fs::is_regular_file(target) ||
            fs::file_size(target) != file.bytes || sha(target) != file.sha256)
            return false;
    }
    return true;
}

void Updater::activate(const Release& release) const {
    // Called on every tick while the client runs: a durable write each time
    // would wear the disk and wake every scanner for nothing.
    const fs::path record = root_ / "active.json";
    const std::string content = json::write(release.envelope);
    try {
        if (platform::read(record) == content) return;
    } catch (const std::exception&) {
        // Missing or unreadable: written again.
    }
    platform::replace(record, root_ / "active.tmp", content);
}

void Updater::fail(const Release& release) const {
    // Durable like the active record: a torn one would be ignored, which costs
    // one more try of the failed release, but an empty one after a power cut
    // must not be what the next start finds when it can be avoided.
    platform::replace(root_ / "failed.json", root_ / "failed.tmp",
                      json::write(Json{{"serial", release.serial()}}));
}

} // namespace ostrelin
