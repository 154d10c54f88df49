// The plan of an install from pieces: steps and ranges, and the choice of the
// whole archive, from what is known; nothing is read or fetched here.

#include "updater/pieces/plan.hpp"

#include "support/crypto.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace ostrelin::pieces {
namespace {

std::string hex(const Digest& digest) {
    return crypto::hex(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Adds the archive's bytes first to last to the ranges, in archive order: one
// range with the last when the gap between them is at most gap.
void reach(std::vector<Range>& ranges, std::uint64_t first, std::uint64_t last,
           std::uint64_t gap) {
    if (!ranges.empty() && first <= ranges.back().last + gap + 1) {
        ranges.back().last = std::max(ranges.back().last, last);
        ++ranges.back().pieces;
    } else {
        ranges.push_back({first, last, 1});
    }
}

} // namespace

void Holdings::hold(const std::string& digest, Location location) {
    auto [found, added] = locations.try_emplace(digest, location);
    if (!added && replaced_by[found->second.source] && !replaced_by[location.source])
        found->second = location;
}

std::uint64_t joined_gap(const Link& link) {
    const double share = link.rate * link.round_trip /
                         static_cast<double>(std::max<std::size_t>(1, link.in_flight));
    if (!(share > 0)) return REQUEST_BYTES;
    return std::max<std::uint64_t>(REQUEST_BYTES, static_cast<std::uint64_t>(std::min(share, 1e15)));
}

double seconds(const Link& link, std::uint64_t bytes, std::size_t requests) {
    const std::size_t in_flight = std::max<std::size_t>(1, link.in_flight);
    const double rounds = static_cast<double>((requests + in_flight - 1) / in_flight);
    const double carried = static_cast<double>(bytes) + static_cast<double>(requests * REQUEST_BYTES);
    return rounds * link.round_trip + (link.rate > 0 ? carried / link.rate : 0.0);
}

Plan plan(const Index& index, const std::vector<bool>& in_place, const Holdings& holdings,
          const Link& link, std::uint64_t archive_bytes) {
    Plan out;
    const std::size_t count = index.members.size();
    // Files are written in archive order, so that fetched pieces come in the
    // order of their ranges.
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return index.members[a].offset < index.members[b].offset;
    });
    std::vector<std::size_t> position(count);
    for (std::size_t k = 0; k < count; ++k)
        position[order[k]] = k;

    const std::uint64_t gap = joined_gap(link);
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = order[k];
        if (in_place[i]) continue;
        const Member& member = index.members[i];
        FilePlan file{i, {}};
        for (std::size_t p = 0; p < member.pieces.size(); ++p) {
            const Piece& piece = member.pieces[p];
            if (piece.length == 0) throw IndexError("the index lists a piece of no bytes");
            Step step{p, std::nullopt};
            if (auto found = holdings.locations.find(hex(piece.sha256));
                found != holdings.locations.end()) {
                // A file of the new folder is a source until its replacement is in place.
                const auto& replaced = holdings.replaced_by[found->second.source];
                if (!replaced || in_place[*replaced] || position[*replaced] >= k)
                    step.local = found->second;
            }
            if (step.local) {
                out.reused += piece.size;
                ++out.reused_pieces;
            } else {
                out.fetched_plain += piece.size;
                ++out.fetched_pieces;
                reach(out.ranges, piece.offset, piece.offset + piece.length - 1, gap);
            }
            file.steps.push_back(step);
        }
        out.files.push_back(std::move(file));
    }
    for (const Range& range : out.ranges)
        out.fetched += range.last - range.first + 1;
    out.seconds = out.ranges.empty() ? 0.0 : seconds(link, out.fetched, out.ranges.size());
    out.whole_seconds = seconds(link, archive_bytes, 1);
    out.whole = out.seconds > out.whole_seconds;
    return out;
}

} // namespace ostrelin::pieces
