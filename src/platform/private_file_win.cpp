#include "platform/private_file.hpp"

#include "platform/win.hpp"

#include <algorithm>

#include <sddl.h>

namespace ostrelin::platform {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const char* what,
                       DWORD code = GetLastError()) {
    throw std::filesystem::filesystem_error(what, path, win::error(code));
}

// A security descriptor, freed by its destructor.
struct Descriptor {
    PSECURITY_DESCRIPTOR value = nullptr;
    ~Descriptor() { LocalFree(value); }
};

} // namespace

void create_private(const std::filesystem::path& path, std::string_view content) {
    // Full access for the file's owner, nothing inherited and nobody else.
    Descriptor descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1,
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
