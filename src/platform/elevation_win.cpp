#include "platform/elevation.hpp"

#include "platform/win.hpp"

#include <vector>

namespace fs = std::filesystem;

namespace ostrelin::platform {

namespace {

// Whether the process behind handle has an elevated token; throws when the
// token cannot be read.
bool elevated_process(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) win::fail("cannot open the process token");
    win::Handle owned(token);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size))
        win::fail("cannot read the token's elevation");
    return elevation.TokenIsElevated != 0;
}

std::wstring own_executable() {
    std::vector<wchar_t> name(MAX_PATH);
    for (;;) {
        DWORD size = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (size == 0) win::fail("cannot locate the executable");
        if (size < name.size()) return std::wstring(name.data(), size);
        name.resize(name.size() * 2);
    }
}

// Wine gives every process a full administrator's token with no shell
// running without one, yet runs it with the Unix user's own rights: there is
// nothing to lower, and a refusal would stop every start.
bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

} // namespace

bool elevated() {
    return !under_wine() && elevated_process(GetCurrentProcess());
}

bool shell_unelevated() {
    HWND shell = GetShellWindow();
    if (!shell) return false; // no shell runs: explorer would become it, elevated
    DWORD id = 0;
    GetWindowThreadProcessId(shell, &id);
    if (id == 0) return false;
    win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (!process) return false; // nothing shows that it runs with the user's rights
    try {
        return !elevated_process(process.get());
    } catch (const std::system_error&) {
        return false;
    }
}

void start_through_shell(const fs::path& program) {
    std::wstring windows(MAX_PATH, L'\0');
    UINT size = GetWindowsDirectoryW(windows.data(), static_cast<UINT>(windows.size()));
    if (size == 0 || size >= windows.size()) win::fail("cannot find the Windows folder");
    windows.resize(size);
    const std::wstring explorer = windows + L"\\explorer.exe";
    // Both names quoted, always: explorer reads a comma in an unquoted name as
    // the end of an argument. No Windows file name holds a quote.
    std::wstring line = L"\"" + explorer + L"\" \"" + program.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(explorer.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, windows.c_str(), &startup, &info))
        win::fail("cannot start explorer.exe");
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

void restart_through_shell() {
    start_through_shell(fs::path(own_executable()));
}

} // namespace ostrelin::platform
