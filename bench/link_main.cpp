// The benchmarks' link on its own, for measuring by hand:
//   bench-link UPSTREAM_PORT ROUND_TRIP_MS [MBIT_PER_S]
// prints the port it relays and runs until SIGINT or SIGTERM.

#include "link.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench-link UPSTREAM_PORT ROUND_TRIP_MS [MBIT_PER_S]\n");
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the relay's threads start, so that they inherit the mask.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const double round_trip_ms = std::atof(argv[2]);
    const double mbit = argc > 3 ? std::atof(argv[3]) : 0;
    bench::Link link(std::atoi(argv[1]),
                     std::chrono::microseconds(static_cast<long>(round_trip_ms * 500)),
                     mbit * 1e6 / 8);
    std::printf("%d\n", link.port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
    return 0;
}
