#pragma once
// What the tests ask of the operating system beyond the platform library, on
// Linux (system_posix.cpp) and on Windows under Wine (system_win.cpp): the
// environment, programs started with their output in files, and the Linux
// host's own programs (nginx, a shell), which Wine starts for a Windows
// process as well.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrelin::test {

// Sets the environment variable of this process (and of the programs it
// starts); a null value removes it.
void set_variable(const char* name, const char* value);

// Keeps a program's file mapped as an executable image for as long as the
// object lives, as a running program's file is: Windows then refuses to
// replace or delete it, though it may be renamed. Nothing on POSIX, where a
// running program's name is replaced like any other.
class Image {
  public:
    explicit Image(const std::filesystem::path& program);
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

  private:
    void* section_ = nullptr;
    void* view_ = nullptr;
};

// Makes program set-user-ID and another user's (nobody's), so that running it
// raises nothing but changes its rights (POSIX, run as root). False where that
// cannot be: on Windows, or without root's rights.
bool give_away_set_user_id(const std::filesystem::path& program);

// Sets the file mode creation mask of this process until destroyed (POSIX);
// nothing on Windows.
class Umask {
  public:
    explicit Umask(unsigned mask);
    ~Umask();
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    unsigned saved_ = 0;
};

// A program of the build by its path without the system's suffix (".exe").
std::filesystem::path program(const std::filesystem::path& path);

// True once the process with this id has ended (a zombie counts as ended).
bool process_ended(std::uint64_t id);

// A program started in directory, with nothing to read, its output and errors
// written to files. The destructor kills a run that is still going.
class Child {
  public:
    Child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
          const std::filesystem::path& directory, const std::filesystem::path& out,
          const std::filesystem::path& err);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // True once the run has ended by itself.
    bool ended();
    // Kills the run (SIGKILL, TerminateProcess) and waits for its end.
    void kill();
    // Waits up to limit for the end, then kills; the exit status (negative
    // when killed).
    int wait(std::chrono::milliseconds limit = std::chrono::minutes(2));

  private:
    std::intptr_t process_ = -1; // a pid, or a process handle
    int status_ = -1;
};

// What a program wrote to the file path, its lines ending in "\n": Windows'
// C run-time writes "\r\n" for the end of a line of text.
std::string read_output(const std::filesystem::path& path);

// Runs program with arguments in the current folder and waits (at most two
// minutes) for its exit status; its output and errors in out and err.
int run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
        const std::filesystem::path& out, const std::filesystem::path& err);

// The path as the host's programs see it, and a host's file as this process
// names it (on Linux, the path itself).
std::string host_path(const std::filesystem::path& path);
std::filesystem::path host_file(const std::string& path);

// A program of the host (arguments[0], by its host path) with its output and
// errors appended to output. folder, the program's own, may keep files that
// watch it. The destructor stops it.
class HostProcess {
  public:
    HostProcess(const std::vector<std::string>& arguments, const std::filesystem::path& output,
                const std::filesystem::path& folder);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // True once it has ended.
    bool ended();
    // SIGTERM, then SIGKILL after ten seconds; returns once it has ended.
    void stop();
    // Its process id on the host.
    int pid() const;

  private:
    std::intptr_t pid_ = -1;
    std::filesystem::path folder_;
};

// Files written by this process can grow to bytes at most, until destroyed;
// a write beyond fails with an error (SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    std::uint64_t saved_ = 0;
    void (*handler_)(int) = nullptr;
};

} // namespace ostrelin::test
