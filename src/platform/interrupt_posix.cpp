/*
 * The handler and the polling code share one flag, which the first signal sets, interrupted()
 * reads and nothing clears.
 */
#include "platform/interrupt.hpp"

#include <atomic>
#include <csignal>

namespace ostrelin::platform {

namespace {

std::atomic<bool> arrived{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remember(int signal) {
    if (arrived.exchange(true)) {
        // The second: what the first would have done.
        std::signal(signal, SIG_DFL);
        // The signal is blocked while its handler runs, so this one takes its default action once
        // the handler returns.
        std::raise(signal);
    }
}

} // namespace

void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = remember;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : SIGNALS)
        sigaction(signal, &action, nullptr);
}

bool interrupted() {
    return arrived.load();
}

} // namespace ostrelin::platform
