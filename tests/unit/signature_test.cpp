// Whether a new program is signed as the running one, over every pair of
// states; the signatures themselves are read under Wine (tests/windows).

#include "platform/signature.hpp"

#include <gtest/gtest.h>

namespace ostrelin {
namespace {

using platform::Signature;
using State = Signature::State;

TEST(Signature, SignedAlikeTable) {
    const Signature none{};
    const Signature a{State::valid, "DER of A", ""};
    const Signature b{State::valid, "DER of B", ""};
    const Signature a_broken{State::invalid, "DER of A", "the file was changed after it was signed"};
    const Signature unreadable{State::invalid, "", "cannot open the program"};
    // A running program that verifies with no certificate read compares with nothing.
    const Signature a_without{State::valid, "", ""};
    struct Case {
        const char* what;
        const Signature& running;
        const Signature& candidate;
        bool accepted;
        const char* why; // a part of the reason given
    };
    const Case cases[] = {
        {"unsigned, unsigned", none, none, true, ""},
        {"unsigned, signed", none, a, true, ""},
        {"unsigned, broken", none, a_broken, true, ""},
        {"A, A", a, a, true, ""},
        {"A, B", a, b, false, "another certificate"},
        {"A, unsigned", a, none, false, "not signed"},
        {"A, broken A", a, a_broken, false, "changed after it was signed"},
        {"A, unreadable", a, unreadable, false, "cannot open"},
        {"no certificate, no certificate", a_without, a_without, false, "another certificate"},
        // A running program whose own signature fails is still signed: only a
        // valid candidate by its certificate takes over.
        {"broken A, A", a_broken, a, true, ""},
        {"broken A, unsigned", a_broken, none, false, "not signed"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(platform::signed_alike(c.running, c.candidate, why), c.accepted) << c.what;
        if (c.accepted)
            EXPECT_EQ(why, "") << c.what;
        else
            EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    }
}

TEST(Signature, NoneWithoutAuthenticode) {
#ifdef _WIN32
    GTEST_SKIP() << "tests/windows reads real signatures";
#else
    EXPECT_EQ(platform::signature("/bin/sh").state, State::none);
#endif
}

} // namespace
} // namespace ostrelin
