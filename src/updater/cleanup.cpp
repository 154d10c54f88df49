// The data root's clean-up: only what a later start can still use stays.

#include "updater/updater.hpp"

#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "support/unicode.hpp"

#include <vector>

namespace fs = std::filesystem;

namespace ostrelin {

void Updater::clean(const Json& current, const std::optional<Json>& previous,
                    const Json& offered) const {
    std::vector<std::string> versions{version(current)};
    if (previous) versions.push_back(version(*previous));
    // A partial archive is resumed by the next start; a complete one repairs
    // a damaged folder of the offered release without a download.
    const std::vector<std::string> archives{
        DataRoot::partial_name(offered.at("archive").get<std::string>())};

    std::size_t deleted = 0;
    auto sweep = [&](const fs::path& folder, const std::vector<std::string>& keep) {
        const std::string name = platform::utf8(folder.filename());
        const platform::Entry::Kind kind = platform::examine(folder).kind;
        if (kind == platform::Entry::Kind::missing) return;
        if (kind == platform::Entry::Kind::link) {
            // What it leads to is not the data root's to delete.
            log_("clean-up: " + name + " is a link, left alone");
            return;
        }
        for (const auto& entry : platform::list(folder)) {
            const std::string entry_name = platform::utf8(entry.filename());
            bool kept = false;
            for (const auto& wanted : keep)
                kept = kept || unicode::same_name(entry_name, wanted);
            if (kept) continue;
            platform::remove_tree(entry);
            log_("clean-up: deleted " + name + "/" + entry_name);
            ++deleted;
        }
    };
    sweep(data_.versions(), versions);
    sweep(data_.downloads(), archives);
    log_("clean-up: done, " + std::to_string(deleted) + " deleted");
}

} // namespace ostrelin
