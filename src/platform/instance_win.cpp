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
