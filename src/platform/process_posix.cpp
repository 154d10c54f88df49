/*
 * Starts child programs with posix_spawn and follows them by process id, the POSIX side of the
 * interface. Process::start and run both go through spawn: the first leaves the child's standard
 * output alone, the second hands it a pipe, gathers what arrives until end of file or the limit,
 * then reaps the child itself. A Process holds just the id; its ended() does the reaping, and
 * terminate and wait rely on it so that a reaped id is not signalled. Failed system calls mostly
 * surface as std::system_error through fail.
 */
#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace fs = std::filesystem;

namespace ostrelin::platform {

namespace {

// Takes the code as an argument because the posix_spawn family returns its error instead of
// setting errno.
[[noreturn]] void fail(int code, const char* what) {
    throw std::system_error(code, std::generic_category(), what);
}

// Folds only A to Z, byte by byte: "Game.EXE" equals "game.exe", while accented letters in UTF-8
// must match exactly.
bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// posix_spawn's attribute objects, released on every path.
struct Actions {
    posix_spawn_file_actions_t value;
    Actions() {
        // When this throws, the destructor does not run, so an object that was never initialised
        // is not destroyed.
        if (int code = posix_spawn_file_actions_init(&value))
            fail(code, "cannot prepare the start");
    }
    ~Actions() { posix_spawn_file_actions_destroy(&value); }
};

struct Attributes {
    posix_spawnattr_t value;
    Attributes() {
        if (int code = posix_spawnattr_init(&value)) fail(code, "cannot prepare the start");
    }
    ~Attributes() { posix_spawnattr_destroy(&value); }
};

} // namespace

// The dynamic loader takes only the paths the program was linked with.
void load_from_system_only() {}

void settle_heap() {
#ifdef __GLIBC__
    // A failure leaves the heap as it was, which costs only memory.
    (void)mallopt(M_ARENA_MAX, 1);
    // A fixed threshold: blocks from 256 KiB come from the system, always.
    (void)mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

std::size_t processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Process id 0 asks about the caller: a process confined to processors 2 and 3 gets 2.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    // More processors than the set holds, or no such call: the machine's count.
    return std::max(1u, std::thread::hardware_concurrency());
}

// The exact name wins; only when it is absent is the folder scanned, and the first match in
// directory order is taken. Execute bits are added to the existing ones, so mode 0644 becomes
// 0755.
fs::path executable(const fs::path& folder, std::string_view name) {
    fs::path found = folder / name;
    if (!fs::exists(fs::symlink_status(found))) {
        found.clear();
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (same(entry.path().filename().string(), name)) {
                found = entry.path();
                break;
            }
        }
        if (found.empty())
            throw fs::filesystem_error("no client in the folder", folder / name,
                                       std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // Extraction writes no modes: the client gets its execute bits here.
    fs::permissions(found, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    return found;
}

namespace {

// Starts executable; with output not -1, that descriptor becomes its
// standard output.
pid_t spawn(const fs::path& executable, const std::vector<std::string>& arguments,
            const fs::path& directory, int output) {
    // The child performs these actions in the order they are added. The dup2 must precede the
    // closefrom, which closes descriptors from 3 up, normally the pipe's original one among them.
    Actions actions;
    if (int code = posix_spawn_file_actions_addchdir_np(&actions.value, directory.c_str()))
        fail(code, "cannot prepare the start");
    // Standard input and standard error stay those of this process.
    if (output != -1)
        if (int code = posix_spawn_file_actions_adddup2(&actions.value, output, STDOUT_FILENO))
            fail(code, "cannot prepare the start");
    // Nothing but the standard streams: libraries open descriptors that are
    // not close-on-exec (libcurl's sockets, the live connection to the service).
    if (int code = posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1))
        fail(code, "cannot prepare the start");

    // The child starts with no blocked signals and default dispositions,
    // whatever the toolkit or the network library set up in this process.
    Attributes attributes;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The system lets nobody change the disposition of SIGKILL or SIGSTOP, so they are left out of
    // the set.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes.value, &none);
    posix_spawnattr_setsigdefault(&attributes.value, &all);
    // Without these flags the two signal sets above would be ignored.
    posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = executable.string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    // argv points into program and these copies, so both must stay alive and unresized until
    // posix_spawn returns.
    std::vector<std::string> copies(arguments);
    for (auto& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t id = 0;
    if (int code = posix_spawn(&id, program.c_str(), &actions.value, &attributes.value, argv.data(),
                               environ))
        fail(code, ("cannot start " + executable.filename().string()).c_str());
    return id;
}

// Owns one descriptor. close() resets it to -1, so the destructor cannot close the same number
// again after the system has reused it.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd != -1) ::close(fd);
    }
    void close() {
        if (fd != -1) ::close(std::exchange(fd, -1));
    }
};

} // namespace

Process Process::start(const fs::path& executable, const std::vector<std::string>& arguments,
                       const fs::path& directory) {
    return Process(spawn(executable, arguments, directory, -1));
}

void say(std::string_view text) {
    // A write may take only part of the text, so the loop continues with the remainder.
    while (!text.empty()) {
        ssize_t wrote = ::write(STDOUT_FILENO, text.data(), text.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

Ran run(const fs::path& executable, const std::vector<std::string>& arguments,
        const fs::path& directory, std::chrono::milliseconds limit) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail(errno, "cannot prepare the start");
    Descriptor reading{ends[0]}, writing{ends[1]};
    const pid_t id = spawn(executable, arguments, directory, writing.fd);
    // While this process kept its own writing end open, the read below would never see end of file
    // and would last until the limit.
    writing.close();

    Ran ran;
    const auto until = std::chrono::steady_clock::now() + limit;
    auto left = [&until] {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // Clamped at 0 because poll takes a negative timeout as "wait forever".
        return static_cast<int>(std::max<long long>(0, rest.count()));
    };
    // The output until it ends (every writer gone) or the time is up.
    for (;;) {
        pollfd watched{reading.fd, POLLIN, 0};
        int ready = ::poll(&watched, 1, left());
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) fail(errno, "cannot watch the program");
        if (ready == 0) break;
        char buffer[4096];
        ssize_t got = ::read(reading.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Past OUTPUT bytes the reading goes on but nothing is kept: with 4000 bytes held and 200
        // read, 96 are appended; after that, 0.
        ran.output.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(got),
                                                        OUTPUT - ran.output.size()));
    }
    // The end of the output is not the end of the program, which may close its output early, so
    // its exit is polled under the same deadline. waitpid comes before the time check, so a
    // program already finished at the limit still reports its real status.
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(id, &status, WNOHANG);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(errno, "cannot watch the program");
        if (got == id) {
            // Exit code 3 gives 3; a segmentation fault, signal 11, gives 139 and sets crashed.
            ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            ran.crashed = WIFSIGNALED(status);
            ran.ended = true;
            return ran;
        }
        if (left() == 0) {
            ::kill(id, SIGKILL);
            // Blocks until the killed child is reaped, so that no zombie stays behind.
            while (::waitpid(id, &status, 0) < 0 && errno == EINTR) {
            }
            ran.ended = false;
            // This gives 137, with crashed left false because the limit ended the program, not a
            // fault of its own.
            ran.status = 128 + SIGKILL;
            return ran;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A process id needs no release, unlike a Windows handle.
Process::~Process() = default;

Process::Process(Process&& other) noexcept : handle_(other.handle_), ended_(other.ended_) {
    // With -1 the moved-from object counts as ended, so terminate() on it does nothing.
    other.handle_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
    handle_ = other.handle_;
    ended_ = other.ended_;
    other.handle_ = -1;
    return *this;
}

bool Process::ended() {
    // The negative check matters: waitpid with -1 would reap any child of this process, including
    // one that run is watching.
    if (ended_ || handle_ < 0) return true;
    int status = 0;
    pid_t got;
    do
        got = ::waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    if (got < 0 && errno != ECHILD) fail(errno, "cannot watch the client");
    // Reaped (or already reaped elsewhere): its id may now be reused, so it is
    // never signalled again.
    ended_ = true;
    return true;
}

void Process::terminate() {
    // If the child exits right after this check, it stays unreaped and keeps its id, so the signal
    // cannot reach a stranger. The killed child is reaped by a later ended() or wait().
    if (ended()) return;
    if (::kill(static_cast<pid_t>(handle_), SIGKILL) != 0 && errno != ESRCH)
        fail(errno, "cannot end the client");
}

std::uint64_t Process::id() const {
    return static_cast<std::uint64_t>(handle_);
}

void leave(int status) {
    std::_Exit(status);
}

bool Process::wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    // The state is checked before the clock, so a zero timeout still polls once. Sleeping in 10 ms
    // steps can overrun: a 25 ms timeout returns after about 30.
    while (!ended()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace ostrelin::platform
