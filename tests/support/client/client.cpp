// A stand-in for the launcher client, installed in test releases as
// "OstrelinClient.exe". The file "behaviour.txt" in its own folder chooses
// what it does with the ready file (default "ready"):
//   ready         create it and run until a file "quit" appears in the folder
//   ready-exit    create it and exit at once
//   ready-delete  create it, run until "quit", delete it, exit
//   exit          exit at once without it
//   silent        never create it; run until "quit" (or until killed)
//   directory     create a directory in its place and run until "quit"
//   wait-ready    run until a file "go" appears, then as ready (or until "quit")
//   linger        as silent, but once killed its end stays hidden from its
//                 parent until "quit" appears: a child that traces it sees the
//                 end first; "held.txt" appears once that child holds it
// Each start appends a line to "starts.txt" and writes its arguments, one per
// line, then its working directory to "arguments.txt"; "pid.txt" holds its
// process id. Running never lasts beyond two minutes.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string behaviour(const fs::path& folder) {
    std::ifstream in(folder / "behaviour.txt");
    std::string word;
    if (!(in >> word)) return "ready";
    return word;
}

void run_until_quit(const fs::path& folder) {
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!fs::exists(folder / "quit") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void create(const fs::path& ready) {
    std::ofstream(ready) << "ready\n";
}

} // namespace

int main(int argc, char** argv) {
    fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
    {
        std::ofstream arguments(folder / "arguments.txt", std::ios::trunc);
        for (int i = 0; i < argc; ++i)
            arguments << argv[i] << '\n';
        arguments << fs::current_path().string() << '\n';
        std::ofstream(folder / "pid.txt", std::ios::trunc) << ::getpid() << '\n';
        std::ofstream(folder / "starts.txt", std::ios::app) << "start\n";
    }
    if (argc != 3 || std::string(argv[1]) != "--ready-file") return 2;
    fs::path ready = argv[2];

    std::string mode = behaviour(folder);
    if (mode == "ready") {
        create(ready);
        run_until_quit(folder);
    } else if (mode == "ready-exit") {
        create(ready);
        return 7;
    } else if (mode == "ready-delete") {
        create(ready);
        run_until_quit(folder);
        fs::remove(ready);
    } else if (mode == "exit") {
        return 3;
    } else if (mode == "silent") {
        run_until_quit(folder);
    } else if (mode == "wait-ready") {
        auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!fs::exists(folder / "go") && !fs::exists(folder / "quit") &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(folder / "go")) return 0;
        create(ready);
        run_until_quit(folder);
    } else if (mode == "linger") {
        // A tracee that has ended is reported to its tracer alone, and to its
        // parent only once the tracer has gone.
        ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
        pid_t self = ::getpid();
        if (::fork() == 0) {
            if (::ptrace(PTRACE_SEIZE, self, nullptr, nullptr) == 0)
                std::ofstream(folder / "held.txt") << "held\n";
            run_until_quit(folder);
            ::_exit(0);
        }
        run_until_quit(folder);
    } else if (mode == "directory") {
        fs::create_directory(ready);
        run_until_quit(folder);
    }
    return 0;
}
