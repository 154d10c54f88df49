#pragma once
// Where the program finds its own files and keeps the user's.

#include <filesystem>
#include <optional>
#include <string_view>

namespace ostrelin::platform {

// The directory in which the data root lives: LOCALAPPDATA when it is set,
// otherwise the user's data directory (XDG_DATA_HOME, else ~/.local/share);
// none when no variable names one. With create, a missing user's data
// directory is made for its owner alone, as the XDG rules say (POSIX); without
// it nothing is written.
std::optional<std::filesystem::path> local_data(bool create = true);

// The directory that holds the files installed with the executable.
// Throws std::system_error when the executable cannot be located.
std::filesystem::path resources();

// The system whose programs this build is: "windows" or "linux".
std::string_view system_name();

// The executable's own path, as the system started it. Throws
// std::system_error when it cannot be located.
std::filesystem::path program();

} // namespace ostrelin::platform
