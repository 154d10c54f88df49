// The piece index: its bytes both ways, what read refuses, the rolling hash's
// cuts, and the body member that names the index.

#include "support/crypto.hpp"
#include "support/fixtures.hpp"
#include "updater/pieces.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace ostrelin;
using namespace ostrelin::pieces;

namespace {

// Minimum, average and maximum piece size. With at most 1024 bytes to a piece, the 3000 bytes of
// the sample file need at least three.
const Chunking SMALL{64, 256, 1024};

// Turns the hexadecimal text into raw bytes, two digits for each: "0a" becomes 10.
Digest digest_of(std::string_view bytes) {
    const std::string hex = crypto::sha256_hex(bytes);
    Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return digest;
}

// The standard fixes the sequence mt19937 gives for a seed, so the same size and seed give the
// same bytes, and the same cuts, on every run.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// Where cut divides bytes, as the plain sizes of the pieces in order.
std::vector<std::size_t> sizes(std::string_view bytes, const Chunking& chunking) {
    std::vector<std::size_t> out;
    for (std::size_t at = 0; at < bytes.size();) {
        // Each call sees everything from the current position to the end, and has to return at
        // least 1 there or the loop would not advance.
        std::size_t size = cut(reinterpret_cast<const unsigned char*>(bytes.data()) + at,
                               bytes.size() - at, chunking);
        out.push_back(size);
        at += size;
    }
    return out;
}

// Three files: one of several pieces, an empty one, and one stored in one piece.
struct Sample {
    std::vector<ReleaseFile> files;
    Index index;
    std::uint64_t archive_bytes = 0;

    // Lays the members out as they would lie in an archive, with at as the running position. No
    // archive exists: positions and lengths only have to be consistent, while sizes and digests
    // are those of the real contents.
    Sample() {
        const std::string big = noise(3000, 1), small = "client";
        files = {{"data/big.bin", crypto::sha256_hex(big), big.size()},
                 {"empty", crypto::sha256_hex(""), 0},
                 {"OstrelinClient.exe", crypto::sha256_hex(small), small.size()}};
        index.chunking = SMALL;
        std::uint64_t at = 40;
        Member first{at, true, {}};
        std::size_t from = 0;
        for (std::size_t size : sizes(big, SMALL)) {
            // A piece holds its plain size, its place in the archive, the bytes it takes there and
            // its digest. The compressed length is made up: a piece of 1024 bytes takes 1024 / 2 +
            // 7 = 519.
            first.pieces.push_back({size, at, size / 2 + 7, digest_of(big.substr(from, size))});
            at += size / 2 + 7;
            from += size;
        }
        at += 30;
        // An empty file still has one piece, of size 0. It takes 2 bytes in the archive, the
        // length of a raw Deflate stream of nothing.
        Member second{at, true, {{0, at, 2, digest_of("")}}};
        at += 2 + 50;
        // Stored, not deflated, so the length in the archive equals the plain size.
        Member third{at, false, {{small.size(), at, small.size(), digest_of(small)}}};
        index.members = {first, second, third};
        // Leaves 100 bytes after the last piece, which the case of a range past the archive counts
        // on.
        archive_bytes = at + small.size() + 100;
    }
};

// Gives the message read refuses with, or "accepted". Only IndexError is caught, so an exception
// of another type escapes and fails the test.
std::string refusal(std::string_view bytes, const Sample& sample, std::uint64_t archive_bytes) {
    try {
        read(bytes, sample.files, archive_bytes);
    } catch (const IndexError& refused) {
        return refused.what();
    }
    return "accepted";
}

// Writes seven bits to a byte, lowest first, with the high bit set while more follow: 300 becomes
// AC 02. Zero still takes one byte. It is kept apart from the tested code, so the two check each
// other.
std::string varint(std::uint64_t value) {
    std::string out;
    do {
        out.push_back(static_cast<char>((value & 0x7f) | (value > 0x7f ? 0x80 : 0)));
        value >>= 7;
    } while (value != 0);
    return out;
}

} // namespace

TEST(PieceIndex, RoundTripsAndLeavesOutWhatTheListHolds) {
    const Sample sample;
    ASSERT_GT(sample.index.members[0].pieces.size(), 2u);
    const std::string bytes = write(sample.index, sample.files);
    // read takes the file list as well as the bytes, because the index leaves out what the list
    // already says. The same list must therefore be given to both calls.
    EXPECT_EQ(read(bytes, sample.files, sample.archive_bytes), sample.index);

    // Compact: 32 bytes per digest of a piece of several, a few per number, no
    // digest for a member of one piece.
    const std::size_t pieces = sample.index.members[0].pieces.size();
    EXPECT_LE(bytes.size(), 40 + pieces * (32 + 4));

    // The same list with another digest for a one-piece member is another index.
    Sample other;
    other.files[2].sha256 = std::string(64, 'a');
    EXPECT_NE(read(bytes, other.files, sample.archive_bytes), sample.index);
    // And what write would have to drop must agree with the list.
    EXPECT_THROW(write(sample.index, other.files), IndexError);
    Sample shorter;
    // The pieces still add up to 3000 bytes while the list now says 2999.
    shorter.files[0].bytes -= 1;
    EXPECT_THROW(write(sample.index, shorter.files), IndexError);
}

