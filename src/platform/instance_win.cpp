#include "platform/instance.hpp"

#include "platform/win.hpp"

namespace ostrelin::platform {

Instance::Instance(std::string_view name) {
    // Default security, not owned: the handle's existence is the guard.
    std::wstring wide_name;
    try {
        wide_name = win::wide(name);
    } catch (const std::system_error&) {
        return;
    }
    HANDLE mutex = CreateMutexW(nullptr, FALSE, wide_name.c_str());
    DWORD code = GetLastError();
    if (mutex == nullptr) {
        // It exists and may not be opened: a bootstrap of another integrity
        // level (an elevated one) holds it.
        running_ = code == ERROR_ACCESS_DENIED;
        return;
    }
    if (code == ERROR_ALREADY_EXISTS) {
        running_ = true;
        CloseHandle(mutex);
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(mutex);
}

Instance::~Instance() {
    release();
}

void Instance::release() {
    if (handle_ == -1) return;
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

} // namespace ostrelin::platform

namespace ostrelin::platform {

Lock::Lock(const std::filesystem::path& path) {
    // Others may open the file (a scanner): only the lock keeps a second
    // holder out. Not inherited, and never through a link.
    HANDLE file = CreateFileW(win::extended(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION data;
    if (!GetFileInformationByHandle(file, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(file);
        return;
    }
    OVERLAPPED at{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        running_ = GetLastError() == ERROR_LOCK_VIOLATION;
        CloseHandle(file);
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
}

Lock::~Lock() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

} // namespace ostrelin::platform
