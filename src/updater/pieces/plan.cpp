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

// The time of a way to fetch: with the measured rate shared by the
// connections, and with each connection at that rate. Its parts (a range
// longer than PART goes as several) run over as many connections as there are.
struct Timed {
    double shared = 0.0, each = 0.0;
};

Timed timed(const Link& link, const std::vector<Range>& ranges) {
    std::uint64_t bytes = 0;
    std::size_t parts = 0;
    for (const Range& range : ranges) {
        const std::uint64_t length = range.last - range.first + 1;
        bytes += length;
        parts += static_cast<std::size_t>((length + PART - 1) / PART);
    }
    Link wide = link;
    wide.rate *= static_cast<double>(std::clamp<std::size_t>(link.connections, 1, parts));
    return {seconds(link, bytes, ranges.size()), seconds(wide, bytes, ranges.size())};
}

// Which of the ways takes least from the best of either rate: the link
// cannot tell whether its rate is shared, and a way that is best under one
// can cost several times the best under the other (one range of nearly the
// whole archive over many connections, against many short ranges that wait
// their round trips). The first of equals is taken.
std::size_t choose(const std::vector<Timed>& ways) {
    double shared = ways.front().shared, each = ways.front().each;
    for (const Timed& way : ways) {
        shared = std::min(shared, way.shared);
        each = std::min(each, way.each);
    }
    std::size_t chosen = 0;
    double least = 0.0;
    for (std::size_t k = 0; k < ways.size(); ++k) {
        const double regret = std::max(ways[k].shared - shared, ways[k].each - each);
        if (k == 0 || regret < least) {
            chosen = k;
            least = regret;
        }
    }
    return chosen;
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
    out.gap = gap;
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
    out.whole_seconds = seconds(link, archive_bytes, 1);
    if (!out.ranges.empty()) {
        // The ways, in the order that choose prefers among equals.
        enum Way : std::size_t { apart, whole, spanned };
        const Range span{out.ranges.front().first, out.ranges.back().last, out.fetched_pieces};
        std::vector<Timed> ways{timed(link, out.ranges), {out.whole_seconds, out.whole_seconds}};
        if (link.connections > 1 && out.ranges.size() > 1) ways.push_back(timed(link, {span}));
        const std::size_t way = choose(ways);
        out.whole = way == whole;
        out.spanned = way == spanned;
        if (out.spanned) {
            out.ranges = {span};
            out.gap = archive_bytes;
        }
        out.seconds = ways[out.spanned ? spanned : apart].shared;
    }
    for (const Range& range : out.ranges)
        out.fetched += range.last - range.first + 1;
    return out;
}

} // namespace ostrelin::pieces
