#pragma once
// Timing, memory and process helpers shared by the benchmarks.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs each side count times in alternating order, so that neither always
// meets the machine as the other left it.
inline void alternate(int count, const std::function<void()>& first,
                      const std::function<void()>& second) {
    for (int round = 0; round < count; ++round) {
        if (round % 2 == 0) {
            first();
            second();
        } else {
            second();
            first();
        }
    }
}

// Runs a shell command and returns its wall time; ends the benchmark if it fails.
inline double timed(const std::string& command) {
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return seconds_since(start);
}

// A path quoted for the shell (the benchmarks' own temporary names hold no quote).
inline std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// A field of a process's status in KiB (VmRSS, VmHWM); -1 once it is gone.
inline long status_kib(const std::string& field, const std::string& process = "self") {
    std::ifstream in("/proc/" + process + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// User and system time.
inline double cpu_seconds(const rusage& usage) {
    auto both = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return both(usage.ru_utime) + both(usage.ru_stime);
}

// CPU time that a process has used so far, from /proc (for one this process did
// not start, such as nginx); 0 when it cannot be read.
inline double process_cpu(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (char c : text.substr(end + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // utime and stime are the 14th and 15th fields; the 3rd is the first after ')'.
    if (fields.size() < 13) return 0;
    return static_cast<double>(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Fills a block with words or with random bytes: the two kinds of content that
// a release holds, the first compressing well and the second not at all.
inline void fill(std::vector<char>& block, std::mt19937_64& random, bool text) {
    static const char* const words[] = {"ostrelin ", "launcher ", "texture ", "shader ",
                                        "level ",    "sound ",    "player ",  "quest\n",
                                        "0.25 ",     "{\"id\": "};
    std::size_t at = 0;
    if (!text) {
        for (; at + 8 <= block.size(); at += 8) {
            const std::uint64_t value = random();
            std::copy_n(reinterpret_cast<const char*>(&value), 8, block.data() + at);
        }
        for (const std::uint64_t value = random(); at < block.size(); ++at)
            block[at] = static_cast<char>(value >> (8 * (at % 8)));
        return;
    }
    while (at < block.size()) {
        for (const char* word = words[random() % 10]; *word && at < block.size();)
            block[at++] = *word++;
    }
}

// A program run in a child process, its output discarded.
struct Child {
    double seconds = 0; // wall time
    double cpu = 0;     // its user and system time
    long peak_kib = 0;  // its peak resident memory, sampled while it runs
};

// Runs args (a program looked up in PATH and its arguments); ends the benchmark
// when it fails. The peak is read from the child's own status while it runs:
// the figure that wait4 gives would include this process's, which the child
// shares until it starts the program. Sampling is every 2 ms when sample is set,
// and otherwise not done, so that short runs are timed to the microsecond.
inline Child run(const std::vector<std::string>& args, bool sample = false) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& arg : copy)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror(argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    Child child;
    int status = 0;
    rusage usage{};
    if (sample) {
        while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
            child.peak_kib = std::max(child.peak_kib, status_kib("VmHWM", std::to_string(pid)));
            ::usleep(2000);
        }
    } else {
        ::wait4(pid, &status, 0, &usage);
    }
    child.seconds = seconds_since(start);
    child.cpu = cpu_seconds(usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "failed: %s\n", args[0].c_str());
        std::exit(1);
    }
    return child;
}

} // namespace bench
