/*
 * Checks the ZIP reader against archives written into a temporary folder, some by a builder and
 * some from raw records whose fields can be set to disagree with the data. A test opens the file
 * as an Archive, compares the member list, then streams members by index and compares the bytes.
 * Errors are expected at three distinct stages: building the Archive when the file or its
 * directory is bad, open() when a member cannot be read, and read() when the data contradicts its
 * record.
 */
#include "support/fixtures.hpp"
#include "support/zip.hpp"
#include "support/zips.hpp"

#include <gtest/gtest.h>

#include <random>

namespace fs = std::filesystem;
namespace zip = ostrelin::zip;
namespace test = ostrelin::test;

namespace {

// The member's whole data, read in blocks of the given size.
std::string drain(const zip::Archive& archive, std::size_t index, std::size_t block = zip::BLOCK) {
    zip::Stream stream = archive.open(index);
    std::string buffer(block, '\0'), content;
    // A count of 0 ends the data. Just count bytes are appended, since a read may fill less than
    // the buffer and leave older bytes behind it.
    while (std::size_t count = stream.read(buffer.data(), buffer.size()))
        content.append(buffer, 0, count);
    return content;
}

std::vector<std::string> names(const zip::Archive& archive) {
    std::vector<std::string> result;
    for (const auto& member : archive.members())
        result.push_back(member.name);
    return result;
}

std::string text(std::size_t size) {
    std::string result;
    for (std::size_t i = 0; result.size() < size; ++i)
        result += "line " + std::to_string(i) + "\n";
    result.resize(size);
    return result;
}

} // namespace

TEST(Zip, ListsMembersInArchiveOrderAndStreamsThem) {
    test::TempDir dir;
    const std::string big = text(3 * zip::BLOCK + 17); // spans several blocks
    test::ZipBuilder(dir / "a.zip")
        .add("z/stored.txt", "stored", {.method = test::Method::store})
        .add("données/ü.txt", big, {.method = test::Method::deflate, .mode = 0100755})
        .add("b.bz2", big, {.method = test::Method::bzip2})
        .add("link", "target", {.mode = 0120777})
        .add("empty", "")
        .close();

    zip::Archive archive(dir / "a.zip");
    const auto& members = archive.members();
    // The order is that of adding, not of sorting: "z/stored.txt" stays ahead of "b.bz2".
    ASSERT_EQ(names(archive), (std::vector<std::string>{"z/stored.txt", "données/ü.txt", "b.bz2",
                                                        "link", "empty"}));
    EXPECT_EQ(members[0].method, zip::STORE);
    EXPECT_EQ(members[1].method, zip::DEFLATE);
    EXPECT_EQ(members[2].method, zip::BZIP2);
    EXPECT_EQ(members[1].size, big.size());
    // The upper 16 bits of the attributes carry the Unix mode, here a regular file with rwxr-xr-x.
    EXPECT_EQ(members[1].attributes >> 16, 0100755u);
    // The name with accents carries the flag, the plain ASCII one does not.
    EXPECT_TRUE(members[1].flags & zip::UTF8);
    EXPECT_FALSE(members[0].flags & zip::UTF8);
    EXPECT_FALSE(members[1].symlink());
    // Mode 0120777 has the file type of a symbolic link; the permission bits play no part in that.
    EXPECT_TRUE(members[3].symlink());
    EXPECT_FALSE(members[4].symlink());

    EXPECT_EQ(drain(archive, 0), "stored");
    EXPECT_EQ(drain(archive, 1), big);
    EXPECT_EQ(drain(archive, 1, 1000), big); // blocks that do not divide the size
    EXPECT_EQ(drain(archive, 2), big);
    EXPECT_EQ(drain(archive, 4), "");
}

TEST(Zip, DecodesNamesByTheirFlag) {
    struct Case {
        std::string raw;
        std::uint16_t flags;
        std::string decoded;
    };
    // The explicit lengths 13 and 6 keep the NUL and what follows it in the raw name; a plain
    // literal would end at the NUL and the cut would go untested.
    const Case cases[] = {
        {"caf\xc3\xa9.txt", zip::UTF8, "café.txt"},
        {"caf\x82.txt", 0, "café.txt"},      // code page 437
        {"caf\xc3\xa9.txt", 0, "caf├⌐.txt"}, // UTF-8 bytes without the flag
        {"\xe0\xe1\xfe\xff", 0, "αß■\u00a0"},
        {"dir\\sub\\a.txt", 0, "dir/sub/a.txt"},
        {std::string("a.txt\0../evil", 13), 0, "a.txt"}, // cut at the NUL
        {std::string("d\\\xc3\xa9\0x", 6), zip::UTF8, "d/é"},
    };
    test::TempDir dir;
    std::vector<test::RawMember> members;
    for (const auto& c : cases) {
        members.push_back(test::stored(c.raw, "x"));
        members.back().flags = c.flags;
    }
    test::write_raw_zip(dir / "names.zip", members);

    zip::Archive archive(dir / "names.zip");
    // Stops the test on a wrong count, as the loop below indexes the members by case.
    ASSERT_EQ(archive.members().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(archive.members()[i].name, cases[i].decoded) << i;
        // The data must be found even where the decoded name differs in length from the raw one,
        // as "a.txt" does with 5 bytes out of 13.
        EXPECT_EQ(drain(archive, i), "x");
    }
}

