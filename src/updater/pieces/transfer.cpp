// The plan's ranges in flight: built into requests, their answers checked as
// the only ones that give exactly the range, resumed where the connection
// dropped them, or kept as the full download when the server sent it all.

#include "updater/pieces/transfer.hpp"

#include "platform/files.hpp"
#include "updater/pieces/common.hpp"
#include "updater/ranges.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace ostrelin::pieces {
namespace {

// Times a range that failed without an answer is asked for again in one install.
constexpr int RESUMED = 2;
constexpr std::size_t BLOCK = 1'048'576;

// The whole archive, as a 200 brought it, block by block into the partial archive.
class Keeping {
  public:
    Keeping(WholeKeeper& keeper, std::uint64_t bytes) : keeper_(keeper), bytes_(bytes) {
        if (keeper_.claimed.exchange(true))
            throw Unusable("more than one range was answered with the whole archive");
        platform::create_folders(keeper_.partial.parent_path());
        file_.emplace(keeper_.partial, platform::File::Mode::truncate);
        block_.reserve(BLOCK);
    }
    ~Keeping() {
        if (!file_) return;
        file_.reset();
        platform::remove(keeper_.partial);
    }

    void take(std::string_view bytes) {
        count_ += bytes.size();
        if (count_ > bytes_) throw Unusable("an answer brought more than the whole archive");
        block_.append(bytes);
        if (block_.size() >= BLOCK) flush();
    }

    bool complete() const { return count_ == bytes_; }

    // A complete archive stays as the full download; whether it is the
    // signed one, the download's digest check tells.
    void end() {
        if (count_ != bytes_) throw Unusable("an answer of the whole archive ended early");
        flush();
        file_->close();
        file_.reset();
    }

  private:
    void flush() {
        file_->write(block_.data(), block_.size());
        block_.clear();
    }

    WholeKeeper& keeper_;
    std::uint64_t bytes_;
    std::uint64_t count_ = 0;
    std::string block_;
    std::optional<platform::File> file_;
};

// The answer that brings the whole archive instead of a range: a 200 that
// says nothing of a range, whose length is the archive's when it gives one.
bool whole(const http::Response& response, std::uint64_t archive_bytes) {
    if (response.status != 200 || response.header("Content-Range")) return false;
    const auto length = response.header("Content-Length");
    return !length || *length == std::to_string(archive_bytes);
}

// A long range as parts that run at once over their streams or connections,
// none of which holds much while it waits for its turn.
std::vector<Span> parted(const std::vector<Span>& spans) {
    std::vector<Span> parts;
    for (const Span& span : spans)
        for (std::uint64_t first = span.first; first <= span.last; first += PART)
            parts.push_back({first, std::min(span.last, first + PART - 1)});
    return parts;
}

} // namespace

Link measured(const http::Timing& timing) {
    // Below these the measure says more of the server and the start of the
    // connection than of the link.
    constexpr std::uint64_t MEASURED = 256 * 1024;
    constexpr double RATE = 12.5e6, ROUND_TRIP = 0.020;
    Link link;
    const double waited = static_cast<double>(timing.first_byte.count()) / 1e6;
    const double body = static_cast<double>(timing.body.count()) / 1e6;
    link.round_trip = waited > 0 ? waited : ROUND_TRIP;
    link.rate = timing.bytes >= MEASURED && body > 0 ? static_cast<double>(timing.bytes) / body : RATE;
    link.in_flight = timing.multiplexed ? STREAMS : CONNECTIONS;
    link.connections = timing.multiplexed ? 1 : CONNECTIONS;
    return link;
}

std::uint64_t mean_request(const std::vector<std::vector<Span>>& groups) {
    std::uint64_t bytes = 0, requests = 0;
    for (const auto& spans : groups)
        for (const Span& part : parted(spans)) {
            bytes += part.last - part.first + 1;
            ++requests;
        }
    return requests == 0 ? 0 : bytes / requests;
}

