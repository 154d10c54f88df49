// What installed files hold: each source read once, on a few threads within
// the reading's bound, cut as pack cuts; one place kept for each wanted piece.

#include "updater/pieces/sources.hpp"

#include "platform/files.hpp"
#include "support/crypto.hpp"
#include "support/parallel.hpp"
#include "support/unicode.hpp"
#include "updater/installed.hpp"
#include "updater/pieces/common.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace ostrelin::pieces {
namespace {

// What the readers of installed files may hold between them.
constexpr std::size_t SCAN_MEMORY = 8 * BLOCK;

// What reading a source found: its digest, size, and where the wanted pieces lie.
struct Scanned {
    bool readable = false;
    std::uint64_t size = 0;
    std::string digest;
    std::vector<std::pair<std::string, std::uint64_t>> pieces; // digest, offset
};

// Cuts a file as pack cuts the release's files and hashes each cut, keeping
// those that the index wants; the whole file's digest comes along.
Scanned scan(const fs::path& path, const Chunking& chunking,
             const std::unordered_map<std::string, std::uint64_t>& wanted, unsigned char* buffer,
             std::size_t capacity) {
    Scanned out;
    std::unordered_set<std::string> seen;
    platform::File in(path, platform::File::Mode::read);
    crypto::Sha256 whole;
    std::size_t held = 0;
    bool end = false;
    while (true) {
        while (!end && held < capacity) {
            const std::size_t got = in.read(buffer + held, capacity - held);
            if (got == 0) end = true;
            held += got;
        }
        if (held == 0) break;
        std::size_t at = 0;
        while (at < held && (end || held - at >= chunking.maximum)) {
            const std::size_t size = cut(buffer + at, held - at, chunking);
            if (size == 0 || size > held - at) throw Unusable("the index's chunking cuts nothing");
            crypto::Sha256 piece;
            piece.update(buffer + at, size);
            std::string digest = piece.hex();
            // A digest once per file: a file of one repeated piece keeps one entry.
            if (auto found = wanted.find(digest);
                found != wanted.end() && found->second == size && seen.insert(digest).second)
                out.pieces.emplace_back(std::move(digest), out.size + at);
            at += size;
        }
        whole.update(buffer, at);
        out.size += at;
        std::copy(buffer + at, buffer + held, buffer);
        held -= at;
    }
    in.close();
    out.digest = whole.hex();
    out.readable = true;
    return out;
}

// Every source read once, on several threads, each with its own buffer;
// those known reads none. Errors of the reading that end the attempt are
// given in the order of the sources.
std::vector<Scanned> read_all(const std::vector<Source>& sources, const std::vector<bool>& known,
                              const Chunking& chunking,
                              const std::unordered_map<std::string, std::uint64_t>& wanted,
                              std::size_t& read_files) {
    std::atomic<std::size_t> read{0};
    const std::size_t capacity = BLOCK + chunking.maximum;
    const std::size_t threads =
        std::clamp<std::size_t>(SCAN_MEMORY / capacity, 1, parallel::workers());
    std::vector<std::unique_ptr<unsigned char[]>> buffers(threads);
    std::vector<Scanned> scanned(sources.size());
    std::vector<std::exception_ptr> errors(sources.size());
    parallel::each(
        sources.size(),
        [&](std::size_t i, std::size_t slot) {
            try {
                if (known[i] || !regular(sources[i].path)) return;
                if (!buffers[slot])
                    buffers[slot] = std::make_unique_for_overwrite<unsigned char[]>(capacity);
                ++read;
                scanned[i] = scan(sources[i].path, chunking, wanted, buffers[slot].get(),
                                  capacity);
            } catch (const Unusable&) {
                errors[i] = std::current_exception();
            } catch (const std::bad_alloc&) {
                // The bound of the reading was not enough: this install stops.
                errors[i] = std::current_exception();
            } catch (...) {
                // A file that cannot be read holds no pieces.
            }
        },
        threads);
    buffers.clear();
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
    read_files = read;
    return scanned;
}

// One place for each piece: where files known by digest hold them, then where
// the reading found them.
Holdings holdings_of(const Index& index, const std::vector<Source>& sources,
                     const std::vector<std::pair<std::size_t, std::size_t>>& whole,
                     const std::vector<Scanned>& scanned) {
    Holdings holdings;
    for (const Source& source : sources)
        holdings.replaced_by.push_back(source.replaced_by);
    for (const auto& [i, source] : whole) {
        std::uint64_t at = 0;
        for (const auto& piece : index.members[i].pieces) {
            holdings.hold(hex(piece.sha256), {source, at});
            at += piece.size;
        }
    }
    for (std::size_t source = 0; source < sources.size(); ++source)
        for (const auto& [digest, at] : scanned[source].pieces)
            holdings.hold(digest, {source, at});
    return holdings;
}

} // namespace