// Starts from a good index and rebuilds it with one part changed at a time. The assertions on the
// layout come first: if the format changes they stop the test, before the cases could be refused
// for the wrong reason.
TEST(PieceIndex, ReadRefusesWhatTheBytesOrTheListCannotHold) {
    const Sample sample;
    const std::string good = write(sample.index, sample.files);
    ASSERT_EQ(refusal(good, sample, sample.archive_bytes), "accepted");

    // Every shorter prefix, and one byte more.
    for (std::size_t size = 0; size < good.size(); ++size)
        EXPECT_NE(refusal(good.substr(0, size), sample, sample.archive_bytes), "accepted") << size;
    EXPECT_NE(refusal(good + '\0', sample, sample.archive_bytes), "accepted");

    // The header, byte by byte: magic, version, chunking, member count.
    const std::string magic = "OSTPIECE";
    auto header = [&](std::uint64_t version, Chunking c, std::uint64_t members) {
        return magic + varint(version) + varint(c.minimum) + varint(c.average) +
               varint(c.maximum) + varint(members);
    };
    // The header is 15 bytes here: 8 of magic, one each for version, minimum and member count, and
    // two each for 256 and 1024.
    const std::string body = good.substr(header(1, SMALL, 3).size());
    ASSERT_EQ(header(1, SMALL, 3) + body, good);

    // The first member: gap 40, deflated, its piece count, then its pieces.
    const std::string pieces = body.substr(3);
    ASSERT_EQ(body.substr(0, 3), varint(40) + varint(1) +
                                     varint(sample.index.members[0].pieces.size()));
    // Everything up to the first member's piece count, so that a case can supply its own count and
    // what follows it.
    const std::string large = header(1, SMALL, 3) + varint(40) + varint(1);

    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t archive_bytes;
        std::string message; // a part of it
    };
    const std::uint64_t archive = sample.archive_bytes;
    std::string flipped = good;
    flipped[0] = 'X';
    // The number past 64 bits has nine bytes that carry 63 bits, and a tenth whose 2 would be bit
    // 64. The bytes 81 00 spell 1, which 01 says shorter. A member's only piece takes its size
    // from the list, so that message names 3000 bytes and not the 1600 written. Taking 101 bytes
    // off the archive leaves the last piece one byte short.
    const Case cases[] = {
        {"empty", "", archive, "not a piece index"},
        {"another magic", flipped, archive, "not a piece index"},
        {"a later version", header(2, SMALL, 3) + body, archive, "version 2, not 1"},
        {"no minimum", header(1, {0, 256, 1024}, 3) + body, archive, "chunking 0/256/1024"},
        {"an average that is no power of two", header(1, {64, 300, 1024}, 3) + body, archive,
         "chunking"},
        {"a maximum below the average", header(1, {64, 256, 200}, 3) + body, archive, "chunking"},
        {"a maximum past 64 MiB", header(1, {64, 256, (64u << 20) + 1}, 3) + body, archive,
         "chunking"},
        {"a member too few", header(1, SMALL, 2) + body, archive, "2 members for 3 listed files"},
        {"a number past 64 bits", magic + std::string(9, '\xff') + "\x02", archive,
         "does not fit in 64 bits"},
        {"a number not in its shortest form", magic + std::string("\x81\x00", 2), archive, "shortest form"},
        {"unknown flags", header(1, SMALL, 3) + varint(40) + varint(3) + body.substr(2), archive,
         "data/big.bin: unknown flags 3"},
        {"no pieces", large + varint(0) + pieces, archive, "data/big.bin: 0 pieces"},
        // A count that no file of 3000 bytes holds, checked before anything is made for it.
        {"more pieces than the file holds", large + varint(1ull << 40) + pieces, archive,
         "data/big.bin: 1099511627776 pieces"},
        // 47 pieces of 64 bytes fit the file, but not the bytes of the index that follow.
        {"more pieces than the index's bytes can list", large + varint(47) + pieces, archive,
         "data/big.bin: 47 pieces"},
        {"one piece past the maximum", large + varint(1) + varint(1600), archive,
         "data/big.bin: piece 1: 3000 bytes"},
        {"a piece below the minimum", large + varint(2) + varint(10) + pieces, archive,
         "data/big.bin: piece 1: 10 bytes"},
        {"a range past the archive", good, archive - 101, "OstrelinClient.exe: a piece reaches past"},
        {"a gap past the archive", header(1, SMALL, 3) + varint(archive + 1) + body.substr(1),
         archive, "data/big.bin: its data reaches past"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message = refusal(c.bytes, sample, c.archive_bytes);
        // An index that read accepts fails here too, as "accepted" contains none of the expected
        // parts.
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_TRUE(message.starts_with("piece index: ")) << message;
    }

    // A stored piece is its plain bytes; a deflated one is never empty.
    Sample stored = sample;
    stored.index.members[2].pieces[0].length += 1;
    stored.index.members[1].pieces[0].length = 0;
    for (std::size_t m : {1, 2}) {
        // Each damaged member goes into its own copy, so that one refusal cannot hide the other.
        // write has to let both through, since it runs outside the try in refusal.
        Sample one = sample;
        one.index.members[m] = stored.index.members[m];
        EXPECT_NE(refusal(write(one.index, one.files), one, archive), "accepted") << m;
    }
}

