// What a body says of the bootstrap program it carries, and which version is later.

#include "support/crypto.hpp"
#include "support/fixtures.hpp"
#include "updater/renewal.hpp"

#include <gtest/gtest.h>

using namespace ostrelin;

TEST(Carried, ReadsTheMemberForItsSystemAndRefusesWhatItCannotUse) {
    const Json base = test::body_for({{"OstrelinClient.exe", "c"}, {"bootstrap/OstrelinFR.exe", "p"}});
    auto with = [&](const Json& member) {
        Json body = base;
        body["bootstrap"] = member;
        return body;
    };
    const Json good{{"path", "bootstrap/OstrelinFR.exe"}, {"version", "1.2.10"}};

    EXPECT_FALSE(carried(base, "windows")) << "no member, nothing carried";
    EXPECT_FALSE(carried(with({{"linux", good}}), "windows")) << "only another system's";
    auto found = carried(with({{"windows", good}, {"linux", 7}}), "windows");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, "1.2.10");
    EXPECT_EQ(found->file.path, "bootstrap/OstrelinFR.exe");
    EXPECT_EQ(found->file.bytes, 1u);
    EXPECT_EQ(found->file.sha256, crypto::sha256_hex("p"));

    const Json refused[] = {
        Json::array(),
        {{"windows", "bootstrap/OstrelinFR.exe"}},
        {{"windows", {{"version", "1.2.10"}}}},
        {{"windows", {{"path", "bootstrap/OstrelinFR.exe"}}}},
        {{"windows", {{"path", "bootstrap/OstrelinFR.exe"}, {"version", "1.2"}}}},
        {{"windows", {{"path", "bootstrap/OstrelinFR.exe"}, {"version", "1.2.x"}}}},
        // Players take other decimal digits in a release's version, not here.
        {{"windows", {{"path", "bootstrap/OstrelinFR.exe"}, {"version", "1.2.\u0663"}}}},
        {{"windows", {{"path", "bootstrap/OstrelinFR.exe"}, {"version", 3}}}},
        // Not a listed file, whatever the case.
        {{"windows", {{"path", "bootstrap/ostrelinfr.exe"}, {"version", "1.2.10"}}}},
        {{"windows", {{"path", "OstrelinFR.exe"}, {"version", "1.2.10"}}}},
    };
    for (const Json& member : refused)
        EXPECT_THROW(carried(with(member), "windows"), UpdateError) << member.dump();
}

TEST(Later, ComparesVersionsNumberByNumber) {
    struct Case {
        const char *a, *b;
        bool later;
    } cases[] = {
        {"1.0.1", "1.0.0", true}, {"1.0.0", "1.0.1", false}, {"1.0.0", "1.0.0", false},
        {"1.10.0", "1.9.9", true}, {"2.0.0", "1.99.99", true}, {"0.0.10", "0.0.9", true},
        {"01.0.0", "1.0.0", false}, {"999999999.0.0", "1.0.0", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(later(c.a, c.b), c.later) << c.a << " after " << c.b;
    for (const char* bad : {"", "1.0", "1.0.0.0", "1..0", "a.b.c", "1.0.0-rc1", "1234567890.0.0"})
        EXPECT_THROW(later(bad, "1.0.0"), std::invalid_argument) << bad;
}
