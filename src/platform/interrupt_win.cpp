#include "platform/interrupt.hpp"

#include "platform/win.hpp"

#include <atomic>

namespace ostrelin::platform {

namespace {

std::atomic<bool> arrived{false};

BOOL WINAPI remember(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // The second goes on to the default handler, which ends the process.
    return arrived.exchange(true) ? FALSE : TRUE;
}

} // namespace

void catch_interrupts() {
    SetConsoleCtrlHandler(remember, TRUE);
}

bool interrupted() {
    return arrived.load();
}

} // namespace ostrelin::platform
