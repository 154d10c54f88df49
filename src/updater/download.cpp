// The release archive's transfer into "downloads", resumed from the whole
// blocks that an interrupted run left in the partial archive.

#include "platform/files.hpp"
#include "support/crypto.hpp"
#include "support/http.hpp"
#include "updater/updater.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace ostrelin {
namespace {

// The transfer unit: the partial archive grows by whole blocks, one held at a time.
constexpr std::size_t BLOCK = 1'048'576;

const std::string PROGRESS = "Mise à jour du lanceur…";
const std::string REFUSED = "Reprise de téléchargement refusée";
const std::string OVERSIZED = "Téléchargement trop volumineux";
const std::string DAMAGED = "La mise à jour est incomplète ou altérée";

// The only answer that continues the partial archive where it stops.
std::string expected_range(std::uint64_t offset, std::uint64_t bytes) {
    return "bytes " + std::to_string(offset) + "-" + std::to_string(bytes - 1) + "/" +
           std::to_string(bytes);
}

} // namespace

fs::path Updater::download(const Json& body) const {
    const auto archive = body.at("archive").get<std::string>();
    const auto bytes = body.at("bytes").get<std::uint64_t>();
    const auto digest = body.at("sha256").get<std::string>();

    const fs::path downloads = root_ / "downloads";
    platform::create_folders(downloads);
    const fs::path part = downloads / fs::path(archive + ".part");

    std::uint64_t offset = 0;
    const platform::Entry kept = platform::examine(part, true);
    if (kept.kind != platform::Entry::Kind::missing) {
        if (kept.kind != platform::Entry::Kind::regular)
            throw fs::filesystem_error(
                "not a regular file", part,
                std::make_error_code(kept.kind == platform::Entry::Kind::folder
                                         ? std::errc::is_a_directory
                                         : std::errc::invalid_argument));
        const std::uint64_t size = kept.size;
        if (size > bytes) {
            platform::remove(part);
        } else if (size == bytes) {
            if (sha(part) == digest) {
                log_("download: " + archive + " already complete, " + std::to_string(bytes) +
                     " bytes");
                return part;
            }
            platform::remove(part);
        } else {
            offset = size;
        }
    }

    // The digest follows the bytes as they are appended, so the finished
    // archive is not read again; a resumed one first takes in what is on disk.
    crypto::Sha256 running;
    if (offset != 0) {
        platform::File prefix(part, platform::File::Mode::read);
        auto held = std::make_unique_for_overwrite<char[]>(crypto::DIGEST_BLOCK);
        while (std::size_t got = prefix.read(held.get(), crypto::DIGEST_BLOCK))
            running.update(held.get(), got);
        prefix.close();
    }

    // A transfer that stays below the floor ends as an interruption: the whole
    // blocks stay for the next start.
    http::Request request{base_ + archive,
                          {},
                          timeouts_.archive,
                          std::nullopt,
                          http::Floor{timeouts_.floor, timeouts_.floor_period}};
    if (offset != 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");

    std::optional<platform::File> file;
    std::string block;
    block.reserve(BLOCK);
    std::uint64_t count = offset;

    auto write = [&] {
        count += block.size();
        if (count > bytes) {
            file.reset();
            platform::remove(part);
            throw UpdateError(OVERSIZED);
        }
        file->write(block.data(), block.size());
        running.update(block.data(), block.size());
        block.clear();
        report(100.0 * static_cast<double>(count) / static_cast<double>(bytes), PROGRESS);
    };

    log_("download: " + archive + " from offset " + std::to_string(offset) + " of " +
         std::to_string(bytes) + " bytes");
    const auto started = std::chrono::steady_clock::now();
    auto received = [&] {
        std::uint64_t got = count - offset;
        return std::to_string(got) + " bytes received in " +
               duration_and_rate(got, std::chrono::steady_clock::now() - started);
    };
    try {
        http::get(
            request,
            [&](const http::Response& response) {
                if (offset != 0 && (response.status != 206 || response.header("Content-Range") !=
                                                                  expected_range(offset, bytes))) {
                    platform::remove(part);
                    throw UpdateError(REFUSED);
                }
                file.emplace(part, platform::File::Mode::append);
            },
            [&](std::string_view piece) {
                while (!piece.empty()) {
                    const std::size_t take = std::min(BLOCK - block.size(), piece.size());
                    block.append(piece.substr(0, take));
                    piece.remove_prefix(take);
                    if (block.size() == BLOCK) write();
                }
                return true;
            });

        if (!block.empty()) write();
        file->close();
        file.reset();
    } catch (...) {
        log_("download: stopped, " + received());
        throw;
    }
    log_("download: " + received());

    if (count != bytes || running.hex() != digest) {
        platform::remove(part);
        throw UpdateError(DAMAGED);
    }
    return part;
}

} // namespace ostrelin
