#pragma once
// The plan of an install from pieces: for each file to write, where each of
// its pieces comes from (an installed file, or the archive), and the ranges
// of the archive to ask for; or the whole archive, when that costs less time.
// No I/O: what installed files hold and what the link is like come in.

#include "updater/pieces.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrelin::pieces {

// Where a piece's plain bytes lie in an installed file (a source).
struct Location {
    std::size_t source = 0;
    std::uint64_t at = 0;
    bool operator==(const Location&) const = default;
};

// What the installed files hold.
struct Holdings {
    // For each source, the listed file of the release being installed that
    // will replace it; none for a file that is only ever read.
    std::vector<std::optional<std::size_t>> replaced_by;
    // A piece's digest (hexadecimal) -> one place that holds it.
    std::unordered_map<std::string, Location> locations;

    // Keeps location for digest unless one is known: one that no file
    // replaces is preferred, since it can be read at any point of the install.
    void hold(const std::string& digest, Location location);
};

// The link to the service, as the start measured it.
struct Link {
    double round_trip = 0.0; // seconds
    double rate = 0.0;       // bytes a second
    std::size_t in_flight = 1; // requests that run at once
    // The connections they run over: one for the streams of HTTP/2. Over
    // several, the rate measured on one may be the link's in all (a line's
    // limit) or each connection's own (a server's).
    std::size_t connections = 1;
};

// A range longer than this goes as several requests, which run at once.
inline constexpr std::uint64_t PART = 1024 * 1024;

// One piece of a file: copied from an installed file, or fetched.
struct Step {
    std::size_t piece = 0; // in its member's pieces
    std::optional<Location> local;
    bool operator==(const Step&) const = default;
};

struct FilePlan {
    std::size_t listed = 0; // in the body's "files"
    std::vector<Step> steps;
    bool operator==(const FilePlan&) const = default;
};

// One request: the archive's bytes first to last, bringing pieces pieces.
struct Range {
    std::uint64_t first = 0, last = 0;
    std::size_t pieces = 0;
    bool operator==(const Range&) const = default;
};

struct Plan {
    std::vector<FilePlan> files; // to write, in archive order
    std::vector<Range> ranges;   // in archive order
    bool whole = false;          // the whole archive costs less time
    // One range from the first piece fetched to the last, in place of ranges
    // apart, over several connections (see choose in plan.cpp).
    bool spanned = false;
    std::uint64_t gap = 0; // the ranges span the gaps up to this between pieces
    std::uint64_t reused = 0, fetched = 0; // plain bytes copied, compressed bytes asked for
    std::size_t reused_pieces = 0, fetched_pieces = 0;
    std::uint64_t fetched_plain = 0;
    double seconds = 0.0, whole_seconds = 0.0; // the costs compared
};

// Ranges closer than this are joined, whatever the link: a request and its
// answer's head cost about this much on the wire.
inline constexpr std::uint64_t REQUEST_BYTES = 2048;

// The gap between two pieces that one range spans rather than making two
// requests: what the link carries in the share of a round trip that one
// request costs among those in flight.
std::uint64_t joined_gap(const Link& link);

// The time a transfer of bytes in requests takes over link, at its rate.
double seconds(const Link& link, std::uint64_t bytes, std::size_t requests);

// The plan for the listed files of index that are not in_place (one flag a
// listed file), from what holdings hold, over link, for an archive of
// archive_bytes. A source that a listed file replaces is read only until that
// file is written: files are written in archive order, each replacing its
// source once whole. Throws IndexError for a piece of no bytes.
Plan plan(const Index& index, const std::vector<bool>& in_place, const Holdings& holdings,
          const Link& link, std::uint64_t archive_bytes);

} // namespace ostrelin::pieces
