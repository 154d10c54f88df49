/*
 * Paths come from Windows calls that fill a buffer, which grows until the whole text fits.
 */
#include "platform/places.hpp"

#include "platform/win.hpp"

#include <vector>

namespace fs = std::filesystem;

namespace ostrelin::platform {

std::optional<fs::path> local_data(bool) {
    // Read as UTF-16: a user name beyond the code page survives.
    std::vector<wchar_t> value(MAX_PATH);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD size = GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(),
                                             static_cast<DWORD>(value.size()));
        if (size == 0) return std::nullopt; // unset or empty
        if (size < value.size()) return fs::path(std::wstring(value.data(), size));
        // Too small a buffer yields the size with the terminator, success the length without it:
        // 300 characters give 301, then 300.
        value.resize(size);
    }
}

std::string_view system_name() {
    return "windows";
}

fs::path program() {
    std::vector<wchar_t> name(MAX_PATH);
    for (;;) {
        DWORD size = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (size == 0) win::fail("cannot locate the executable");
        if (size < name.size()) return fs::path(std::wstring(name.data(), size));
        // A cut-off path returns just the buffer's size, not the size needed, so the buffer
        // doubles: 260, then 520.
        name.resize(name.size() * 2);
    }
}

fs::path resources() {
    return program().parent_path();
}

} // namespace ostrelin::platform