// A huge listed file lets a count pass the file's bound: the index's own bytes
// bound it, before anything is made for the pieces.
TEST(Index, AHugeCountIsRefusedBeforeItsPiecesAreMade) {
    // At 64 bytes to a piece, a file of 2^40 bytes could have 2^34 pieces, so the file's size does
    // not rule the count out. Only one byte for each piece follows, though, while a digest alone
    // takes 32.
    const std::vector<ReleaseFile> files{{"huge.bin", std::string(64, '0'), 1ull << 40}};
    const std::uint64_t count = 16'777'197;
    const std::string bytes = "OSTPIECE" + varint(1) + varint(SMALL.minimum) +
                              varint(SMALL.average) + varint(SMALL.maximum) + varint(1) +
                              varint(0) + varint(1) + varint(count) +
                              std::string(count, '\0');
    try {
        read(bytes, files, 1ull << 41);
        // Reached only when read returns. The catch is there in place of EXPECT_THROW because the
        // message has to name the bound that refused the count.
        ADD_FAILURE() << "accepted";
    } catch (const IndexError& refused) {
        EXPECT_NE(std::string(refused.what()).find("huge.bin: 16777197 pieces cannot hold"),
                  std::string::npos)
            << refused.what();
    }
}

// packable is narrower than what read takes: the 64/256/1024 of SMALL is read without complaint
// above but is not packable. The average must be a power of two strictly between the other two.
TEST(Index, PackableChunkingsAreThoseOfPacksRange) {
    struct Case {
        Chunking chunking;
        bool packable;
    };
    const Case cases[] = {
        {CHUNKING, true},
        {{4096, 8192, 16384}, true},
        {{4096, 8192, 64u << 20}, true},
        {{4095, 8192, 16384}, false},          // pieces of a few bytes
        {{1, 2, 4}, false},
        {{64, 256, 1024}, false},
        {{4096, 12288, 65536}, false},         // an average that is no power of two
        {{8192, 8192, 65536}, false},          // a minimum that is not below it
        {{4096, 65536, 65536}, false},         // a maximum that is not above it
        {{4096, 8192, (64u << 20) + 1}, false}, // past 64 MiB
        {{0, 0, 0}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(packable(c.chunking), c.packable)
            << c.chunking.minimum << "/" << c.chunking.average << "/" << c.chunking.maximum;
}

TEST(Cut, StaysWithinItsBoundsAndGathersNearTheAverage) {
    const std::string bytes = noise(8 << 20, 7);
    const std::vector<std::size_t> cuts = sizes(bytes, CHUNKING);
    EXPECT_EQ(cuts, sizes(bytes, CHUNKING)) << "the same bytes, the same cuts";
    std::size_t total = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        total += cuts[i];
        EXPECT_LE(cuts[i], CHUNKING.maximum);
        // The last piece is whatever remains and may be shorter than the minimum. Any earlier one
        // must be longer than it, not just equal.
        if (i + 1 < cuts.size()) {
            EXPECT_GT(cuts[i], CHUNKING.minimum);
        }
    }
    EXPECT_EQ(total, bytes.size());
    // The mean may stray from the average, as pieces are held between a minimum and a maximum and
    // the last one is cut short by the end of the data.
    const double mean = static_cast<double>(bytes.size()) / static_cast<double>(cuts.size());
    EXPECT_GT(mean, CHUNKING.average * 0.7);
    EXPECT_LT(mean, CHUNKING.average * 1.5);

    // Bytes that never make the hash match are cut at the maximum; short ones whole.
    const std::string zeros(3 * CHUNKING.maximum + 5, '\0');
    // Three pieces at the maximum use up all but the last 5 bytes.
    EXPECT_EQ(sizes(zeros, CHUNKING),
              (std::vector<std::size_t>{CHUNKING.maximum, CHUNKING.maximum, CHUNKING.maximum, 5}));
    // Input no longer than the minimum comes back whole, whatever it holds.
    EXPECT_EQ(cut(reinterpret_cast<const unsigned char*>(bytes.data()), CHUNKING.minimum, CHUNKING),
              CHUNKING.minimum);
    // With no bytes left the answer is 0, and the null pointer must not be read.
    EXPECT_EQ(cut(nullptr, 0, CHUNKING), 0u);
}

TEST(Cut, AnInsertionChangesOnlyThePiecesNearIt) {
    const std::string before = noise(16 << 20, 11);
    std::string after = before;
    // Shifts everything after byte 5000 by 16 bytes. Cuts at fixed distances from the start would
    // then change nearly every later piece.
    after.insert(5000, "a few bytes more");
    // Collects pieces by content and not by position, so a piece that only moved counts as the
    // same.
    auto pieces = [](const std::string& bytes) {
        std::set<std::string> out;
        std::size_t at = 0;
        for (std::size_t size : sizes(bytes, CHUNKING)) {
            out.insert(bytes.substr(at, size));
            at += size;
        }
        return out;
    };
    const std::set<std::string> old = pieces(before), fresh = pieces(after);
    // The bound of two below means something only when there are many pieces that could have
    // changed.
    ASSERT_GT(old.size(), 50u);
    std::size_t changed = 0;
    for (const auto& piece : fresh)
        changed += old.contains(piece) ? 0 : 1;
    // Allows for the piece that took the insertion and one neighbour, in case the cut between them
    // moved.
    EXPECT_LE(changed, 2u);
}

TEST(Named, TakesAWellFormedMemberAndRefusesAnyOther) {
    const std::string digest(64, 'c');
    Json body{{"archive", "launcher-1.2.3.zip"}};
    // A body without "pieces" is no error: it just names no index.
    EXPECT_EQ(named(body), std::nullopt);

    body["pieces"] = {{"name", "launcher-1.2.3.pieces"}, {"bytes", 1234}, {"sha256", digest}};
    auto found = named(body);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "launcher-1.2.3.pieces");
    EXPECT_EQ(found->bytes, 1234u);
    EXPECT_EQ(found->sha256, digest);

    // After the first, each entry spoils one field and keeps the others well formed, so the
    // refusal can be put down to that field.
    const std::pair<const char*, Json> refused[] = {
        {"not an object", "launcher-1.2.3.pieces"},
        {"no name", {{"bytes", 1}, {"sha256", digest}}},
        {"the archive's suffix", {{"name", "launcher-1.2.3.zip"}, {"bytes", 1}, {"sha256", digest}}},
        {"a folder", {{"name", "../launcher-1.pieces"}, {"bytes", 1}, {"sha256", digest}}},
        {"no version", {{"name", "launcher-.pieces"}, {"bytes", 1}, {"sha256", digest}}},
        {"a name that is no string", {{"name", 7}, {"bytes", 1}, {"sha256", digest}}},
        {"no bytes", {{"name", "launcher-1.pieces"}, {"bytes", 0}, {"sha256", digest}}},
        {"negative bytes", {{"name", "launcher-1.pieces"}, {"bytes", -5}, {"sha256", digest}}},
        {"fractional bytes", {{"name", "launcher-1.pieces"}, {"bytes", 2.5}, {"sha256", digest}}},
        {"bytes as text", {{"name", "launcher-1.pieces"}, {"bytes", "12"}, {"sha256", digest}}},
        {"too many bytes", {{"name", "launcher-1.pieces"}, {"bytes", 1ull << 40}, {"sha256", digest}}},
        {"uppercase digest",
         {{"name", "launcher-1.pieces"}, {"bytes", 1}, {"sha256", std::string(64, 'C')}}},
        {"short digest",
         {{"name", "launcher-1.pieces"}, {"bytes", 1}, {"sha256", std::string(63, 'c')}}},
    };
    // The release itself stays valid whatever its "pieces" holds.
    const publish::PrivateKey key = publish::PrivateKey::generate();
    Json release = test::body_for({{"OstrelinClient.exe", "client"}}, 2, "1.2.3");
    for (const auto& [name, member] : refused) {
        SCOPED_TRACE(name);
        body["pieces"] = member;
        release["pieces"] = member;
        // metadata hands the body back with the bad member still in it. The member is judged only
        // when named is called, so a bad one costs the piece index and not the release.
        EXPECT_TRUE(json::equal(metadata(test::document(key, release), key.public_hex()), release));
        try {
            named(body);
            ADD_FAILURE() << "accepted";
        } catch (const IndexError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with("the release's \"pieces\": "))
                << error.what();
        }
    }
}
