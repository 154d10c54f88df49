#include "support/system.hpp"

#include "support/fixtures.hpp"

#include "platform/process.hpp"
#include "platform/utf8.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace ostrelin::test {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what, DWORD code = GetLastError()) {
    throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

HANDLE native(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::wstring wide(const std::string& text) {
    return platform::utf8_path(text).wstring();
}

// A file the child gets as one of its standard streams.
HANDLE inherited(const fs::path& path, bool write) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Sharing everything lets the test read, rename or delete the file while the child still has
    // it open.
    HANDLE file =
        CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                    write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail("cannot open " + path.string());
    return file;
}

// Starts line; with streams, the three standard handles. Without a console:
// Wine's console host for a child killed as it starts may stay behind,
// holding the test's output open. A program of the host (a Linux program) is
// started by Wine too, but as a process of the host that no handle watches:
// none comes back for it.
HANDLE create(const std::wstring& line, const fs::path& directory, HANDLE* streams) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (streams) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = streams[0];
        startup.hStdOutput = streams[1];
        startup.hStdError = streams[2];
    }
    PROCESS_INFORMATION info{};
    const std::wstring folder = directory.wstring();
    // With every test running at once, Wine now and then fails a start with
    // ERROR_INTERNAL_ERROR, and the same start a moment later succeeds.
    for (int attempt = 1;; ++attempt) {
        std::wstring text = line;
        if (CreateProcessW(nullptr, text.data(), nullptr, nullptr, streams ? TRUE : FALSE,
                           DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT, nullptr,
                           folder.empty() ? nullptr : folder.c_str(), &startup, &info))
            break;
        const DWORD code = GetLastError();
        if (code != ERROR_INTERNAL_ERROR || attempt == 3)
            fail("cannot start " + platform::utf8(fs::path(line)), code);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (info.hThread) CloseHandle(info.hThread);
    return info.hProcess;
}

// The command line of a program of the host: Wine splits it by the rules of
// the C run-time into the program's arguments.
std::wstring host_line(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = arguments;
    // The program alone gets a Windows name, for CreateProcessW to find it. The other arguments
    // stay as given, so paths among them must already be the host's.
    all[0] = platform::utf8(host_file(all[0]));
    return wide(platform::command_line(all));
}

// One of Wine's own functions, which Windows does not have.
template <typename Function> Function wine(const char* name) {
    auto found = reinterpret_cast<Function>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
    if (!found) throw std::runtime_error("not under Wine: no programs of the host");
    return found;
}

