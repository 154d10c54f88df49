// The plan of an install from pieces as one table: releases written as
// strings of piece labels, what installed files hold, the link, and the steps,
// ranges and choice that must come of them.

#include "support/crypto.hpp"
#include "updater/pieces/plan.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace ostrelin;
using namespace ostrelin::pieces;

namespace {

// A member's local header, before its first piece.
constexpr std::uint64_t HEADER = 50;

Digest digest_of(char label) {
    const std::string hex = crypto::sha256_hex(std::string(1, label));
    Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return digest;
}

struct Installed {
    std::string labels{}; // the pieces it holds, in order
    std::optional<std::size_t> replaced_by{}; // the listed file that replaces it
};

const Link FAST{0.0002, 1e9, 64};                   // loopback
const Link FAR{0.080, 12.5e6, 64};                  // 80 ms, 100 Mbit/s, HTTP/2
const Link FAR_HTTP1{0.080, 12.5e6, 6, 6};          // the same over HTTP/1.1
const Link NEAR{0.020, 12.5e6, 64};                 // 20 ms

struct Shape {
    const char* name;
    std::vector<std::string> files; // the release to install, as labels
    std::vector<Installed> installed;
    std::vector<bool> in_place;     // empty: none
    Link link = FAST;
    std::uint64_t piece = 1000;     // bytes of each piece, plain and compressed
    // Expected: each file written, "file:steps", a step being the source it
    // is copied from or '-' when fetched; the ranges as "file.piece-file.piece".
    std::vector<std::string> steps;
    std::vector<std::string> ranges;
    bool whole = false;
};

std::ostream& operator<<(std::ostream& out, const Shape& shape) {
    return out << shape.name;
}

struct Built {
    Index index;
    Holdings holdings;
    std::uint64_t archive = 0;
};

Built build(const Shape& shape) {
    Built out;
    std::uint64_t at = 0;
    for (const std::string& labels : shape.files) {
        Member member;
        at += HEADER;
        member.offset = at;
        member.deflated = false;
        for (char label : labels) {
            member.pieces.push_back({shape.piece, at, shape.piece, digest_of(label)});
            at += shape.piece;
        }
        out.index.members.push_back(member);
    }
    out.archive = at + 500; // the central directory
    for (std::size_t s = 0; s < shape.installed.size(); ++s)
        out.holdings.replaced_by.push_back(shape.installed[s].replaced_by);
    for (std::size_t s = 0; s < shape.installed.size(); ++s)
        for (std::size_t p = 0; p < shape.installed[s].labels.size(); ++p)
            out.holdings.hold(crypto::hex(std::string_view(
                                  reinterpret_cast<const char*>(
                                      digest_of(shape.installed[s].labels[p]).data()),
                                  32)),
                              {s, p * shape.piece});
    return out;
}

// The same plan, written as the table writes it.
std::vector<std::string> steps_of(const Plan& plan) {
    std::vector<std::string> out;
    for (const FilePlan& file : plan.files) {
        std::string text = std::to_string(file.listed) + ":";
        for (const Step& step : file.steps)
            text += step.local ? static_cast<char>('0' + step.local->source) : '-';
        out.push_back(text);
    }
    return out;
}

std::vector<std::string> ranges_of(const Plan& plan, const Index& index) {
    std::map<std::uint64_t, std::string> first, last;
    for (std::size_t f = 0; f < index.members.size(); ++f)
        for (std::size_t p = 0; p < index.members[f].pieces.size(); ++p) {
            const Piece& piece = index.members[f].pieces[p];
            const std::string name = std::to_string(f) + "." + std::to_string(p);
            first[piece.offset] = name;
            last[piece.offset + piece.length - 1] = name;
        }
    std::vector<std::string> out;
    for (const Range& range : plan.ranges)
        out.push_back(first.at(range.first) + "-" + last.at(range.last));
    return out;
}

// count files changed, each between two that are not, a piece each: the
// steps and the ranges of the changed files apart.
Shape alternating(const char* name, int count, Link link, std::uint64_t piece) {
    Shape shape{name, {}, {{""}}, {}, link, piece, {}, {}};
    for (int i = 0; i < 2 * count - 1; ++i) {
        const bool changed = i % 2 == 0;
        shape.files.emplace_back(1, static_cast<char>((changed ? 'A' : 'a') + i / 2));
        if (!changed) shape.installed[0].labels += shape.files.back();
        shape.steps.push_back(std::to_string(i) + (changed ? ":-" : ":0"));
        if (changed) shape.ranges.push_back(std::to_string(i) + ".0-" + std::to_string(i) + ".0");
    }
    return shape;
}

Shape spanned(Shape shape) {
    shape.ranges = {shape.ranges.front().substr(0, shape.ranges.front().find('-')) +
                    shape.ranges.back().substr(shape.ranges.back().find('-'))};
    return shape;
}

const Shape SHAPES[] = {
    {"OneFileReplaced", {"ab", "xy", "ef"}, {{"ab"}, {"cd"}, {"ef"}}, {}, FAST, 1000,
     {"0:00", "1:--", "2:22"}, {"1.0-1.1"}},
    {"OverwrittenInside", {"abXdef"}, {{"abcdef"}}, {}, FAST, 1000, {"0:00-000"}, {"0.2-0.2"}},
    {"InsertedNearTheStart", {"aXYcd"}, {{"abcd"}}, {}, FAST, 1000, {"0:0--00"}, {"0.1-0.2"}},
    {"FilesMoved", {"cd", "ab"}, {{"ab"}, {"cd"}}, {}, FAST, 1000, {"0:11", "1:00"}, {}},
    // Members' headers lie between the pieces: one range spans them.
    {"NothingInCommon", {"xy", "zw"}, {{"ab"}}, {}, FAST, 1000, {"0:--", "1:--"}, {"0.0-1.1"}},
    // The same folder: a file is a source until the file that replaces it is
    // written, in archive order.
    {"SameVersionSwapped", {"cd", "ab"}, {{"ab", 0}, {"cd", 1}}, {}, FAST, 1000,
     {"0:11", "1:--"}, {"1.0-1.1"}},
    {"SameVersionOneFileInPlace", {"ab", "cX"}, {{"ab", 0}, {"cd", 1}}, {true, false}, FAST, 1000,
     {"1:1-"}, {"1.1-1.1"}},
    // A file in place is read at any time, whatever replaces it.
    {"AFileInPlaceIsASourceThroughout", {"ab", "Xa"}, {{"ab", 0}}, {true, false}, FAST, 1000,
     {"1:-0"}, {"1.0-1.0"}},
    // A source of another folder is preferred to one the install replaces.
    {"ASourceNoFileReplacesIsPreferred", {"cd", "ab"}, {{"ab", 0}, {"ab"}, {"cd", 1}}, {}, FAST,
     1000, {"0:22", "1:11"}, {}},
    // A piece between two to fetch costs less than a request.
    {"AfterASkippedRelease", {"aXcY"}, {{"abcd"}}, {}, FAST, 1000, {"0:0-0-"}, {"0.1-0.3"}},
    {"UpToDate", {"ab"}, {{"ab", 0}}, {true}, FAST, 1000, {}, {}},
    // Changes spread over the release, a file in three: apart over HTTP/2,
    // where each request costs a share of the round trip, joined over few
    // HTTP/1.1 connections, where a gap of two files costs less.
    {"ScatteredFar", {"A", "b", "c", "D", "e", "f", "G"}, {{"bcefh"}}, {}, FAR, 10000,
     {"0:-", "1:0", "2:0", "3:-", "4:0", "5:0", "6:-"}, {"0.0-0.0", "3.0-3.0", "6.0-6.0"}},
    {"ScatteredNear", {"A", "b", "c", "D", "e", "f", "G"}, {{"bcefh"}}, {}, NEAR, 10000,
     {"0:-", "1:0", "2:0", "3:-", "4:0", "5:0", "6:-"}, {"0.0-0.0", "3.0-3.0", "6.0-6.0"}},
    {"ScatteredFarOverHttp1", {"A", "b", "c", "D", "e", "f", "G"}, {{"bcefh"}}, {}, FAR_HTTP1,
     10000, {"0:-", "1:0", "2:0", "3:-", "4:0", "5:0", "6:-"}, {"0.0-6.0"}},
    // Over HTTP/1.1 connections, whose rate may be each one's or shared: a
    // few changes far apart stay apart, as many requests as connections cost
    // one round trip whichever it is; many are spanned by one range, which
    // costs little more than the ranges apart at a shared rate, and a small
    // part of their time at each connection's.
    alternating("FewFarApartOverHttp1StayApart", 3, FAR_HTTP1, 200000),
    spanned(alternating("ManyFarApartOverHttp1AreSpanned", 25, {0.080, 12.5e6, 12, 12}, 100000)),
    // Every piece to fetch and no gap worth a request: one range of nearly
    // the whole archive still costs less than the whole.
    {"EverythingFetchedAsOneRange", {"AB", "CD"}, {}, {}, FAR, 10000, {"0:--", "1:--"},
     {"0.0-1.1"}},
    // One connection over a long round trip: a gap of half a megabyte costs
    // less than a request.
    {"OneConnectionJoinsAcrossLongGaps",
     {"AbcB", "dCef", "Dg"},
     {{"bcdefg"}},
     {},
     {0.5, 12.5e6, 1},
     1000,
     {"0:-00-", "1:0-00", "2:-0"},
     {"0.0-2.0"},
     false},
    // More requests than streams, each costing more on the wire than the
    // gap it saves: the whole archive takes less time.
    {"FewStreamsAndSmallGapsTakeTheWholeArchive",
     {"A", "b", "c", "D", "e", "f", "G", "h", "i", "J", "k", "l", "M"},
     {{"bcefhikl"}},
     {},
     {0.010, 1e6, 4},
     1300,
     {"0:-", "1:0", "2:0", "3:-", "4:0", "5:0", "6:-", "7:0", "8:0", "9:-", "10:0", "11:0", "12:-"},
     {"0.0-0.0", "3.0-3.0", "6.0-6.0", "9.0-9.0", "12.0-12.0"},
     true},
};

struct Plans : ::testing::TestWithParam<Shape> {};

TEST_P(Plans, GiveTheirStepsRangesAndChoice) {
    const Shape& shape = GetParam();
    const Built built = build(shape);
    std::vector<bool> in_place = shape.in_place;
    in_place.resize(shape.files.size(), false);
    const Plan made = plan(built.index, in_place, built.holdings, shape.link, built.archive);
    EXPECT_EQ(steps_of(made), shape.steps);
    EXPECT_EQ(ranges_of(made, built.index), shape.ranges);
    EXPECT_EQ(made.whole, shape.whole);
    std::uint64_t fetched = 0;
    for (const Range& range : made.ranges)
        fetched += range.last - range.first + 1;
    EXPECT_EQ(made.fetched, fetched);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Plans, ::testing::ValuesIn(SHAPES),
                         [](const auto& info) { return std::string(info.param.name); });

// The join follows the link: a share of the round trip's bytes, never below
// what a request costs on the wire.
TEST(Plan, JoinsAcrossWhatAShareOfARoundTripCarries) {
    EXPECT_EQ(joined_gap(FAR), 15625u);
    EXPECT_EQ(joined_gap(FAR_HTTP1), 166666u);
    EXPECT_EQ(joined_gap(FAST), 3125u);
    EXPECT_EQ(joined_gap({0.0001, 1e9, 64}), REQUEST_BYTES);
    EXPECT_EQ(joined_gap({}), REQUEST_BYTES);
}

TEST(Plan, APieceOfNoBytesIsRefused) {
    Index index;
    index.members.push_back({50, false, {{10, 50, 0, digest_of('a')}}});
    Holdings none;
    EXPECT_THROW(plan(index, {false}, none, FAST, 1000), IndexError);
}

} // namespace
