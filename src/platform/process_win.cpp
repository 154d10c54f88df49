#include "platform/process.hpp"

#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "platform/win.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace ostrelin::platform {

namespace {

HANDLE native(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// The working directory as CreateProcessW takes it. It has no extended form:
// the full name, with the final "\" that the system adds and the NUL, must fit
// in MAX_PATH. A longer one is given by its short (8.3) name, where the volume
// keeps those; failing that, the start fails here with a plain reason rather
// than the system's "The directory name is invalid".
std::wstring working_folder(const fs::path& directory) {
    constexpr std::size_t LONGEST = MAX_PATH - 2;
    std::wstring name = win::full(directory.wstring());
    if (name.empty()) return directory.wstring(); // CreateProcessW reports it
    while (name.size() > 3 && name.back() == L'\\') name.pop_back();
    if (name.size() <= LONGEST) return name;
    const std::wstring longer = win::extended(directory);
    std::wstring brief(GetShortPathNameW(longer.c_str(), nullptr, 0), L'\0');
    if (!brief.empty()) {
        DWORD size = GetShortPathNameW(longer.c_str(), brief.data(), static_cast<DWORD>(brief.size()));
        if (size > 0 && size < brief.size()) {
            brief = win::normal(brief.substr(0, size));
            if (brief.size() <= LONGEST) return brief;
        }
    }
    throw fs::filesystem_error("cannot start the client: Windows starts no program in a folder "
                               "whose name is longer than " + std::to_string(LONGEST) +
                                   " characters, and this one has no short name that fits",
                               directory, win::error(ERROR_FILENAME_EXCED_RANGE));
}

} // namespace

void load_from_system_only() {
    // Every Windows 10 has it; should it fail, the system's default order stays.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void settle_heap() {}

std::size_t processors() {
    DWORD_PTR process = 0, system = 0;
    // The mask covers one processor group: beyond 64 processors it says too little.
    if (std::thread::hardware_concurrency() <= 64 &&
        GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process)));
    return std::max(1u, std::thread::hardware_concurrency());
}

fs::path executable(const fs::path& folder, std::string_view name) {
    // Windows finds the file whatever the case of its name.
    fs::path found = folder / utf8_path(name);
    if (examine(found, true).kind != Entry::Kind::regular)
        throw fs::filesystem_error("no client in the folder", found,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    return found;
}

namespace {

// Starts executable; with output, that handle becomes its standard output and
// error, and is the one handle it inherits.
PROCESS_INFORMATION spawn(const fs::path& executable, const std::vector<std::string>& arguments,
                          const fs::path& directory, HANDLE output) {
    // Arguments are UTF-8; the program's own path comes first, as the C
    // run-time of the child expects.
    std::vector<std::string> all{utf8(executable)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::wstring line = win::wide(command_line(all));

    // The program by its extended name only where the normal one is too long
    // (Windows takes that form here, Wine does not), since the child sees the
    // name it was started by as its own.
    const std::wstring program =
        executable.wstring().size() < MAX_PATH ? executable.wstring() : win::extended(executable);
    const std::wstring folder = working_folder(directory);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    std::vector<char> attributes;
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    if (output) {
        // Only the pipe is inherited: never the single-instance guard.
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size))
            win::fail("cannot prepare the start");
        if (!UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       &output, sizeof output, nullptr, nullptr)) {
            DWORD code = GetLastError();
            DeleteProcThreadAttributeList(startup.lpAttributeList);
            win::fail("cannot prepare the start", code);
        }
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdOutput = output;
        startup.StartupInfo.hStdError = output;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION info{};
    BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr,
                                  output ? TRUE : FALSE, flags, nullptr, folder.c_str(),
                                  &startup.StartupInfo, &info);
    DWORD code = GetLastError();
    if (output) DeleteProcThreadAttributeList(startup.lpAttributeList);
    if (!started) win::fail(("cannot start " + utf8(executable.filename())).c_str(), code);
    CloseHandle(info.hThread);
    return info;
}

struct Handle {
    HANDLE value = nullptr;
    ~Handle() { close(); }
    void close() {
        if (value) CloseHandle(std::exchange(value, nullptr));
    }
};

} // namespace

Process Process::start(const fs::path& executable, const std::vector<std::string>& arguments,
                       const fs::path& directory) {
    // No handle of this process is inherited, the single-instance guard included.
    return Process(reinterpret_cast<std::intptr_t>(spawn(executable, arguments, directory, nullptr).hProcess));
}