// Starts a program of the host; nothing watches it.
void start_host(const std::vector<std::string>& arguments) {
    HANDLE process = create(host_line(arguments), {}, nullptr);
    if (process) CloseHandle(process);
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

// A null value removes the variable from both places: the C run-time takes an empty string for
// that, the system a null pointer.
void set_variable(const char* name, const char* value) {
    // The C run-time's copy and the process's own, which OpenSSL reads and
    // programs started later inherit.
    _putenv_s(name, value ? value : "");
    SetEnvironmentVariableW(wide(name).c_str(), value ? wide(value).c_str() : nullptr);
}

bool give_away_set_user_id(const fs::path&) {
    return false;
}

Umask::Umask(unsigned) {}

Umask::~Umask() = default;

fs::path program(const fs::path& path) {
    fs::path out = path;
    out += ".exe";
    return out;
}

bool process_ended(std::uint64_t id) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    // A process that cannot be opened counts as ended. One that has ended can still be opened
    // while someone holds a handle to it, so the wait of 0 ms decides.
    if (!process) return true;
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

Child::Child(const fs::path& program, const std::vector<std::string>& arguments,
             const fs::path& directory, const fs::path& out, const fs::path& err) {
    std::vector<std::string> all{platform::utf8(program)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // Null marks a stream not opened yet, so the handler below closes just those that were.
    // inherited throws on failure and does not return an invalid handle.
    HANDLE streams[3] = {inherited("NUL", false), nullptr, nullptr};
    try {
        streams[1] = inherited(out, true);
        streams[2] = inherited(err, true);
        process_ = reinterpret_cast<std::intptr_t>(
            create(wide(platform::command_line(all)), directory, streams));
    } catch (...) {
        for (HANDLE stream : streams)
            if (stream) CloseHandle(stream);
        throw;
    }
    // The child has its own copies; left open, these would keep the files in use after it has
    // ended.
    for (HANDLE stream : streams)
        CloseHandle(stream);
}

Child::~Child() {
    if (process_ != -1) kill();
}

bool Child::ended() {
    if (process_ == -1) return true;
    if (WaitForSingleObject(native(process_), 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(native(process_), &code);
    // A crash code turns negative here: 0xC0000005 gives -1073741819.
    status_ = static_cast<int>(code);
    CloseHandle(native(process_));
    process_ = -1;
    return true;
}

void Child::kill() {
    if (process_ == -1) return;
    TerminateProcess(native(process_), 137);
    // TerminateProcess returns before the process is gone, so the wait is what lets callers rely
    // on its end.
    WaitForSingleObject(native(process_), INFINITE);
    CloseHandle(native(process_));
    process_ = -1;
    // The same value as for SIGKILL on POSIX, so tests can compare one status on both systems.
    status_ = -9;
}

int Child::wait(std::chrono::milliseconds limit) {
    if (process_ != -1 &&
        WaitForSingleObject(native(process_), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
        kill();
    // Collects the exit code of a run that ended by itself; after kill, process_ is -1 and the -9
    // stays.
    ended();
    return status_;
}

std::string read_output(const fs::path& path) {
    std::string text = read_file(path), out;
    // Drops a "\r" only right before a "\n": "a\r\nb\rc" becomes "a\nb\rc".
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') out += text[i];
    return out;
}

int run(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& out,
        const fs::path& err) {
    return Child(program, arguments, fs::current_path(), out, err).wait();
}

std::string host_path(const fs::path& path) {
    // Looked up once and kept; if the look-up throws, the next call tries again.
    static const auto convert = wine<char*(CDECL*)(LPCWSTR)>("wine_get_unix_file_name");
    char* name = convert(fs::absolute(path).c_str());
    if (!name) throw std::runtime_error("no host name for " + path.string());
    std::string out = name;
    // Wine allocates the name on the process heap, so it is copied first and freed with HeapFree,
    // not free or delete.
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

fs::path host_file(const std::string& path) {
    static const auto convert = wine<WCHAR*(CDECL*)(LPCSTR)>("wine_get_dos_file_name");
    WCHAR* name = convert(path.c_str());
    if (!name) throw std::runtime_error("no Windows name for " + path);
    fs::path out = name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// The host's shell runs the program in the background and writes its pid,
// then its exit status, to files in folder: Wine gives no handle to watch a
// program of the host by.
HostProcess::HostProcess(const std::vector<std::string>& arguments, const fs::path& output,
                         const fs::path& folder)
    : folder_(folder) {
    // Files left in the folder by an earlier run would pass for this one's: an old host.ended
    // would make ended() true at once.
    fs::remove(folder / "host.pid");
    fs::remove(folder / "host.ended");
    // The "sh" after the script is its $0, and the two paths are $1 and $2; shift drops these and
    // leaves the program with its arguments in "$@". Each file is written under a ".new" name and
    // then renamed, so it is complete as soon as its final name exists. The shell stays in wait
    // until the program ends, and only then reports the exit status.
    std::vector<std::string> line = {
        "/bin/sh",
        "-c",
        "out=$1 dir=$2; shift 2; \"$@\" >>\"$out\" 2>&1 </dev/null & "
        "echo $! >\"$dir/host.pid.new\"; mv \"$dir/host.pid.new\" \"$dir/host.pid\"; "
        "wait $!; echo $? >\"$dir/host.ended.new\"; mv \"$dir/host.ended.new\" \"$dir/host.ended\"",
        "sh",
        host_path(output),
        host_path(folder)};
    line.insert(line.end(), arguments.begin(), arguments.end());
    start_host(line);
    if (!wait_for([&] { return fs::exists(folder / "host.pid"); }, std::chrono::seconds(15)))
        throw std::runtime_error("the host's shell did not start " + arguments[0]);
    std::ifstream(folder / "host.pid") >> pid_;
}

HostProcess::~HostProcess() {
    stop();
}

bool HostProcess::ended() {
    // Having no pid also counts as ended, so stop() may be called again, as the destructor does
    // after an earlier stop.
    return pid_ <= 0 || fs::exists(folder_ / "host.ended");
}

void HostProcess::stop() {
    if (ended()) return;
    const std::string pid = std::to_string(pid_);
    // The pid is the host's and means nothing to TerminateProcess, so the host's own kill gets it.
    start_host({"/bin/sh", "-c", "kill -TERM \"$1\"", "sh", pid});
    if (!wait_for([&] { return ended(); }, std::chrono::seconds(10))) {
        start_host({"/bin/sh", "-c", "kill -KILL \"$1\"", "sh", pid});
        wait_for([&] { return ended(); }, std::chrono::seconds(10));
    }
    pid_ = -1;
}

int HostProcess::pid() const {
    return static_cast<int>(pid_);
}

FileSizeLimit::FileSizeLimit(std::uint64_t) {
    // Throws at once, so a test cannot go on as though the limit held.
    throw std::runtime_error("Windows has no limit on the size of a process's files");
}

FileSizeLimit::~FileSizeLimit() = default;

Image::Image(const fs::path& program) {
    // As the loader opens a program: others may read it and rename it.
    HANDLE file = CreateFileW(program.c_str(), GENERIC_READ | GENERIC_EXECUTE,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot open " + program.string());
    // SEC_IMAGE maps the file as a program and not as data, so it must be a valid executable. The
    // section keeps the file in use after the file handle is closed.
    section_ = CreateFileMappingW(file, nullptr, PAGE_EXECUTE_READ | SEC_IMAGE, 0, 0, nullptr);
    // Read before CloseHandle, which may change it.
    DWORD code = GetLastError();
    CloseHandle(file);
    if (!section_)
        throw std::system_error(static_cast<int>(code), std::system_category(),
                                "cannot map " + program.string());
    view_ = MapViewOfFile(section_, FILE_MAP_READ | FILE_MAP_EXECUTE, 0, 0, 0);
}

Image::~Image() {
    if (view_) UnmapViewOfFile(view_);
    if (section_) CloseHandle(section_);
}

} // namespace ostrelin::test
