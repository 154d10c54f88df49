// Installing a downloaded release archive into its version folder.

#include "updater/updater.hpp"

#include "platform/files.hpp"
#include "support/zip.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace ostrelin {

fs::path Updater::extract(const fs::path& archive, const Json& body) const {
    const fs::path base = folder(body);
    fs::create_directories(base);

    const std::vector<ReleaseFile> listed = files(body);
    std::map<std::string, const ReleaseFile*> expected;
    for (const auto& file : listed)
        expected.emplace(file.path, &file);

    // The archive holds exactly the listed files: no directory entries, no
    // duplicates, nothing else.
    zip::Archive contents(archive);
    const auto& members = contents.members();
    std::set<std::string> names;
    for (const auto& member : members)
        names.insert(member.name);
    if (members.size() != listed.size() || names.size() != expected.size() ||
        !std::equal(names.begin(), names.end(), expected.begin(),
                    [](const std::string& name, const auto& entry) { return name == entry.first; }))
        throw UpdateError("Contenu de mise à jour inattendu");

    std::vector<char> block(zip::BLOCK);
    std::uint64_t written = 0;
    for (std::size_t index = 0; index < members.size(); ++index) {
        const zip::Member& member = members[index];
        const ReleaseFile& file = *expected.at(member.name);
        const fs::path target = located(base, relative(Json(member.name)));
        if (member.symlink() || platform::link(target) || !inside(base, target) ||
            member.size != file.bytes)
            throw UpdateError("Fichier de mise à jour refusé");
        fs::create_directories(target.parent_path());

        // Opened first, so that a member that cannot be read leaves an existing
        // target as it was.
        zip::Stream stream = contents.open(index);
        platform::File out(target, platform::File::Mode::truncate);
        while (std::size_t count = stream.read(block.data(), block.size()))
            out.write(block.data(), count);
        out.close();

        if (sha(target) != file.sha256) throw UpdateError("Fichier de mise à jour altéré");
        written += file.bytes;
    }
    log_("extract: " + std::to_string(members.size()) + " files, " + std::to_string(written) +
         " bytes into versions/" + version(body));
    return base;
}

} // namespace ostrelin
