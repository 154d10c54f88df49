// What a body says of the bootstrap program it carries, and which version is later.

#include "support/crypto.hpp"
#include "support/fixtures.hpp"
#include "updater/renewal.hpp"

#include <gtest/gtest.h>

using namespace ostrelin;

// Three outcomes are kept apart: an empty result when the body has no entry for the asked system,
// a filled one when the entry is usable, and UpdateError when an entry is there but cannot be
// used.
TEST(Carried, ReadsTheMemberForItsSystemAndRefusesWhatItCannotUse) {
    const Json base = test::body_for({{"OstrelinClient.exe", "c"}, {"bootstrap/OstrelinFR.exe", "p"}});
    // Works on a copy of the body, so no case sees the member that an earlier one put in.
    auto with = [&](const Json& member) {
        Json body = base;
        body["bootstrap"] = member;
        return body;
    };
    const Json good{{"path", "bootstrap/OstrelinFR.exe"}, {"version", "1.2.10"}};

    EXPECT_FALSE(carried(base, "windows")) << "no member, nothing carried";
    EXPECT_FALSE(carried(with({{"linux", good}}), "windows")) << "only another system's";
    // The linux entry is a bare 7, which would be unusable, yet the windows lookup succeeds: only
    // the entry of the asked system is judged.
    auto found = carried(with({{"windows", good}, {"linux", 7}}), "windows");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, "1.2.10");
    EXPECT_EQ(found->file.path, "bootstrap/OstrelinFR.exe");
    // The member gives only path and version, so size and hash have to come from the body's own
    // list of files, where this path holds the single byte "p".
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

// Each part counts as a number, from left to right: as text "1.10.0" would sort before "1.9.9",
// but 10 is more than 9. Equal versions are not later than each other, and a leading zero changes
// nothing, so "01.0.0" equals "1.0.0".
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
    // A malformed version throws instead of giving false, so it cannot pass for an old one. A part
    // may have nine digits, as in the table above, but not ten, even though 1234567890 would fit a
    // signed 32-bit integer.
    for (const char* bad : {"", "1.0", "1.0.0.0", "1..0", "a.b.c", "1.0.0-rc1", "1234567890.0.0"})
        EXPECT_THROW(later(bad, "1.0.0"), std::invalid_argument) << bad;
}

// Refused for good only for what is the program's own fault; what the machine
// or this installation may cause stops this renewal only.
TEST(Judged, RefusesOnlyWhatIsTheProgramsOwnFault) {
    using Outcome = Judged::Outcome;
    auto ran = [](bool ended, int status, std::string output, bool crashed = false) {
        platform::Ran r;
        r.ended = ended;
        r.status = status;
        r.output = std::move(output);
        r.crashed = crashed;
        return r;
    };
    // Must name the same version as the one handed to judged() below, since the first line of
    // output is compared with it.
    const std::string right = "ostrelin-bootstrap 2.0.0\n";
    struct Case {
        const char* what;
        platform::Ran ran;
        // The failure of this program's own check, empty when that check passes.
        std::string own;
        Outcome outcome;
        const char* why; // a part of it
    };
    // A crash refuses whatever else is true. A failing own check excuses the program only after
    // the right first line: "something" is refused in spite of it. Without an end, output that
    // could still become the right line, such as "ostrelin-boot", only stops, while "hello"
    // already differs and refuses. Line ends appear as spaces in the reason, hence the space
    // before the closing bracket.
    const Case cases[] = {
        {"passes", ran(true, 0, right + "active: serial 1, version 1.0.0\n"), "", Outcome::passed, ""},
        {"passes without a line end", ran(true, 0, "ostrelin-bootstrap 2.0.0"), "", Outcome::passed, ""},
        {"another version", ran(true, 0, "ostrelin-bootstrap 1.0.0\n"), "", Outcome::refused,
         "status 0 (ostrelin-bootstrap 1.0.0 )"},
        {"nothing said", ran(true, 2, ""), "", Outcome::refused, "status 2 ()"},
        {"another version, this installation unreadable too", ran(true, 1, "something\n"),
         "no active release", Outcome::refused, "status 1"},
        {"a crash", ran(true, 139, right, true), "", Outcome::refused, "a crash"},
        {"a crash while this installation is unreadable", ran(true, 139, right, true),
         "no active release", Outcome::refused, "a crash"},
        {"fails where this program passes", ran(true, 1, right + "refused: bad key\n"), "",
         Outcome::refused, "status 1 (ostrelin-bootstrap 2.0.0 refused: bad key )"},
        {"fails as this program does", ran(true, 1, right + "refused: no active release\n"),
         "no active release", Outcome::stopped, "this program's own check fails as well: no active release"},
        {"no end, nothing said", ran(false, 137, ""), "", Outcome::stopped, "did not end within 20 s"},
        {"no end after the right line", ran(false, 137, right), "", Outcome::stopped,
         "did not end within 20 s"},
        {"no end after a part of a line", ran(false, 137, "ostrelin-boot"), "", Outcome::stopped,
         "did not end"},
        {"no end after another line", ran(false, 137, "hello\n"), "", Outcome::refused,
         "said \"hello\" and did not end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Judged judgement = judged(c.ran, "2.0.0", c.own);
        EXPECT_EQ(judgement.outcome, c.outcome);
        // An empty part is found in every string, so for the passing rows this check proves
        // nothing; the next one demands that their reason be empty.
        EXPECT_NE(judgement.why.find(c.why), std::string::npos) << judgement.why;
        EXPECT_EQ(judgement.why.empty(), c.outcome == Outcome::passed) << judgement.why;
    }
}
