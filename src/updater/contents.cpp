/*
 * Compares an archive with its release's list at three levels: the paths, a member's recorded kind
 * and size, and the digest of its data, which is left to the caller to compare.
 */
#include "updater/contents.hpp"

#include "support/crypto.hpp"
#include "updater/messages.hpp"

#include <algorithm>
#include <set>

namespace ostrelin {

std::map<std::string, const ReleaseFile*> matched(const std::vector<zip::Member>& members,
                                                  const std::vector<ReleaseFile>& listed) {
    std::map<std::string, const ReleaseFile*> expected;
    // The map points into listed, which must outlive it.
    for (const auto& file : listed)
        expected.emplace(file.path, &file);
    std::set<std::string> names;
    for (const auto& member : members)
        names.insert(member.name);
    // Members a, a against listed a, b agree in count, 2 each, but leave one name for two paths.
    // Equal sizes also keep std::equal within expected.
    if (members.size() != listed.size() || names.size() != expected.size() ||
        !std::equal(names.begin(), names.end(), expected.begin(),
                    [](const std::string& name, const auto& entry) { return name == entry.first; }))
        throw UpdateError(messages::UNEXPECTED_CONTENT);
    return expected;
}

bool recorded_as_listed(const zip::Member& member, const ReleaseFile& file) {
    return !member.symlink() && member.size == file.bytes;
}

std::string streamed(zip::Stream& stream, char* block,
                     const std::function<void(const char* data, std::size_t size)>& each) {
    crypto::Sha256 digest;
    while (std::size_t got = stream.read(block, zip::BLOCK)) {
        // The bytes go out before their digest is known, so they stay provisional until the caller
        // has compared it.
        each(block, got);
        digest.update(block, got);
    }
    return digest.hex();
}

} // namespace ostrelin
