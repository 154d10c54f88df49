// Installing a downloaded release archive into its version folder.

#include "updater/updater.hpp"

#include "platform/files.hpp"
#include "support/parallel.hpp"
#include "support/unicode.hpp"
#include "support/zip.hpp"
#include "updater/contents.hpp"
#include "updater/messages.hpp"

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

// The folders of the targets, each resolved through links, and made, once: a
// release of thousands of files has them in a few folders. Safe between
// threads.
class Folders {
  public:
    fs::path real(const fs::path& path) {
        {
            std::lock_guard hold(lock_);
            if (auto found = real_.find(path); found != real_.end()) return found->second;
        }
        fs::path resolved = platform::real(path);
        std::lock_guard hold(lock_);
        return real_.emplace(path, std::move(resolved)).first->second;
    }

    void make(const fs::path& path) {
        {
            std::lock_guard hold(lock_);
            if (made_.contains(path)) return;
        }
        platform::create_folders(path);
        std::lock_guard hold(lock_);
        made_.insert(path);
    }

  private:
    std::mutex lock_;
    std::map<fs::path, fs::path> real_;
    std::set<fs::path> made_;
};

// Refuses a member before anything is written for it: one that the archive
// records as a link or with another size, a target that is a link, or one
// that would lie outside the version folder (resolved).
void admit(const zip::Member& member, const ReleaseFile& file, const fs::path& target,
           const fs::path& resolved, Folders& folders) {
    // A target that is not a link resolves to its name in its folder.
    if (!recorded_as_listed(member, file) || platform::link(target) ||
        !contains(resolved, folders.real(target.parent_path()) / target.filename()))
        throw UpdateError(messages::MEMBER_REFUSED);
}

// Writes a member's data into target; the digest is taken of the bytes as
// they are written. The member is opened first, so that one that cannot be
// read leaves an existing target as it was.
void write_member(const zip::Archive& reader, std::size_t index, char* block,
                  const fs::path& target, const ReleaseFile& file) {
    zip::Stream stream = reader.open(index);
    platform::File out(target, platform::File::Mode::truncate);
    const std::string digest = streamed(
        stream, block, [&out](const char* data, std::size_t size) { out.write(data, size); });
    out.close();
    if (digest != file.sha256) throw UpdateError(messages::MEMBER_ALTERED);
}

} // namespace

fs::path Updater::extract(const fs::path& archive, const Json& body) const {
    const fs::path base = folder(body);
    platform::create_folders(base);

    const std::vector<ReleaseFile> listed = files(body);
    zip::Archive contents(archive);
    const auto& members = contents.members();
    const std::map<std::string, const ReleaseFile*> expected = matched(members, listed);

    // Members are written on every core; the first one that fails in archive
    // order decides.
    const std::size_t threads = nested(listed) ? 1 : parallel::workers();
    const fs::path resolved = platform::real(base);
    Folders folders;
    zip::each(contents, threads, [&](std::size_t index, const zip::Archive& reader, char* block) {
        const zip::Member& member = members[index];
        const ReleaseFile& file = *expected.at(member.name);
        const fs::path target = located(base, relative(Json(member.name)));
        admit(member, file, target, resolved, folders);
        folders.make(target.parent_path());
        write_member(reader, index, block, target, file);
    });

    std::uint64_t written = 0;
    for (const auto& file : listed)
        written += file.bytes;
    log_("extract: " + std::to_string(members.size()) + " files, " + std::to_string(written) +
         " bytes into versions/" + version(body));
    return base;
}

} // namespace ostrelin
