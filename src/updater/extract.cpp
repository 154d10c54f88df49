// Installing a downloaded release archive into its version folder.

#include "updater/updater.hpp"

#include "platform/files.hpp"
#include "support/crypto.hpp"
#include "support/parallel.hpp"
#include "support/unicode.hpp"
#include "support/zip.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace ostrelin {

namespace {

// True when a listed path names a folder of another one (data and data/x.bin):
// their order on disk then decides which fails, so they are written one by one.
bool nested(const std::vector<ReleaseFile>& listed) {
    std::set<std::string> files, folders;
    for (const auto& file : listed) {
        std::string key = unicode::fold(file.path);
        for (std::size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1))
            folders.insert(key.substr(0, at));
        files.insert(std::move(key));
    }
    return std::any_of(files.begin(), files.end(),
                       [&](const std::string& key) { return folders.contains(key); });
}

} // namespace

fs::path Updater::extract(const fs::path& archive, const Json& body) const {
    const fs::path base = folder(body);
    platform::create_folders(base);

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

    // Members are written on every core; the first one that fails in archive
    // order decides.
    const std::size_t threads = nested(listed) ? 1 : parallel::workers();
    const fs::path resolved = platform::real(base);
    // Each folder is resolved, and made, once: a release of thousands of
    // files has them in a few folders.
    std::map<fs::path, fs::path> real_folders;
    std::set<fs::path> made;
    std::mutex folders_lock;
    auto real_folder = [&](const fs::path& path) {
        {
            std::lock_guard hold(folders_lock);
            if (auto found = real_folders.find(path); found != real_folders.end())
                return found->second;
        }
        fs::path real = platform::real(path);
        std::lock_guard hold(folders_lock);
        return real_folders.emplace(path, std::move(real)).first->second;
    };
    auto make_folder = [&](const fs::path& path) {
        {
            std::lock_guard hold(folders_lock);
            if (made.contains(path)) return;
        }
        platform::create_folders(path);
        std::lock_guard hold(folders_lock);
        made.insert(path);
    };

    zip::each(contents, threads, [&](std::size_t index, const zip::Archive& reader, char* block) {
        const zip::Member& member = members[index];
        const ReleaseFile& file = *expected.at(member.name);
        const fs::path target = located(base, relative(Json(member.name)));
        // A target that is not a link resolves to its name in its folder.
        if (member.symlink() || platform::link(target) ||
            !within(resolved, real_folder(target.parent_path()) / target.filename()) ||
            member.size != file.bytes)
            throw UpdateError("Fichier de mise à jour refusé");
        make_folder(target.parent_path());

        // Opened first, so that a member that cannot be read leaves an
        // existing target as it was. The digest is taken of the bytes as they
        // are written.
        zip::Stream stream = reader.open(index);
        platform::File out(target, platform::File::Mode::truncate);
        crypto::Sha256 digest;
        while (std::size_t got = stream.read(block, zip::BLOCK)) {
            out.write(block, got);
            digest.update(block, got);
        }
        out.close();
        if (digest.hex() != file.sha256) throw UpdateError("Fichier de mise à jour altéré");
    });

    std::uint64_t written = 0;
    for (const auto& file : listed)
        written += file.bytes;
    log_("extract: " + std::to_string(members.size()) + " files, " + std::to_string(written) +
         " bytes into versions/" + version(body));
    return base;
}

} // namespace ostrelin
