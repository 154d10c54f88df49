// The data root: its records and installed version folders.

#include "updater/updater.hpp"

#include "platform/files.hpp"
#include "support/crypto.hpp"
#include "support/parallel.hpp"
#include "support/unicode.hpp"

#include <exception>
#include <map>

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

bool within(const fs::path& base, const fs::path& resolved) {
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

bool inside(const fs::path& folder, const fs::path& target) {
    return within(platform::real(folder), platform::real(target));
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
    platform::create_folders(root_);
}

void Updater::report(double percent, const std::string& text) const {
    if (progress_) progress_(percent, text);
}

fs::path Updater::folder(const Json& body) const {
    return root_ / "versions" / utf8_path(version(body));
}

std::optional<Release> Updater::local() const {
    fs::path record = root_ / "active.json";
    if (platform::examine(record, true).kind == platform::Entry::Kind::missing) return std::nullopt;
    Json envelope = json::parse_utf8(platform::read(record));
    Json body = verified(envelope, key_);
    return Release{std::move(envelope), std::move(body)};
}

bool Updater::checked(const Json& body, std::stop_token stop) const {
    const fs::path base = folder(body);
    const std::vector<ReleaseFile> listed = files(body);
    const std::size_t count = listed.size();
    std::vector<fs::path> targets;
    targets.reserve(count);
    for (const auto& file : listed)
        targets.push_back(located(base, relative(Json(file.path))));

    // A target that is not itself a link lies inside exactly when its folder
    // does, and a link fails the check anyway: so each folder is resolved once,
    // not every file. An error resolving one belongs to the files under it.
    struct Folder {
        bool inside = false;
        std::exception_ptr error;
    };
    const fs::path resolved = platform::real(base);
    std::map<fs::path, Folder> folders;
    for (const auto& target : targets) {
        auto [entry, added] = folders.try_emplace(target.parent_path());
        if (!added) continue;
        try {
            entry->second.inside = within(resolved, platform::real(entry->first));
        } catch (...) {
            entry->second.error = std::current_exception();
        }
    }

    // The files are read on every core. The answer is the one that a pass in
    // list order gives: the first entry that is damaged or cannot be read
    // decides, and the entries after it need not be read at all.
    enum class State : unsigned char { intact, damaged, failed };
    std::vector<State> states(count, State::intact);
    std::vector<std::exception_ptr> errors(count);
    parallel::Lowest first(count);
    auto settle = [&](std::size_t i, State state) {
        states[i] = state;
        first.offer(i);
    };
    parallel::each(count, [&](std::size_t i, std::size_t) {
        if (i > first.get() || stop.stop_requested()) return;
        try {
            const Folder& parent = folders.at(targets[i].parent_path());
            if (parent.error) std::rethrow_exception(parent.error);
            platform::Entry entry = platform::examine(targets[i]);
            // Still resolved, so that a link that cannot be (a loop) is an error.
            if (entry.kind == platform::Entry::Kind::link) platform::real(targets[i]);
            if (!parent.inside || entry.kind != platform::Entry::Kind::regular ||
                entry.size != listed[i].bytes ||
                crypto::sha256_file(targets[i], stop) != listed[i].sha256)
                settle(i, State::damaged);
        } catch (...) {
            errors[i] = std::current_exception();
            settle(i, State::failed);
        }
    });
    for (std::size_t i = 0; i < count; ++i) {
        if (states[i] == State::failed) std::rethrow_exception(errors[i]);
        if (states[i] == State::damaged) return false;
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