TEST(Zip, RefusesWhatIsNoArchive) {
    test::TempDir dir;
    auto flagged = test::stored("\xff.txt", "x");
    // The byte 0xff occurs nowhere in valid UTF-8. Without the flag the same name would decode by
    // code page 437.
    flagged.flags = zip::UTF8; // flagged as UTF-8 but is not
    test::write_raw_zip(dir / "bad-name.zip", {flagged});
    test::write_file(dir / "garbage.zip", std::string(1000, 'g'));
    test::write_file(dir / "empty.zip", "");
    test::write_raw_zip(dir / "good.zip", {test::stored("a", "hello")});
    std::string good = test::read_file(dir / "good.zip");
    // With no comment the end record is the last 22 bytes, so dropping 5 leaves just 17 of them.
    test::write_file(dir / "truncated.zip", good.substr(0, good.size() - 5));

    // "missing.zip" is deliberately not written: a file that cannot be opened must raise the same
    // ZipError as a malformed one.
    for (const char* name :
         {"bad-name.zip", "garbage.zip", "empty.zip", "truncated.zip", "missing.zip"})
        EXPECT_THROW(zip::Archive{dir / name}, zip::ZipError) << name;
}

TEST(Zip, DataThatDisagreesWithItsRecordFails) {
    const std::string hello = "hello, world";
    // Takes the member by value, so each case starts from a consistent record and differs from it
    // in one field.
    auto with = [](test::RawMember member, auto change) {
        change(member);
        return member;
    };
    struct Case {
        const char* name;
        test::RawMember member;
    };
    // The text has 12 bytes, so the size cases record 5 or 17. Flipping one bit of the CRC makes
    // it wrong whatever its value.
    const Case cases[] = {
        {"stored, wrong CRC", with(test::stored("a", hello), [](auto& m) { m.crc ^= 1; })},
        {"deflated, wrong CRC", with(test::deflated("a", hello), [](auto& m) { m.crc ^= 1; })},
        {"stored, recorded smaller", with(test::stored("a", hello), [](auto& m) { m.size = 5; })},
        {"stored, recorded larger", with(test::stored("a", hello), [](auto& m) { m.size += 5; })},
        {"deflated, recorded smaller",
         with(test::deflated("a", hello), [](auto& m) { m.size = 5; })},
        {"deflated, recorded larger",
         with(test::deflated("a", hello), [](auto& m) { m.size += 5; })},
        {"deflated, cut stream", with(test::deflated("a", text(100000)),
                                      [](auto& m) { m.data.resize(m.data.size() / 2); })},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::write_raw_zip(dir / "a.zip", {c.member});
        // Opening the archive and the member stays outside EXPECT_THROW: these records look sound,
        // and the error has to come from reading.
        zip::Archive archive(dir / "a.zip");
        zip::Stream stream = archive.open(0);
        std::string block(zip::BLOCK, '\0');
        std::uint64_t delivered = 0;
        // The loop reads on until something throws, because a wrong CRC can be known only once the
        // whole member has been read.
        EXPECT_THROW(while (std::size_t n = stream.read(block.data(), block.size())) delivered += n,
                     zip::ZipError)
            << c.name;
        // Bytes handed out before the error must stay within the recorded size: at most 5 where 5
        // is recorded for 12.
        EXPECT_LE(delivered, c.member.size) << c.name;
    }
}

TEST(Zip, MemberInflatingFarBeyondItsRecordStopsAtOnce) {
    test::TempDir dir;
    // 64 MiB of zeros, recorded as 100 bytes.
    test::RawMember bomb{.name = "bomb",
                         .data = test::deflate_zeros(std::uint64_t{64} << 20),
                         .method = zip::DEFLATE,
                         .crc = 0,
                         .size = 100};
    test::write_raw_zip(dir / "bomb.zip", {bomb});
    zip::Archive archive(dir / "bomb.zip");
    zip::Stream stream = archive.open(0);
    std::string block(zip::BLOCK, '\0');
    // One call, not a loop: a loop would also pass if the error came only after much of the excess
    // had been delivered.
    EXPECT_THROW(stream.read(block.data(), block.size()),
                 zip::ZipError); // the first block shows it
}

