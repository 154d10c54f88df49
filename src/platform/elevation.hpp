#pragma once
// A program started with an administrator's rights (Windows' "Run as
// administrator") starts itself again with the user's own rights, so that
// nothing it writes belongs to an administrator or is written with one's power.

#include <filesystem>
#include <functional>

namespace ostrelin::platform {

// Whether this process runs with raised rights: Windows, an elevated token
// (never under Wine, which gives every process one while running it with the
// Unix user's own rights); POSIX, set-user-ID or set-group-ID (the effective ids differ from the real
// ones). Throws std::system_error when the system cannot tell.
bool elevated();

// Whether the shell would start a program with the user's own rights: the
// process that owns the shell's window runs without raised rights. False when
// there is no shell window or its process cannot be examined, and always on
// POSIX, where nothing lowers the rights of a set-user-ID program.
bool shell_unelevated();

// Starts program through the shell as the installer's last page does
// ("%WINDIR%\explorer.exe" "program"), which hands it to the running shell
// and so to the shell's own rights. Throws std::system_error when explorer
// cannot be started; POSIX has no such shell and always throws.
void start_through_shell(const std::filesystem::path& program);

// start_through_shell with this process's own executable.
void restart_through_shell();

enum class Start {
    run,       // not elevated: the program goes on
    restarted, // the unelevated restart is on its way: end at once
    refused,   // elevated, and no unelevated restart: show the box, write nothing
};

// What an instance does at its start. restart runs only when the process is
// elevated and the shell is not (else explorer would start it elevated again,
// over and over); it returns false when the restart could not be started.
inline Start start_as(bool elevated, bool shell_unelevated, const std::function<bool()>& restart) {
    if (!elevated) return Start::run;
    if (!shell_unelevated) return Start::refused;
    return restart() ? Start::restarted : Start::refused;
}

} // namespace ostrelin::platform
