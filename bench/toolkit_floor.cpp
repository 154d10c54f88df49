// The window toolkit alone, its window hidden and a tick every 100 ms that
// does nothing. Writes to FILE the CPU time in milliseconds of 300 ticks
// (30 s), after 50 ticks to settle: what the bootstrap would cost while a game
// runs if the toolkit's loop watched the client, which the session's own
// watch spares.
//   toolkit-floor FILE      (idle_bench runs it on its display)

#include "bootstrap/window.hpp"

#include <ctime>

#include <fstream>
#include <string>

namespace {

double cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    using namespace ostrelin::bootstrap;
    if (argc != 2) return 2;
    const std::string out = argv[1];
    toolkit(argc, argv);
    auto window = open("");
    window->hide();
    int ticks = 0;
    double from = 0;
    window->run([&] {
        ++ticks;
        if (ticks == 50) from = cpu_ms();
        if (ticks < 350) return true;
        std::ofstream(out) << cpu_ms() - from << "\n";
        window->destroy();
        return false;
    });
    return 0;
}