TEST(Zip, UnreadableMembersFailWhenOpened) {
    auto with = [](test::RawMember member, auto change) {
        change(member);
        return member;
    };
    test::TempDir dir;
    test::write_raw_zip(
        dir / "a.zip",
        {with(test::stored("encrypted", "hello"), [](auto& m) { m.flags |= zip::ENCRYPTED; }),
         with(test::stored("lzma", "hello"), [](auto& m) { m.method = 14; }),
         with(test::stored("deflate64", "hello"), [](auto& m) { m.method = 9; }),
         with(test::stored("unknown", "hello"), [](auto& m) { m.method = 200; })});
    zip::Archive archive(dir / "a.zip"); // listed all the same
    ASSERT_EQ(names(archive),
              (std::vector<std::string>{"encrypted", "lzma", "deflate64", "unknown"}));
    // open() itself must throw, before any read, so a caller learns of an unsupported member
    // without consuming data.
    for (std::size_t i = 0; i < archive.members().size(); ++i)
        EXPECT_THROW(archive.open(i), zip::ZipError) << archive.members()[i].name;
}

TEST(Zip, ReadsZip64Records) {
    test::TempDir dir;
    const std::string big = text(200000);
    // The final true asks for ZIP64 records, which members this small would not need by their
    // size.
    test::write_raw_zip(dir / "a.zip",
                        {test::stored("a/stored", "hello"), test::deflated("b", big)}, true);
    zip::Archive archive(dir / "a.zip");
    ASSERT_EQ(names(archive), (std::vector<std::string>{"a/stored", "b"}));
    EXPECT_EQ(archive.members()[1].size, big.size());
    EXPECT_EQ(drain(archive, 0), "hello");
    EXPECT_EQ(drain(archive, 1), big);
}

TEST(Zip, FindsTheDirectoryPastACommentThatLooksLikeAnEndRecord) {
    test::TempDir dir;
    test::write_raw_zip(dir / "a.zip", {test::stored("a", "hello")});
    std::string bytes = test::read_file(dir / "a.zip");
    // An end record inside the archive comment, naming one entry at offset 0.
    const std::string fake("PK\x05\x06\0\0\0\0\1\0\1\0\x2e\0\0\0\0\0\0\0\0\0", 22);
    // The last two bytes are the comment's length, 0 so far. They give way to 22 in little-endian
    // order, followed by the 22 bytes of the fake record as the comment.
    bytes.resize(bytes.size() - 2);
    bytes += std::string{static_cast<char>(fake.size()), '\0'} + fake;
    test::write_file(dir / "a.zip", bytes);
    zip::Archive archive(dir / "a.zip");
    // A search backwards from the end meets the fake first, and its own comment length of 0 fits
    // the end of the file, so signature and length alone cannot rule it out.
    ASSERT_EQ(names(archive), std::vector<std::string>{"a"});
    EXPECT_EQ(drain(archive, 0), "hello");
}

// The archive is read through a window of its own: members larger than it,
// members beside it, a directory longer than it and reads in any order must
// all give the same bytes as the members hold.
TEST(Zip, ReadsMembersInAnyOrderAcrossItsReadWindow) {
    test::TempDir dir;
    // The fixed seed gives the same contents on every run.
    std::mt19937_64 random(11);
    auto noise = [&](std::size_t size) {
        // Random bytes hardly compress, so these members stay large in the archive even when
        // deflated.
        std::string bytes(size, '\0');
        for (auto& c : bytes)
            c = static_cast<char>(random());
        return bytes;
    };
    std::vector<std::string> contents = {noise(700'000), "small", noise(300'001), text(900'000),
                                         noise(262'144), ""};
    test::ZipBuilder builder(dir / "a.zip");
    // Even indices are deflated and odd ones stored, so the 900,000 bytes of text at index 3 lie
    // in the archive at full length.
    for (std::size_t i = 0; i < contents.size(); ++i)
        builder.add("m" + std::to_string(i), contents[i],
                    {.method = i % 2 ? test::Method::store : test::Method::deflate});
    // Enough long names that the directory alone outgrows the window.
    const std::string padding(200, 'p');
    // Each name has at least 203 bytes and each directory entry 46 more, which makes over 373,000
    // bytes for the 1500 entries.
    for (int i = 0; i < 1500; ++i) {
        const std::string name = "f/" + padding + std::to_string(i);
        // Keeps contents in step with the member indices: index 6 holds "0" and index 1505 holds
        // "1499".
        contents.push_back(std::to_string(i));
        builder.add(name, contents.back(), {.method = test::Method::store});
    }
    builder.close();

    zip::Archive archive(dir / "a.zip");
    ASSERT_EQ(archive.members().size(), contents.size());
    EXPECT_EQ(archive.members().back().name, "f/" + padding + "1499");
    // Jumps forwards and backwards, from the first member to the last, and reads member 0 twice to
    // show that earlier reads leave nothing behind.
    for (std::size_t index : {3u, 0u, 5u, 2u, 1u, 4u, 1505u, 6u, 0u})
        EXPECT_EQ(drain(archive, index), contents[index]) << index;
    EXPECT_EQ(drain(archive, 0, 100'003), contents[0]);
    // 300,001 is 42,857 times 7 plus 2, so the last read cannot fill its block.
    EXPECT_EQ(drain(archive, 2, 7), contents[2]);
}
