#pragma once
// Child processes: the client that the bootstrap starts and watches.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelin::platform {

// Makes the process load libraries only from the system's folder (Windows:
// never from the program's folder or the working directory, where a planted
// DLL would be taken). The first call of main; nothing on POSIX, and nothing
// where the system has no such setting.
void load_from_system_only();

// Makes the heap hold no more than the blocks in use, as Windows' heap does:
// every thread allocates from one shared heap, and large blocks come from the
// system and go back to it once freed. glibc otherwise gives threads heaps of
// their own, where memory that one thread freed stays, and after the first
// large block is freed it takes later ones from the heap, which keeps their
// pages: with the many short threads and the block buffers of an install,
// that adds megabytes to the process for nothing. Early in main; nothing on
// Windows.
void settle_heap();

// The processors that this process may run on: fewer than the machine has
// where it was given only some (an affinity mask, a container's cpuset). At
// least 1.
std::size_t processors();

// The command line of Windows for arguments, each quoted by the Microsoft C
// run-time rule so that the client's run-time splits it back into the same
// arguments: an argument holding a blank or a tab, or an empty one, is put in
// double quotes; quotes are escaped with a backslash, and backslashes are
// doubled where they precede a quote (the closing one included).
std::string quote(std::string_view argument);

// The program's arguments after its name, in UTF-8: main's argv is in the
// ANSI code page on Windows, which cannot hold every name.
std::vector<std::string> arguments(int argc, char** argv);
std::string command_line(const std::vector<std::string>& arguments);

// The file named name in folder, matched without regard to (ASCII) case as
// Windows matches file names, made executable. Throws std::system_error when
// there is none or it cannot be made executable.
std::filesystem::path executable(const std::filesystem::path& folder, std::string_view name);

// Ends this process at once with status: no destructors, no exit handlers,
// and no library's own ending code (on Windows, none of the DLLs' detach code,
// which could wait on a worker thread stopped in the middle of a transfer).
[[noreturn]] void leave(int status);

// Writes text to the standard output that this process was given, where it
// was given one (on Windows, a program without a console too). Errors are
// ignored: nobody may be reading.
void say(std::string_view text);

// What a program run to its end, or for its time limit, did.
struct Ran {
    // False when it was still running at the limit and was ended.
    bool ended = false;
    // Its exit status; 128 + N when signal N ended it (POSIX).
    int status = -1;
    // Whether it ended by a crash: a signal (POSIX), an exception's status
    // (Windows).
    bool crashed = false;
    // The start of its standard output, at most OUTPUT bytes; the rest is
    // read and dropped, so that a chatty program never blocks on a full pipe.
    std::string output;
};
inline constexpr std::size_t OUTPUT = 4096;

// Runs executable with arguments in directory, without a console window,
// its standard output captured, for limit at most. Throws std::system_error
// when it cannot be started or watched.
Ran run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
        const std::filesystem::path& directory, std::chrono::milliseconds limit);

// A started process. Destroying the object neither ends nor waits for it.
class Process {
  public:
    // Starts executable with arguments (after the program's own path) in
    // directory, without a console window. Throws std::system_error when the
    // process cannot be created.
    static Process start(const std::filesystem::path& executable,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& directory);

    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // True once the process has ended; never blocks.
    bool ended();
    // Forces the process to end, without waiting for it.
    void terminate();
    // Waits up to timeout for the process to end; true when it has.
    bool wait(std::chrono::milliseconds timeout);
    // The system's process id.
    std::uint64_t id() const;

  private:
    explicit Process(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
    bool ended_ = false;
};

} // namespace ostrelin::platform