bool regular(const fs::path& path) {
    return platform::examine(path).kind == platform::Entry::Kind::regular;
}

Found find(const Index& index, const std::vector<ReleaseFile>& listed, const fs::path& folder,
           const std::vector<ReleaseFile>& installed, const fs::path& installed_folder,
           bool same_folder) {
    std::unordered_map<std::string, std::uint64_t> wanted;
    for (const auto& member : index.members)
        for (const auto& piece : member.pieces)
            wanted.emplace(hex(piece.sha256), piece.size);
    // Sources: the files of the new version folder, which may already be
    // in place (an interrupted install, or the same version), then those
    // of the active release.
    std::vector<Source> sources;
    std::vector<std::optional<std::size_t>> in_place(
        listed.size()); // source of each listed file
    std::set<std::string> seen;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        fs::path path = located(folder, relative(Json(listed[i].path)));
        if (!seen.insert(unicode::fold(listed[i].path)).second) continue;
        in_place[i] = sources.size();
        sources.push_back({std::move(path), i});
    }
    // An installed file listed with the size and digest of a file to
    // assemble holds that file's pieces where the file has them: it need
    // not be read to find them. Its bytes are still checked as they are
    // copied, piece by piece and as a whole.
    std::unordered_map<std::string, std::size_t> by_digest; // digest -> source
    for (const auto& file : installed) {
        if (same_folder && seen.contains(unicode::fold(file.path))) continue;
        seen.insert(unicode::fold(file.path));
        by_digest.emplace(file.sha256 + "/" + std::to_string(file.bytes), sources.size());
        sources.push_back({located(installed_folder, relative(Json(file.path))), std::nullopt});
    }
    std::vector<bool> known(sources.size(), false);
    std::size_t whole_sources = 0;
    std::vector<std::pair<std::size_t, std::size_t>> whole; // listed file, source
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (auto found = by_digest.find(listed[i].sha256 + "/" + std::to_string(listed[i].bytes));
            // Only a regular file is opened as one: a pipe would hold the install.
            found != by_digest.end() && regular(sources[found->second].path)) {
            whole.emplace_back(i, found->second);
            if (!known[found->second]) ++whole_sources;
            known[found->second] = true;
        }

    std::size_t read_files = 0;
    std::vector<Scanned> scanned = read_all(sources, known, index.chunking, wanted, read_files);
    // What only the reading needed is given back before the files are written.
    decltype(wanted)().swap(wanted);
    decltype(seen)().swap(seen);
    decltype(by_digest)().swap(by_digest);

    // The listed files already in place count as installed.
    std::vector<bool> done(listed.size(), false);
    std::uint64_t kept_bytes = 0;
    std::size_t kept_files = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (!in_place[i]) continue;
        const Scanned& found = scanned[*in_place[i]];
        const fs::path& path = sources[*in_place[i]].path;
        if (found.readable && found.size == listed[i].bytes &&
            found.digest == listed[i].sha256 && inside(folder, path)) {
            done[i] = true;
            kept_bytes += listed[i].bytes;
            ++kept_files;
        }
    }

    Holdings holdings = holdings_of(index, sources, whole, scanned);
    decltype(scanned)().swap(scanned);
    return Found{std::move(sources), std::move(holdings), std::move(done), kept_bytes, kept_files,
                 read_files, whole_sources};
}

} // namespace ostrelin::pieces
