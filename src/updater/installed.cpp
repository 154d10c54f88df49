// A version folder against its list.

#include "updater/installed.hpp"

#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "support/crypto.hpp"
#include "support/parallel.hpp"
#include "support/unicode.hpp"

#include <exception>
#include <algorithm>
#include <map>
#include <memory>
#include <span>

namespace fs = std::filesystem;

namespace ostrelin {

std::string sha(const fs::path& path) {
    return crypto::sha256_file(path);
}

bool contains(const fs::path& base, const fs::path& resolved) {
    auto at = resolved.begin();
    for (const auto& component : base) {
        // weakly_canonical leaves a trailing empty component for a folder written with a final "/".
        if (component.empty()) continue;
        if (at == resolved.end() ||
            !unicode::same_name(platform::utf8(component), platform::utf8(*at)))
            return false;
        ++at;
    }
    return true;
}

bool inside(const fs::path& folder, const fs::path& target) {
    return contains(platform::real(folder), platform::real(target));
}

fs::path located(const fs::path& folder, const std::vector<std::string>& segments) {
    fs::path target = folder;
    for (const auto& segment : segments)
        target /= platform::utf8_path(segment);
    return target;
}

namespace {

// What a check holds in memory for each of its threads.
constexpr std::size_t CHECK_BLOCK = 262'144;

// The thread's block, made on its first file; a file smaller than a block is
// read into as much of it as it needs.
std::span<unsigned char> block(std::unique_ptr<unsigned char[]>& held, std::uint64_t size) {
    if (!held) held = std::make_unique_for_overwrite<unsigned char[]>(CHECK_BLOCK);
    // One byte more than the file, so that its end is seen in the same read.
    return {held.get(), static_cast<std::size_t>(std::min<std::uint64_t>(CHECK_BLOCK, size + 1))};
}

} // namespace

bool intact(const fs::path& base, const std::vector<ReleaseFile>& listed, std::stop_token stop) {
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
            entry->second.inside = contains(resolved, platform::real(entry->first));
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
    // One block per thread, for all its files: blocks allocated anew for each
    // file leave their pages to every thread's heap, which adds up on many cores.
    std::vector<std::unique_ptr<unsigned char[]>> blocks(parallel::workers());
    parallel::each(count, [&](std::size_t i, std::size_t slot) {
        if (i > first.get() || stop.stop_requested()) return;
        try {
            const Folder& parent = folders.at(targets[i].parent_path());
            if (parent.error) std::rethrow_exception(parent.error);
            platform::Entry entry = platform::examine(targets[i]);
            // Still resolved, so that a link that cannot be (a loop) is an error.
            if (entry.kind == platform::Entry::Kind::link) platform::real(targets[i]);
            if (!parent.inside || entry.kind != platform::Entry::Kind::regular ||
                entry.size != listed[i].bytes ||
                crypto::sha256_file(targets[i], block(blocks[slot], entry.size), stop) !=
                    listed[i].sha256)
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

} // namespace ostrelin
