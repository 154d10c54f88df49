/*
 * Starts programs with posix_spawnp and follows them by pid, and changes process-wide settings for
 * the tests: the environment, the umask and the file size limit. Child and HostProcess both start
 * through spawn and reap with waitpid. Once reaped, the pid becomes -1, so that a number the
 * system may have given to another process is not signalled later. The settings' destructors put
 * back what their constructors saved.
 */
#include "support/system.hpp"

#include "support/fixtures.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace ostrelin::test {
namespace {

using Clock = std::chrono::steady_clock;

// Starts arguments (arguments[0] looked up in PATH when it has no "/"), with
// the file actions given.
pid_t spawn(const std::vector<std::string>& arguments, posix_spawn_file_actions_t& actions) {
    // posix_spawnp wants writable strings and a null at the end, so argv points into this copy,
    // which must outlive the call.
    std::vector<std::string> copy = arguments;
    std::vector<char*> argv;
    for (auto& argument : copy)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // Destroyed whether or not the start succeeded, so callers initialise the actions but must not
    // use them afterwards.
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "cannot start " + arguments[0]);
    return pid;
}

// The status of a process that waitpid reported.
int status_of(int status) {
    // Exit status 3 gives 3 and an end by SIGKILL gives -9, so the sign tells the two apart.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

} // namespace

void set_variable(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

fs::path program(const fs::path& path) {
    return path;
}

bool give_away_set_user_id(const fs::path& program) {
    if (::geteuid() != 0) return false;
    // chown comes first because it may clear the set-user-ID bit, which chmod then sets; -1 leaves
    // the group alone.
    return ::chown(program.c_str(), 65534, static_cast<gid_t>(-1)) == 0 &&
           ::chmod(program.c_str(), 04755) == 0;
}

Umask::Umask(unsigned mask) : saved_(::umask(static_cast<mode_t>(mask))) {}

Umask::~Umask() {
    ::umask(static_cast<mode_t>(saved_));
}

bool process_ended(std::uint64_t id) {
    std::ifstream in("/proc/" + std::to_string(id) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The program's name stands in parentheses and may hold some itself, so the last one counts:
    // in "12 (a) b) Z 1" the state is two places after it. Without the file, stat is empty, which
    // counts as ended.
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

Child::Child(const fs::path& program, const std::vector<std::string>& arguments,
             const fs::path& directory, const fs::path& out, const fs::path& err) {
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The actions run in the order added, so relative out and err paths are opened from this
    // process's folder, before the change to directory.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    process_ = spawn(all, actions);
}

Child::~Child() {
    if (process_ > 0) kill();
}

bool Child::ended() {
    if (process_ < 0) return true;
    int status = 0;
    // WNOHANG gives 0 while the program runs. Otherwise the call reaps it, and its status can be
    // had just this once.
    if (::waitpid(static_cast<pid_t>(process_), &status, WNOHANG) != process_) return false;
    status_ = status_of(status);
    process_ = -1;
    return true;
}

void Child::kill() {
    if (process_ < 0) return;
    ::kill(static_cast<pid_t>(process_), SIGKILL);
    int status = 0;
    ::waitpid(static_cast<pid_t>(process_), &status, 0);
    process_ = -1;
    status_ = -SIGKILL;
}

int Child::wait(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!ended()) {
        // kill leaves process_ at -1, so the next ended() returns true and the loop stops with -9
        // in status_.
        if (Clock::now() > until) kill();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
}

std::string host_path(const fs::path& path) {
    return path.string();
}

fs::path host_file(const std::string& path) {
    return path;
}

HostProcess::HostProcess(const std::vector<std::string>& arguments, const fs::path& output,
                         const fs::path&) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // Errors share the output's open file, so both land in one file in the order written.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_ = spawn(arguments, actions);
}

HostProcess::~HostProcess() {
    stop();
}

bool HostProcess::ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
}

void HostProcess::stop() {
    if (ended()) return;
    const auto pid = static_cast<pid_t>(pid_);
    ::kill(pid, SIGTERM);
    const auto until = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

int HostProcess::pid() const {
    return static_cast<int>(pid_);
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    saved_ = saved.rlim_cur;
    // Ignored before the limit drops: SIGXFSZ would otherwise end the process at a write beyond
    // it.
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Lowers the soft limit alone; with the hard limit kept, the destructor may raise it again
    // without special rights.
    rlimit limit{static_cast<rlim_t>(bytes), saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(saved_);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, handler_);
}

std::string read_output(const fs::path& path) {
    return read_file(path);
}

int run(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& out,
        const fs::path& err) {
    return Child(program, arguments, fs::current_path(), out, err).wait();
}

Image::Image(const fs::path&) {}
Image::~Image() = default;

} // namespace ostrelin::test
