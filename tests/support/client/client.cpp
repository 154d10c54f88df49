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
// Each start lists the descriptors it was given in "descriptors.txt" (POSIX),
// appends a line to "starts.txt" and writes its arguments, one per
// line, then its working directory to "arguments.txt"; "pid.txt" holds its
// process id. Running never lasts beyond two minutes. On Windows, where no
// process can keep its end from its parent once terminated, "linger" is
// "silent" and "held.txt" never appears.

#include "client/client.hpp"

#include "platform/places.hpp"
#include "platform/utf8.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string behaviour(const fs::path& folder) {
    std::ifstream in(folder / "behaviour.txt");
    std::string word;
    if (!(in >> word)) return "ready";
    return word;
}

void create(const fs::path& ready) {
    std::ofstream(ready) << "ready\n";
}

} // namespace

namespace client {

void run_until_quit(const fs::path& folder) {
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!fs::exists(folder / "quit") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int run(const std::vector<std::string>& arguments) {
    fs::path folder = ostrelin::platform::resources();
    // Before it opens anything of its own.
    list_descriptors(folder / "descriptors.txt");
    {
        std::ofstream out(folder / "arguments.txt", std::ios::trunc | std::ios::binary);
        for (const auto& argument : arguments)
            out << argument << '\n';
        out << ostrelin::platform::utf8(fs::current_path()) << '\n';
        std::ofstream(folder / "pid.txt", std::ios::trunc) << ::getpid() << '\n';
        std::ofstream(folder / "starts.txt", std::ios::app) << "start\n";
    }
    if (arguments.size() != 3 || arguments[1] != "--ready-file") return 2;
    fs::path ready = ostrelin::platform::utf8_path(arguments[2]);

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
        linger(folder);
    } else if (mode == "directory") {
        fs::create_directory(ready);
        run_until_quit(folder);
    }
    return 0;
}

} // namespace client
