// A program's version read from its bytes: a built image of both kinds, the
// real programs of the build, and images cut short or broken on the way to
// the version resource.

#include "release/program_version.hpp"
#include "support/fixtures.hpp"
#include "support/images.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace ostrelin {
namespace {

using publish::program_version;
using test::Image;
using test::ImageShape;
using test::windows_image;

// Writes value least significant byte first, the order PE fields use, over the four bytes from at.
// The caller keeps at + 3 inside the string, since operator[] checks nothing. Four bytes are
// replaced even where the field meant has two: 0x107 becomes 07 01 00 00, so a caller that must
// keep the upper neighbour has to pass its value in the high half.
void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

TEST(ProgramVersion, BothImageKindsGiveThreeParts) {
    EXPECT_EQ(program_version(windows_image().bytes), "1.2.3");
    // The version has four numbers and the text three: the 9 is dropped. 65535 is the most an
    // unsigned 16-bit part can hold, so a part read as signed would show here.
    EXPECT_EQ(program_version(windows_image({.plus = false, .version = {7, 0, 65535, 9}}).bytes),
              "7.0.65535");
    // Four zeros are still a version, not the absence of one.
    EXPECT_EQ(program_version(windows_image({.version = {0, 0, 0, 0}}).bytes), "0.0.0");
}

TEST(ProgramVersion, EveryShortenedImageGivesNothing) {
    const std::string bytes = windows_image().bytes;
    // The fixed part starts 40 bytes into the version data and is 52 bytes long, so 92 bytes from
    // info must be there. Both calls of windows_image have to give the same layout for this offset
    // to fit bytes.
    const std::size_t needed = windows_image().info + 40 + 52; // the data's end
    for (std::size_t size = 0; size < needed; ++size)
        EXPECT_EQ(program_version(bytes.substr(0, size)), std::nullopt) << size << " bytes";
    // The section's padding is not needed.
    EXPECT_EQ(program_version(bytes.substr(0, needed)), "1.2.3");
}

TEST(ProgramVersion, BrokenImagesGiveNothing) {
    struct Case {
        const char* what;
        std::function<void(Image&)> change;
    };
    // Where a change hits a pair of 16-bit fields, the value carries both: 90 | (52u << 16) sets
    // the length to 90 and the value's length to 52, so only the length is wrong. The small sizes
    // refused sit one or two below the 92 and 52 that the data needs.
    const Case cases[] = {
        {"no MZ", [](Image& i) { i.bytes[0] = 'X'; }},
        {"PE header past the end", [](Image& i) { put32(i.bytes, 0x3C, 0xFFFFFFF0); }},
        {"no PE signature", [](Image& i) { i.bytes[i.pe + 2] = 'X'; }},
        {"unknown optional header", [](Image& i) { put32(i.bytes, i.optional, 0x107); }},
        {"optional header too short",
         [](Image& i) { put32(i.bytes, i.pe + 20, 100 | (1u << 16)); }}, // keeps the characteristics' 1
        {"no resource directory slot", [](Image& i) { put32(i.bytes, i.optional + 108, 2); }},
        {"section table past the end",
         [](Image& i) { put32(i.bytes, i.pe + 4, 0x8664 | (0xFFFFu << 16)); }},
        {"resources outside every section",
         [](Image& i) { put32(i.bytes, i.optional + 112 + 16, 0x9000); }},
        {"section's data past the end", [](Image& i) { put32(i.bytes, i.sections + 20, 0x7FFFFFF0); }},
        {"no version type", [](Image& i) { put32(i.bytes, i.resources + 16, 6); }},
        {"type entry is not a directory",
         [](Image& i) { put32(i.bytes, i.resources + 20, 24); }},
        {"name entry not number 1", [](Image& i) { put32(i.bytes, i.resources + 24 + 16, 2); }},
        {"language entry is a directory",
         [](Image& i) { put32(i.bytes, i.resources + 48 + 20, 0x80000000 | 0); }},
        {"entry counts past the section",
         [](Image& i) { put32(i.bytes, i.resources + 12, 0xFFFF0000); }},
        {"data outside the section", [](Image& i) { put32(i.bytes, i.data_entry, 0x1000 + 0x1F0); }},
        {"data size too small", [](Image& i) { put32(i.bytes, i.data_entry + 4, 91); }},
        {"data size past the section", [](Image& i) { put32(i.bytes, i.data_entry + 4, 0x7FFFFFFF); }},
        {"length shorter than the fixed part", [](Image& i) { put32(i.bytes, i.info, 90 | (52u << 16)); }},
        {"value shorter than the fixed part", [](Image& i) { put32(i.bytes, i.info, 92 | (51u << 16)); }},
        {"another key", [](Image& i) { i.bytes[i.info + 6] = 'W'; }},
        {"no fixed signature", [](Image& i) { i.bytes[i.info + 40] ^= 1; }},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh image, so that its own change is the only break in it.
        Image image = windows_image();
        c.change(image);
        EXPECT_EQ(program_version(image.bytes), std::nullopt) << c.what;
    }
}

TEST(ProgramVersion, TheBuildsOwnPrograms) {
    const char* build = std::getenv("OSTRELIN_TEST_BUILD");
    // Stops the test when the variable is unset, before the null pointer is made into a path.
    ASSERT_NE(build, nullptr);
    const fs::path bootstrap = test::utf8_path(build) / "src" / "bootstrap";
#ifdef _WIN32
    // The bootstrap states the project's version; a program without a
    // version resource (this test) states none.
    EXPECT_EQ(program_version(test::read_file(bootstrap / "OstrelinFR.exe")), OSTRELIN_VERSION);
    EXPECT_EQ(program_version(test::read_file(test::utf8_path(build) / "tests" / "unit" /
                                              "unit_program_version.exe")),
              std::nullopt);
#else
    // An ELF program is no PE image.
    EXPECT_EQ(program_version(test::read_file(bootstrap / "ostrelin-bootstrap")), std::nullopt);
#endif
}

} // namespace
} // namespace ostrelin
