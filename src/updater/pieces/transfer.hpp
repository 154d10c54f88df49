#pragma once
// The archive's ranges that a plan asks for, many in flight at once through
// the fetcher, their bytes handed over in archive order.

#include "support/log.hpp"
#include "updater/fetcher.hpp"
#include "updater/pieces/plan.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace ostrelin::pieces {

// Requests in flight at once: streams of one HTTP/2 connection, or HTTP/1.1
// connections in all; and the answers' bytes held in all while they wait for
// their turn.
inline constexpr std::size_t STREAMS = 64, CONNECTIONS = 12;
inline constexpr std::uint64_t HELD = 4 * 1024 * 1024;

// Bytes asked for in flight on one connection at least, whatever the link.
inline constexpr std::uint64_t FEW_BYTES = 128 * 1024;
// What each of transfers bringing ranges at once may take: its own HTTP/2
// connection, or its share of the HTTP/1.1 connections; and its share of the
// bytes held, which bounds the install's memory. Over HTTP/2, each keeps in
// flight what link carries in two round trips (FEW_BYTES at least), in
// requests of request bytes, up to STREAMS: on a near link more would only
// take memory, each request in flight holding its buffers and its answer.
// Over HTTP/1.1, one request for each of its connections. Either way, the
// bytes held ahead of the answer in turn are what two round trips carry, a
// part where a round trip is long enough to cost.
http::Concurrency share(std::size_t transfers, const Link& link, std::uint64_t request);

struct Span {
    std::uint64_t first = 0, last = 0;
};

// The mean size of the requests that groups of spans go as, a long span as
// several.
std::uint64_t mean_request(const std::vector<std::vector<Span>>& groups);

// Where an answer that brings the whole archive instead of a range goes: it is
// kept there as the full download. One answer at most is taken, whichever
// asks first.
struct WholeKeeper {
    std::filesystem::path partial;
    std::atomic<bool> claimed{false};
};

// The link as an answer's transfer showed it: its round trip, and its rate
// when its body was long enough to tell; the requests run at once over its
// kind of connection.
Link measured(const http::Timing& timing);

enum class Brought { ranges, whole, halted };

// Asks for spans of the archive at request (its URL, time-outs, floor), of
// archive_bytes in all, and gives each answer's bytes to take in archive
// order, with their position. Only a 206 with exactly the asked
// "Content-Range" serves; anything else is Unusable, but a 200 that brings
// the whole archive, which is written to keeper and returns Brought::whole.
// Ranges cut without an answer are asked for again from where they stopped,
// a few times. Returns Brought::halted once halted() is true.
Brought bring(const Fetcher& fetcher, const http::Request& request,
              const http::Concurrency& concurrency, std::uint64_t archive_bytes,
              const std::vector<Span>& spans,
              const std::function<void(std::uint64_t position, std::string_view bytes)>& take,
              const std::function<bool()>& halted, WholeKeeper& keeper, const Log& log);

} // namespace ostrelin::pieces
