#pragma once
// The stand-in client's behaviours (client.cpp), and what differs between
// Linux (client_posix.cpp) and Windows (client_win.cpp): its entry point, and
// "linger".

#include <filesystem>
#include <string>
#include <vector>

namespace client {

// Runs as "behaviour.txt" says, with the program's arguments (UTF-8, its own
// path first); the exit status.
int run(const std::vector<std::string>& arguments);

// Returns once "quit" appears in folder, or after two minutes.
void run_until_quit(const std::filesystem::path& folder);

// As "silent", with the end kept from the parent where the system allows it.
void linger(const std::filesystem::path& folder);

// Writes the numbers of the descriptors it was given to file, one a line
// (POSIX); on Windows, where a child is given only the handles named for it,
// an empty file.
void list_descriptors(const std::filesystem::path& file);

} // namespace client
