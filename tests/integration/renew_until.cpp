// A renewal that is killed: the child program of the renewal tests.
//   renew-until LOCAL PROGRAM VERSION KEY STEP
// renews PROGRAM (running version VERSION) from the active release of the data
// root in LOCAL, verified with KEY, and ends at once with status 9, as a kill
// would end it, just before STEP. Status 0 when STEP never came.

#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "updater/renewal.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace ostrelin;
    const std::vector<std::string> arguments = platform::arguments(argc, argv);
    if (arguments.size() != 5) return 2;
    const auto path = [](const std::string& text) {
        return platform::utf8_path(text);
    };
    Updater updater(DataRoot::in(path(arguments[0])).path(), arguments[3]);
    const std::optional<Release> active = updater.local();
    if (!active) return 3;
    Renewal renewal(updater, path(arguments[1]), arguments[2]);
    const std::string stop = arguments[4];
    renewal.observe([&](std::string_view step) {
        if (step == stop) platform::leave(9);
    });
    renewal.renew(*active);
    return 0;
}
