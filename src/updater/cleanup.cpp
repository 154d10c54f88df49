// The data root's clean-up: only what a later start can still use stays.

#include "updater/updater.hpp"

#include "platform/files.hpp"
#include "support/unicode.hpp"

#include <vector>

namespace fs = std::filesystem;

namespace ostrelin {

namespace {

std::string utf8_name(const fs::path& path) {
    std::u8string name = path.filename().u8string();
    return std::string(name.begin(), name.end());
}

} // namespace

void Updater::clean(const Json& current, const std::optional<Json>& previous,
                    const Json& offered) const {
    std::vector<std::string> versions{version(current)};
    if (previous) versions.push_back(version(*previous));
    // A partial archive is resumed by the next start; a complete one repairs
    // a damaged folder of the offered release without a download.
    const std::vector<std::string> archives{offered.at("archive").get<std::string>() + ".part"};

    std::size_t deleted = 0;
    auto sweep = [&](const char* name, const std::vector<std::string>& keep) {
        const fs::path folder = root_ / name;
        const platform::Entry::Kind kind = platform::examine(folder).kind;
        if (kind == platform::Entry::Kind::missing) return;
        if (kind == platform::Entry::Kind::link) {
            // What it leads to is not the data root's to delete.
            log_(std::string("clean-up: ") + name + " is a link, left alone");
            return;
        }
        for (const auto& entry : platform::list(folder)) {
            const std::string entry_name = utf8_name(entry);
            bool kept = false;
            for (const auto& wanted : keep)
                kept = kept || unicode::same_name(entry_name, wanted);
            if (kept) continue;
            platform::remove_tree(entry);
            log_(std::string("clean-up: deleted ") + name + "/" + entry_name);
            ++deleted;
        }
    };
    sweep("versions", versions);
    sweep("downloads", archives);
    log_("clean-up: done, " + std::to_string(deleted) + " deleted");
}

} // namespace ostrelin
