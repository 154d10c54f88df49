// A child program for the Win32 tests, built with wmain so that its arguments
// are split by the C run-time exactly as a client's are.
//   probe args OUT ARG...     writes each ARG to OUT, UTF-8, each followed by NUL
//   probe cwd OUT             writes the working directory to OUT
//   probe mutex NAME OUT      takes the single-instance guard NAME, writes "running" or "free"
//   probe hold NAME FILE      takes the guard NAME, writes "held" or "running" to
//                             FILE and keeps the guard until FILE is deleted
//                             (two minutes at most)
//   probe lock FILE OUT       takes the lock on FILE, writes "running", "free" or
//                             "untaken" to OUT
//   probe sleep               waits a minute
//   probe exit                ends at once
//   probe leave               leaves through the platform layer while a thread works
//   probe                     (as the shell starts a program: no arguments) writes
//                             "started" to started.txt beside itself

#include "platform/instance.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string utf8(const std::wstring& text) {
    std::u8string bytes = fs::path(text).u8string();
    return std::string(bytes.begin(), bytes.end());
}

void save(const wchar_t* path, const std::string& content) {
    std::ofstream(fs::path(path), std::ios::binary) << content;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        save((fs::path(argv[0]).parent_path() / L"started.txt").c_str(), "started");
        return 0;
    }
    std::wstring mode = argv[1];
    if (mode == L"args" && argc >= 3) {
        std::string out;
        for (int i = 3; i < argc; ++i)
            out += utf8(argv[i]) + '\0';
        save(argv[2], out);
    } else if (mode == L"cwd" && argc == 3) {
        save(argv[2], utf8(fs::current_path().wstring()));
    } else if (mode == L"mutex" && argc == 4) {
        ostrelin::platform::Instance guard(utf8(argv[2]));
        save(argv[3], guard.running() ? "running" : "free");
    } else if (mode == L"hold" && argc == 4) {
        ostrelin::platform::Instance guard(utf8(argv[2]));
        save(argv[3], guard.running() ? "running" : "held");
        for (int i = 0; i < 1200 && fs::exists(fs::path(argv[3])); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else if (mode == L"lock" && argc == 4) {
        ostrelin::platform::Lock lock{fs::path(argv[2])};
        save(argv[3], lock.running() ? "running" : lock.held() ? "free" : "untaken");
    } else if (mode == L"leave") {
        std::thread([] { std::this_thread::sleep_for(std::chrono::minutes(1)); }).detach();
        ostrelin::platform::leave(0);
    } else if (mode == L"sleep") {
        std::this_thread::sleep_for(std::chrono::minutes(1));
    } else if (mode != L"exit") {
        return 2;
    }
    return 0;
}
