#pragma once
// Helpers shared by the Win32 backends; included by *_win.cpp only.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace ostrelin::platform::win {

inline std::error_code error(DWORD code) {
    return std::error_code(static_cast<int>(code), std::system_category());
}

[[noreturn]] inline void fail(const char* what, DWORD code = GetLastError()) {
    throw std::system_error(error(code), what);
}

// A handle of the system, closed by its destructor with Close. Both "no
// handle" values of the API (null and INVALID_HANDLE_VALUE) count as empty.
template <typename Close> class Owned {
  public:
    Owned() = default;
    explicit Owned(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Owned() { reset(); }
    Owned(Owned&& other) noexcept : handle_(other.release()) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    explicit operator bool() const { return handle_ != nullptr; }
    HANDLE get() const { return handle_; }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset() {
        if (handle_) Close{}(handle_);
        handle_ = nullptr;
    }

  private:
    HANDLE handle_ = nullptr;
};

struct CloseKernel {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
struct CloseSearch {
    void operator()(HANDLE handle) const { FindClose(handle); }
};

// A kernel handle (a file, a process, a mutex).
using Handle = Owned<CloseKernel>;
// A search that FindFirstFileW started.
using Search = Owned<CloseSearch>;

// UTF-8 to UTF-16 and back; invalid input throws std::system_error.
inline std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
    if (size == 0) fail("cannot convert to UTF-16");
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), size);
    return out;
}

inline std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size == 0) fail("cannot convert to UTF-8");
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), size, nullptr, nullptr);
    return out;
}

// The full name of text by the system's own rules: absolute, "/" read as "\",
// "." and ".." resolved by name. Empty when the system makes none.
inline std::wstring full(const std::wstring& text) {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        DWORD size = GetFullPathNameW(text.c_str(), static_cast<DWORD>(name.size()), name.data(),
                                      nullptr);
        if (size == 0) return {};
        if (size < name.size()) {
            name.resize(size);
            return name;
        }
        name.resize(size);
    }
}

// The extended-length form of path ("\\?\C:\...", "\\?\UNC\server\share\..."),
// which takes every Win32 file call past MAX_PATH whatever the system's long
// path setting. The system's own rules make it absolute and resolve "." and
// ".." by name first, as it does for the normal form and not for this one.
inline std::wstring extended(const std::filesystem::path& path) {
    std::wstring text = path.wstring();
    if (text.empty() || text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) return text;
    std::wstring name = full(text);
    if (name.empty()) return text; // the call that uses it reports the name
    // A device name written with "/" ("//?/C:/...") is one once made full.
    if (name.starts_with(L"\\\\?\\") || name.starts_with(L"\\\\.\\")) return name;
    if (name.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + name.substr(2);
    if (name.size() >= 2 && name[1] == L':') return L"\\\\?\\" + name;
    return name;
}

// The normal form of an extended-length name (as the system returns them).
inline std::wstring normal(std::wstring name) {
    if (name.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + name.substr(8);
    if (name.starts_with(L"\\\\?\\")) return name.substr(4);
    return name;
}

// Runs attempt until it succeeds or fails for another reason than a file that
// another program holds open (a scanner, an indexer): those are retried for a
// bounded time. Returns ERROR_SUCCESS or the last error. Renaming and deleting
// over a file held without delete sharing report "access denied" as well.
template <typename Attempt> DWORD retrying(Attempt attempt, bool access_denied_too) {
    constexpr auto limit = std::chrono::milliseconds(500);
    constexpr auto pause = std::chrono::milliseconds(25);
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (attempt()) return ERROR_SUCCESS;
        DWORD code = GetLastError();
        bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
                    (access_denied_too && code == ERROR_ACCESS_DENIED);
        if (!held || std::chrono::steady_clock::now() >= until) return code;
        std::this_thread::sleep_for(pause);
    }
}

} // namespace ostrelin::platform::win
