#include "platform/private_file.hpp"

#include "platform/win.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <sddl.h>

namespace ostrelin::platform {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const char* what,
                       DWORD code = GetLastError()) {
    throw std::filesystem::filesystem_error(what, path, win::error(code));
}

// Memory that the system allocated with LocalAlloc, freed by the destructor.
template <typename T> struct Local {
    T value = nullptr;
    ~Local() { LocalFree(value); }
};

// The SID of the user that this process runs as, in its text form. The file's
// owner is no stand-in for it: in an elevated process new files belong to the
// Administrators group.
std::wstring user_sid(const std::filesystem::path& path) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        fail(path, "cannot read the user of this process for");
    win::Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) fail(path, "cannot read the user of this process for");
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        fail(path, "cannot read the user of this process for");
    Local<LPWSTR> text;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid,
                                &text.value))
        fail(path, "cannot read the user of this process for");
    return text.value;
}

} // namespace

void create_private(const std::filesystem::path& path, std::string_view content) {
    // Full access for this user, nothing inherited and nobody else.
    const std::wstring rights = L"D:P(A;;FA;;;" + user_sid(path) + L")";
    Local<PSECURITY_DESCRIPTOR> descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rights.c_str(), SDDL_REVISION_1,
                                                              &descriptor.value, nullptr))
        fail(path, "cannot prepare the access rights of");
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.value, FALSE};
    // CREATE_NEW fails on anything already there, a link included.
    win::Handle file(CreateFileW(win::extended(path).c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) fail(path, "cannot create");
    try {
        const char* data = content.data();
        std::size_t left = content.size();
        while (left > 0) {
            DWORD written = 0;
            DWORD ask = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
            if (!WriteFile(file.get(), data, ask, &written, nullptr)) fail(path, "cannot write");
            data += written;
            left -= written;
        }
        if (!FlushFileBuffers(file.get())) fail(path, "cannot flush");
        if (!CloseHandle(file.release())) fail(path, "cannot close");
    } catch (...) {
        file.reset();
        DeleteFileW(win::extended(path).c_str());
        throw;
    }
}

} // namespace ostrelin::platform
