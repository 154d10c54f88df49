// The start of an elevated instance: go on, hand over to an unelevated
// restart, or refuse, and the restart tried only where it can lower the rights.

#include "platform/elevation.hpp"

#include <gtest/gtest.h>

namespace ostrelin {
namespace {

using platform::Start;

TEST(Elevation, StartAsTable) {
    struct Case {
        bool elevated;
        bool shell_unelevated;
        bool restart_starts;
        Start expected;
        bool restart_tried;
    };
    const Case cases[] = {
        {false, true, true, Start::run, false},
        {false, false, false, Start::run, false},
        {true, true, true, Start::restarted, true},
        // The shell could not start it: refused, never another elevated start.
        {true, true, false, Start::refused, true},
        // An elevated shell (UAC off, the built-in Administrator) or none.
        {true, false, true, Start::refused, false},
        {true, false, false, Start::refused, false},
    };
    for (const Case& c : cases) {
        int tried = 0;
        Start start = platform::start_as(c.elevated, c.shell_unelevated, [&] {
            ++tried;
            return c.restart_starts;
        });
        SCOPED_TRACE(testing::Message() << "elevated " << c.elevated << ", shell unelevated "
                                        << c.shell_unelevated << ", restart starts "
                                        << c.restart_starts);
        EXPECT_EQ(start, c.expected);
        EXPECT_EQ(tried, c.restart_tried ? 1 : 0);
    }
}

TEST(Elevation, TestsRunWithoutRaisedRights) {
    // Neither a set-user-ID test nor an elevated Wine: the normal start runs.
    EXPECT_FALSE(platform::elevated());
}

} // namespace
} // namespace ostrelin
