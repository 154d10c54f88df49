// The update policy's choice as one table: what is installed, what last
// failed, what the service offers and whether the installed files are intact.

#include "updater/decision.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ostrelin;

namespace {

// A release of serial, whose body differs from another of the same serial
// when its client does.
Release release(std::int64_t serial, const std::string& client = "client") {
    Json body{{"serial", serial},
              {"version", std::to_string(serial) + ".0.0"},
              {"files", Json::array({{{"path", "OstrelinClient.exe"}, {"sha256", client}}})}};
    return Release{Json{{"payload", client}}, body};
}

enum class Intact { yes, no };

struct Case {
    const char* what;
    std::optional<Release> active;
    std::optional<Json> failed;
    std::optional<Release> offered;
    Intact intact;
    Choice expected;
    // Whether the answer needed the installed files to be read.
    bool read;
};

} // namespace

TEST(Decision, ChoosesFromWhatIsInstalledFailedAndOffered) {
    const Json failed6{{"serial", 6}};
    const Case cases[] = {
        // First runs: nothing installed, so nothing to read either.
        {"first run", std::nullopt, std::nullopt, release(1), Intact::no, Choice::install, false},
        {"first run, failed record of the offer", std::nullopt, failed6, release(6), Intact::no,
         Choice::install, false},
        {"first run, no offer", std::nullopt, std::nullopt, std::nullopt, Intact::no,
         Choice::nothing, false},

        // A newer serial replaces the active release without reading it.
        {"newer", release(5), std::nullopt, release(6), Intact::yes, Choice::install, false},
        {"newer, active damaged", release(5), std::nullopt, release(6), Intact::no, Choice::install,
         false},

        // The same release again.
        {"same", release(5), std::nullopt, release(5), Intact::yes, Choice::up_to_date, true},
        {"same, damaged", release(5), std::nullopt, release(5), Intact::no, Choice::repair, true},
        {"same serial, other body", release(5), std::nullopt, release(5, "other"), Intact::yes,
         Choice::refuse_changed, false},
        {"same serial, other body, damaged", release(5), std::nullopt, release(5, "other"),
         Intact::no, Choice::refuse_changed, false},

        // An older serial is refused whatever else holds.
        {"rollback", release(5), std::nullopt, release(4), Intact::yes, Choice::refuse_rollback,
         false},
        {"rollback of the failed release", release(5), Json{{"serial", 4}}, release(4), Intact::yes,
         Choice::refuse_rollback, false},

        // The release that last failed is skipped only for an intact one.
        {"failed offer", release(5), failed6, release(6), Intact::yes, Choice::skip_failed, true},
        {"failed offer, active damaged", release(5), failed6, release(6), Intact::no,
         Choice::install, true},
        {"failed record of the active serial", release(5), Json{{"serial", 5}}, release(5),
         Intact::yes, Choice::skip_failed, true},
        {"failed record of another serial", release(5), Json{{"serial", 7}}, release(6),
         Intact::yes, Choice::install, false},
        {"failed serial written as a real number", release(5), Json{{"serial", 6.0}}, release(6),
         Intact::yes, Choice::skip_failed, true},
        {"failed serial written as text", release(5), Json{{"serial", "6"}}, release(6),
         Intact::yes, Choice::install, false},
        {"failed record without a serial", release(5), Json::object(), release(6), Intact::yes,
         Choice::install, false},

        // Nothing usable offered: the installed release when it is intact.
        {"no offer", release(5), std::nullopt, std::nullopt, Intact::yes, Choice::fall_back, true},
        {"no offer, damaged", release(5), std::nullopt, std::nullopt, Intact::no, Choice::nothing,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int asked = 0;
        const Situation situation{c.active ? &*c.active : nullptr, c.failed ? &*c.failed : nullptr,
                                  c.offered ? &*c.offered : nullptr, [&] {
                                      ++asked;
                                      return c.intact == Intact::yes;
                                  }};
        EXPECT_EQ(decide(situation), c.expected);
        EXPECT_EQ(asked > 0, c.read);
        EXPECT_LE(asked, 1);
    }
}

TEST(Decision, AnInstalledReleaseThatCannotBeReadStopsTheChoice) {
    const Release active = release(5);
    const Json failed{{"serial", 6}};
    const Release offered = release(6);
    auto unreadable = []() -> bool { throw std::runtime_error("cannot read"); };
    for (const Release* offer : {&offered, static_cast<const Release*>(nullptr)}) {
        EXPECT_THROW(decide({&active, &failed, offer, unreadable}), std::runtime_error);
    }
    // Where the answer does not matter it is not asked for.
    EXPECT_EQ(decide({&active, nullptr, &offered, unreadable}), Choice::install);
}

TEST(Decision, RefusalsCarryTheirMessages) {
    EXPECT_STREQ(refusal(Choice::refuse_rollback), "Version plus ancienne refusée");
    EXPECT_STREQ(refusal(Choice::refuse_changed), "Version publiée modifiée sans nouveau numéro");
}
