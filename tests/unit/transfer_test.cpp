// What each transfer that brings ranges may keep in flight, as a table: the
// link's round trips in requests and in bytes held ahead, within the bounds
// and their shares.

#include "updater/pieces/transfer.hpp"

#include <gtest/gtest.h>

using namespace ostrelin;
using namespace ostrelin::pieces;

namespace {

struct Case {
    const char* name;
    std::size_t transfers;
    Link link;
    std::uint64_t request;
    std::size_t streams, connections;
    std::uint64_t held;
};

const Link LOOPBACK{0.0003, 12.5e6, 64};
const Link NEAR{0.020, 12.5e6, 64};
const Link FAR{0.080, 12.5e6, 64};
const Link LOOPBACK_HTTP1{0.0003, 12.5e6, CONNECTIONS, CONNECTIONS};
const Link FAR_HTTP1{0.080, 12.5e6, CONNECTIONS, CONNECTIONS};
const auto TWO_FAR_ROUND_TRIPS = static_cast<std::uint64_t>(2 * 12.5e6 * 0.080);

const Case CASES[] = {
    // 2 × 12.5 MB/s × 80 ms is 122 requests of 16 KiB, past the bound of
    // streams; held ahead, those two round trips' bytes.
    {"far", 1, FAR, 16384, STREAMS, CONNECTIONS, TWO_FAR_ROUND_TRIPS},
    // At 20 ms a round trip is a quarter of a part's time: a whole part ahead.
    {"near", 1, NEAR, 16384, 31, CONNECTIONS, PART},
    // On loopback the writing is slower than the answers: little ahead.
    {"loopback", 1, LOOPBACK, 16384, 8, CONNECTIONS, FEW_BYTES},
    // Over HTTP/1.1, a request for each connection, whatever the link.
    {"loopback_http1", 1, LOOPBACK_HTTP1, 16384, CONNECTIONS, CONNECTIONS, FEW_BYTES},
    {"loopback_http1_shared", 3, LOOPBACK_HTTP1, 16384, CONNECTIONS / 3, CONNECTIONS / 3, FEW_BYTES},
    {"far_http1_shared", 3, FAR_HTTP1, 16384, CONNECTIONS / 3, CONNECTIONS / 3, HELD / 3},
    {"loopback_shared", 3, LOOPBACK, 16384, 8, CONNECTIONS / 3, FEW_BYTES},
    {"far_shared", 3, FAR, 16384, STREAMS, CONNECTIONS / 3, HELD / 3},
    // Two round trips at 80 ms are two parts; a near link has streams for
    // one more than the one that ends, and on loopback too few bytes held
    // ahead to start it.
    {"far_parts", 1, FAR, PART, 2, CONNECTIONS, TWO_FAR_ROUND_TRIPS},
    {"loopback_parts", 1, LOOPBACK, PART, 2, CONNECTIONS, FEW_BYTES},
    {"loopback_http1_parts", 1, LOOPBACK_HTTP1, PART, CONNECTIONS, CONNECTIONS, FEW_BYTES},
    {"no_request", 1, NEAR, 0, STREAMS, CONNECTIONS, PART},
    {"more_than_connections", 20, FAR, 16384, STREAMS, 1, HELD / 20},
};

class Shares : public ::testing::TestWithParam<Case> {};

TEST_P(Shares, KeepTwoRoundTripsInFlightWithinTheBounds) {
    const Case& c = GetParam();
    const http::Concurrency each = share(c.transfers, c.link, c.request);
    EXPECT_EQ(each.streams, c.streams);
    EXPECT_EQ(each.connections, c.connections);
    EXPECT_EQ(each.held, c.held);
}

INSTANTIATE_TEST_SUITE_P(Links, Shares, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