void say(std::string_view text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!out || out == INVALID_HANDLE_VALUE) return;
    while (!text.empty()) {
        DWORD wrote = 0;
        DWORD size = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
        if (!WriteFile(out, text.data(), size, &wrote, nullptr) || wrote == 0) return;
        text.remove_prefix(wrote);
    }
}

Ran run(const fs::path& executable, const std::vector<std::string>& arguments,
        const fs::path& directory, std::chrono::milliseconds limit) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    Handle reading, writing;
    if (!CreatePipe(&reading.value, &writing.value, &inherited, 0))
        win::fail("cannot prepare the start");
    SetHandleInformation(reading.value, HANDLE_FLAG_INHERIT, 0);
    Handle process{spawn(executable, arguments, directory, writing.value).hProcess};
    writing.close();

    Ran ran;
    const auto until = std::chrono::steady_clock::now() + limit;
    bool open = true;
    for (;;) {
        // Whatever is waiting in the pipe, without blocking on it: a program
        // that leaves the pipe open to a child of its own must not hold the
        // wait past its limit.
        while (open) {
            DWORD waiting = 0;
            if (!PeekNamedPipe(reading.value, nullptr, 0, nullptr, &waiting, nullptr)) {
                open = false; // every writer gone
                break;
            }
            if (waiting == 0) break;
            char buffer[4096];
            DWORD got = 0;
            if (!ReadFile(reading.value, buffer, std::min<DWORD>(waiting, sizeof buffer), &got, nullptr) ||
                got == 0) {
                open = false;
                break;
            }
            ran.output.append(buffer, std::min<std::size_t>(got, OUTPUT - ran.output.size()));
        }
        DWORD result = WaitForSingleObject(process.value, 0);
        if (result == WAIT_FAILED) win::fail("cannot watch the program");
        if (result == WAIT_OBJECT_0 && !open) break;
        if (result == WAIT_OBJECT_0) {
            // Ended: what it wrote last may still be in the pipe.
            DWORD waiting = 0;
            if (!PeekNamedPipe(reading.value, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0)
                break;
            continue;
        }
        if (std::chrono::steady_clock::now() >= until) {
            TerminateProcess(process.value, 1);
            WaitForSingleObject(process.value, 5000);
            ran.ended = false;
            return ran;
        }
        Sleep(5);
    }
    DWORD status = 0;
    if (!GetExitCodeProcess(process.value, &status)) win::fail("cannot watch the program");
    ran.ended = true;
    ran.status = static_cast<int>(status);
    // An exception's status (access violation 0xC0000005 and the like), which
    // no program returns of its own.
    ran.crashed = (status & 0xC0000000u) == 0xC0000000u;
    return ran;
}

Process::~Process() {
    if (handle_ != -1) CloseHandle(native(handle_));
}

Process::Process(Process&& other) noexcept : handle_(other.handle_), ended_(other.ended_) {
    other.handle_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) CloseHandle(native(handle_));
        handle_ = other.handle_;
        ended_ = other.ended_;
        other.handle_ = -1;
    }
    return *this;
}

bool Process::ended() {
    if (ended_ || handle_ == -1) return true;
    DWORD result = WaitForSingleObject(native(handle_), 0);
    if (result == WAIT_FAILED) win::fail("cannot watch the client");
    ended_ = result == WAIT_OBJECT_0;
    return ended_;
}

void Process::terminate() {
    if (ended()) return;
    if (!TerminateProcess(native(handle_), 1)) {
        DWORD code = GetLastError();
        // A process that has just ended refuses to be terminated.
        if (!ended()) win::fail("cannot end the client", code);
    }
}

std::uint64_t Process::id() const {
    return handle_ == -1 ? 0 : GetProcessId(native(handle_));
}

void leave(int status) {
    // TerminateProcess on the process itself returns only when it fails.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status);
}

bool Process::wait(std::chrono::milliseconds timeout) {
    if (ended_ || handle_ == -1) return true;
    auto ms = static_cast<DWORD>(
        std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1));
    DWORD result = WaitForSingleObject(native(handle_), ms);
    if (result == WAIT_FAILED) win::fail("cannot wait for the client");
    ended_ = result == WAIT_OBJECT_0;
    return ended_;
}

} // namespace ostrelin::platform
