// The release archive's transfer into "downloads", resumed from the whole
// blocks that an interrupted run left in the partial archive.

#include "updater/updater.hpp"

#include "platform/files.hpp"
#include "support/crypto.hpp"
#include "updater/messages.hpp"
#include "updater/ranges.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace ostrelin {
namespace {

// The transfer unit: the partial archive grows by whole blocks, one held at a time.
constexpr std::size_t BLOCK = 1'048'576;

struct Wanted {
    std::string archive;
    std::uint64_t bytes = 0;
    std::string digest;
};

// Where the transfer starts, from what the partial archive holds: none when it
// is already the whole archive. One that cannot be used is deleted. A link is
// refused, never followed, as extraction refuses links.
std::optional<std::uint64_t> resumable(const fs::path& part, const Wanted& wanted) {
    using Kind = platform::Entry::Kind;
    const platform::Entry kept = platform::examine(part);
    if (kept.kind == Kind::missing) return 0;
    if (kept.kind != Kind::regular)
        throw fs::filesystem_error(
            "not a regular file", part,
            std::make_error_code(kept.kind == Kind::folder ? std::errc::is_a_directory
                                 : kept.kind == Kind::link
                                     ? std::errc::too_many_symbolic_link_levels
                                     : std::errc::invalid_argument));
    if (kept.size < wanted.bytes) return kept.size;
    if (kept.size == wanted.bytes && sha(part) == wanted.digest) return std::nullopt;
    platform::remove(part);
    return 0;
}

// The answer's body, appended to the partial archive block by block. The
// digest follows the bytes as they are appended, so the finished archive is
// not read again; a resumed one first takes in what is on disk.
class Appending {
  public:
    Appending(fs::path part, const Wanted& wanted, std::uint64_t offset, ProgressFn report)
        : part_(std::move(part)), wanted_(wanted), offset_(offset), count_(offset),
          report_(std::move(report)) {
        block_.reserve(BLOCK);
        if (offset != 0) take_in_prefix();
    }

    // The final answer, before its body.
    void answer(const http::Response& response) {
        if (offset_ != 0 &&
            (response.status != 206 ||
             // The only answer that continues the partial archive where it stops.
             response.header("Content-Range") != content_range(offset_, wanted_.bytes - 1, wanted_.bytes))) {
            platform::remove(part_);
            throw UpdateError(messages::RESUMPTION_REFUSED);
        }
        file_.emplace(part_, platform::File::Mode::append);
    }

    bool body(std::string_view piece) {
        while (!piece.empty()) {
            const std::size_t take = std::min(BLOCK - block_.size(), piece.size());
            block_.append(piece.substr(0, take));
            piece.remove_prefix(take);
            if (block_.size() == BLOCK) append_block();
        }
        return true;
    }

    // The body has ended: the last, shorter block goes out and the file is closed.
    void finish() {
        if (!block_.empty()) append_block();
        file_->close();
        file_.reset();
    }

    // The whole archive arrived, or the partial archive is deleted.
    void verify() {
        if (count_ == wanted_.bytes && running_.hex() == wanted_.digest) return;
        platform::remove(part_);
        throw UpdateError(messages::INCOMPLETE);
    }

    std::uint64_t received() const { return count_ - offset_; }

  private:
    void take_in_prefix() {
        platform::File prefix(part_, platform::File::Mode::read);
        auto held = std::make_unique_for_overwrite<char[]>(crypto::DIGEST_BLOCK);
        while (std::size_t got = prefix.read(held.get(), crypto::DIGEST_BLOCK))
            running_.update(held.get(), got);
        prefix.close();
    }

    void append_block() {
        count_ += block_.size();
        if (count_ > wanted_.bytes) {
            file_.reset();
            platform::remove(part_);
            throw UpdateError(messages::OVERSIZED);
        }
        file_->write(block_.data(), block_.size());
        running_.update(block_.data(), block_.size());
        block_.clear();
        report_(100.0 * static_cast<double>(count_) / static_cast<double>(wanted_.bytes),
                messages::DOWNLOADING);
    }

    fs::path part_;
    const Wanted& wanted_;
    std::uint64_t offset_;
    std::uint64_t count_;
    ProgressFn report_;
    crypto::Sha256 running_;
    std::string block_;
    std::optional<platform::File> file_;
};

} // namespace

fs::path Updater::download(const Json& body) const {
    const Wanted wanted{body.at("archive").get<std::string>(),
                        body.at("bytes").get<std::uint64_t>(),
                        body.at("sha256").get<std::string>()};
    platform::create_folders(data_.downloads());
    const fs::path part = data_.partial(wanted.archive);

    const std::optional<std::uint64_t> offset = resumable(part, wanted);
    if (!offset) {
        log_("download: " + wanted.archive + " already complete, " + std::to_string(wanted.bytes) +
             " bytes");
        return part;
    }

    // A transfer that stays below the floor ends as an interruption: the whole
    // blocks stay for the next start.
    http::Request request{base_ + wanted.archive,
                          {},
                          timeouts_.archive,
                          std::nullopt,
                          http::Floor{timeouts_.floor, timeouts_.floor_period}};
    if (*offset != 0)
        request.headers.emplace_back("Range", range_request(*offset));

    Appending appending(part, wanted, *offset,
                        [this](double percent, const std::string& text) { report(percent, text); });
    log_("download: " + wanted.archive + " from offset " + std::to_string(*offset) + " of " +
         std::to_string(wanted.bytes) + " bytes");
    const auto started = std::chrono::steady_clock::now();
    auto received = [&] {
        return std::to_string(appending.received()) + " bytes received in " +
               duration_and_rate(appending.received(), std::chrono::steady_clock::now() - started);
    };
    try {
        fetcher_->get(
            request, [&](const http::Response& response) { appending.answer(response); },
            [&](std::string_view piece) { return appending.body(piece); });
        appending.finish();
    } catch (...) {
        log_("download: stopped, " + received());
        throw;
    }
    log_("download: " + received());
    appending.verify();
    return part;
}

} // namespace ostrelin
