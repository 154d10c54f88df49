#pragma once
// An interrupt from the terminal (Ctrl-C; on POSIX also SIGTERM and SIGHUP)
// remembered instead of ending the process at once, so that a long command
// can stop where it is and remove what it was writing. A second interrupt
// ends the process as the first would have.

namespace ostrelin::platform {

// From now on, interrupts are remembered.
void catch_interrupts();

// Whether an interrupt has arrived since catch_interrupts.
bool interrupted();

} // namespace ostrelin::platform