http::Concurrency share(std::size_t transfers, const Link& link, std::uint64_t request) {
    const std::size_t many = std::max<std::size_t>(1, transfers);
    const double carried = std::max(2 * link.rate * link.round_trip, static_cast<double>(FEW_BYTES));
    http::Concurrency each;
    each.connections = std::max<std::size_t>(1, CONNECTIONS / many);
    // Ahead of the answer in turn: what the link carries in two round trips,
    // and a whole part where a round trip costs more than a sixteenth of a
    // part's time, so that the next goes out while one ends. On a near link
    // the writing is slower than the answers: more would only wait in memory.
    const bool far = 16 * link.rate * link.round_trip >= static_cast<double>(PART);
    each.held = std::min<std::uint64_t>(
        HELD / many, std::max<std::uint64_t>(far ? PART : 0, static_cast<std::uint64_t>(carried)));
    // Over HTTP/1.1 a connection carries one request at a time: one more
    // would only wait, with its buffers. Over HTTP/2 the next request goes
    // out while one ends.
    if (link.connections > 1) {
        each.streams = each.connections;
        return each;
    }
    const double wanted = std::ceil(carried / static_cast<double>(std::max<std::uint64_t>(1, request)));
    each.streams = static_cast<std::size_t>(std::clamp(wanted, 2.0, static_cast<double>(STREAMS)));
    return each;
}

Brought bring(const Fetcher& fetcher, const http::Request& request,
              const http::Concurrency& concurrency, std::uint64_t archive_bytes,
              const std::vector<Span>& asked,
              const std::function<void(std::uint64_t, std::string_view)>& take,
              const std::function<bool()>& halted, WholeKeeper& keeper, const Log& log) {
    const std::vector<Span> spans = parted(asked);
    // Where the bytes handed over have reached: the span, and the position in it.
    std::size_t at = 0;
    std::uint64_t position = spans.empty() ? 0 : spans.front().first;
    std::optional<Keeping> keeping;
    bool stopped = false;
    for (int resumed = 0;; ++resumed) {
        if (at < spans.size() && position > spans[at].last && at + 1 < spans.size())
            position = spans[++at].first;
        std::vector<http::Part> parts;
        std::vector<std::string> expected;
        for (std::size_t k = at; k < spans.size() && position <= spans[at].last; ++k) {
            const std::uint64_t first = k == at ? position : spans[k].first;
            http::Part part{request, spans[k].last - first + 1};
            part.request.headers.emplace_back("Range", range_request(first, spans[k].last));
            parts.push_back(std::move(part));
            expected.push_back(content_range(first, spans[k].last, archive_bytes));
        }
        const std::size_t from = at;
        try {
            fetcher.get_all(
                parts,
                [&](std::size_t part, const http::Response& response) {
                    const std::size_t k = from + part;
                    if (k != at) {
                        // The span before ended: it must have brought every byte.
                        if (position != spans[at].last + 1) throw Unusable("a range ended early");
                        at = k;
                        position = spans[k].first;
                    }
                    if (whole(response, archive_bytes)) {
                        keeping.emplace(keeper, archive_bytes);
                        return;
                    }
                    const auto range = response.header("Content-Range");
                    if (response.status != 206 || range != expected[part])
                        throw Unusable("a range was answered with status " +
                                       std::to_string(response.status) + " and Content-Range \"" +
                                       range.value_or("") + "\", not " + expected[part]);
                },
                [&](std::size_t, std::string_view bytes) {
                    if (keeping) {
                        // Once the whole archive is here, the later ranges are not needed.
                        keeping->take(bytes);
                        return !keeping->complete();
                    }
                    if (halted()) {
                        stopped = true;
                        return false;
                    }
                    if (bytes.size() > spans[at].last + 1 - position)
                        throw Unusable("a range brings more than it was asked for");
                    take(position, bytes);
                    position += bytes.size();
                    return true;
                },
                concurrency);
        } catch (const http::HttpError& failed) {
            // A connection dropped without an answer: what came stays, the rest is asked again.
            if (failed.status() != 0 || keeping || resumed == RESUMED || halted()) throw;
            log(std::string("pieces: ") + failed.what() + "; asking again from byte " +
                std::to_string(position));
            continue;
        }
        if (keeping) {
            keeping->end();
            keeping.reset();
            return Brought::whole;
        }
        if (stopped) return Brought::halted;
        if (!spans.empty() && (at != spans.size() - 1 || position != spans.back().last + 1))
            throw Unusable("a range ended early");
        return Brought::ranges;
    }
}

} // namespace ostrelin::pieces
