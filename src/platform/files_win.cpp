#include "platform/files.hpp"

#include "platform/win.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace ostrelin::platform {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD code = GetLastError()) {
    throw fs::filesystem_error(what, path, win::error(code));
}

// Opens the entry itself (a folder too), following links, for its final name.
win::Handle open_entry(const fs::path& path) {
    return win::Handle(CreateFileW(win::extended(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Wine answers GetFinalPathNameByHandleW only for names shorter than MAX_PATH
// (ERROR_MORE_DATA beyond): then the entry's name on its volume, after the
// drive of the name asked for, when the entry lies on that drive's volume.
std::optional<fs::path> name_on_drive(HANDLE handle, const fs::path& path) {
    const std::wstring drive = fs::absolute(path).root_name().wstring();
    BY_HANDLE_FILE_INFORMATION entry;
    DWORD serial = 0;
    if (drive.size() != 2 || drive[1] != L':' || !GetFileInformationByHandle(handle, &entry) ||
        !GetVolumeInformationW((drive + L"\\").c_str(), nullptr, 0, &serial, nullptr, nullptr,
                               nullptr, 0) ||
        serial != entry.dwVolumeSerialNumber)
        return std::nullopt;
    std::vector<char> buffer(sizeof(FILE_NAME_INFO) + 65536);
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, buffer.data(),
                                      static_cast<DWORD>(buffer.size())))
        return std::nullopt;
    const auto* name = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
    return fs::path(drive + std::wstring(name->FileName, name->FileNameLength / sizeof(wchar_t)));
}

// The final path of an open entry, without the "\\?\" prefix that the system adds.
fs::path final_path(HANDLE handle, const fs::path& path) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD size =
            GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (size == 0) {
            DWORD code = GetLastError();
            if (code == ERROR_MORE_DATA)
                if (auto name = name_on_drive(handle, path)) return *name;
            fail("cannot resolve", path, code);
        }
        if (size < buffer.size()) return win::normal(std::wstring(buffer.data(), size));
        buffer.resize(size);
    }
}

} // namespace

fs::path real(const fs::path& path) {
    // Windows resolves ".." by the name, before any link is followed.
    fs::path full = fs::absolute(path).lexically_normal();
    // The longest part that exists is resolved; the rest is appended as written.
    fs::path existing = full, tail;
    for (;;) {
        win::Handle entry = open_entry(existing);
        if (entry) {
            fs::path resolved = final_path(entry.get(), existing);
            return tail.empty() ? resolved : resolved / tail;
        }
        DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND &&
            code != ERROR_INVALID_NAME)
            fail("cannot resolve", existing, code);
        if (!existing.has_relative_path()) return full;
        tail = tail.empty() ? existing.filename() : existing.filename() / tail;
        existing = existing.parent_path();
    }
}

namespace {

// What an entry leads to, through every link on the way.
Entry followed(const fs::path& path) {
    win::Handle entry = open_entry(path);
    if (!entry) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
        fail("cannot examine", path, code);
    }
    BY_HANDLE_FILE_INFORMATION data;
    if (!GetFileInformationByHandle(entry.get(), &data)) fail("cannot examine", path);
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {Entry::Kind::folder};
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return {Entry::Kind::other};
    return {Entry::Kind::regular,
            (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
}

} // namespace

Entry examine(const fs::path& path, bool follow) {
    if (follow) return followed(path);
    WIN32_FIND_DATAW data;
    if (!win::Search(FindFirstFileW(win::extended(path).c_str(), &data))) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
        fail("cannot examine", path, code);
    }
    // Symbolic links, junctions and the other kinds that redirect to another
    // name; not the placeholders of cloud or compressed files. Wine shows a
    // Unix link as a reparse point of no kind (tag 0, which Windows never uses).
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        (data.dwReserved0 == 0 || IsReparseTagNameSurrogate(data.dwReserved0)))
        return {Entry::Kind::link};
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {Entry::Kind::folder};
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return {Entry::Kind::other};
    return {Entry::Kind::regular,
            (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
}

void create_folders(const fs::path& path) {
    // Up to the first folder that exists, then down again creating each.
    fs::path at = fs::absolute(path).lexically_normal();
    while (at.has_relative_path() && !at.has_filename()) at = at.parent_path();
    std::vector<fs::path> missing;
    for (;;) {
        DWORD attributes = GetFileAttributesW(win::extended(at).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                fail("cannot create the folder", at, ERROR_ALREADY_EXISTS);
            break;
        }
        DWORD code = GetLastError();
        if ((code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) ||
            !at.has_relative_path())
            fail("cannot create the folder", at, code);
        missing.push_back(at);
        at = at.parent_path();
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        const std::wstring name = win::extended(*folder);
        if (CreateDirectoryW(name.c_str(), nullptr)) continue;
        DWORD code = GetLastError();
        // Made by another thread in the meantime.
        DWORD attributes = GetFileAttributesW(name.c_str());
        if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            continue;
        fail("cannot create the folder", *folder, code);
    }
}

std::vector<fs::path> list(const fs::path& folder) {
    std::vector<fs::path> entries;
    WIN32_FIND_DATAW data;
    win::Search search(FindFirstFileW((win::extended(folder) + L"\\*").c_str(), &data));
    if (!search) fail("cannot list", folder);
    for (;;) {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..") entries.push_back(folder / std::wstring(name));
        if (!FindNextFileW(search.get(), &data)) break;
    }
    if (DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES) fail("cannot list", folder, code);
    return entries;
}

void rename(const fs::path& from, const fs::path& to) {
    // Another program (a scanner) may hold the target for a moment.
    const std::wstring source = win::extended(from), target = win::extended(to);
    DWORD code = win::retrying(
        [&] {
            return MoveFileExW(source.c_str(), target.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        },
        true);
    if (code != ERROR_SUCCESS)
        throw fs::filesystem_error("cannot rename", from, to, win::error(code));
}

bool link(const fs::path& path) { return examine(path).kind == Entry::Kind::link; }

void replace(const fs::path& target, const fs::path& temporary, std::string_view content) {
    {
        File file(temporary, File::Mode::truncate);
        file.write(content.data(), content.size());
        file.sync();
        file.close();
    }
    platform::rename(temporary, target);
}

void write(const fs::path& path, std::string_view content) {
    File file(path, File::Mode::truncate);
    file.write(content.data(), content.size());
    file.close();
}

namespace {

// Deletes a link or junction itself: opened as the entry it is, not as what it
// leads to, and marked for deletion.
bool remove_link(const fs::path& path) {
    win::Handle entry(CreateFileW(
        win::extended(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!entry) return false;
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (SetFileInformationByHandle(entry.get(), FileDispositionInfo, &disposition,
                                   sizeof disposition))
        return true;
    DWORD code = GetLastError();
    entry.reset();
    SetLastError(code);
    return false;
}

} // namespace

bool remove(const fs::path& path) {
    const std::wstring name = win::extended(path);
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
        fail("cannot delete", path, code);
    }
    // A link or junction is deleted as the entry it is; a folder only when it
    // is empty (RemoveDirectoryW refuses any other).
    const bool redirecting = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && link(path);
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    DWORD code = win::retrying(
        [&] {
            if (redirecting) return remove_link(path);
            return (folder ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str())) != 0;
        },
        true);
    if (code == ERROR_SUCCESS) return true;
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
    fail("cannot delete", path, code);
}

std::string read(const fs::path& path) {
    File file(path, File::Mode::read);
    std::string content;
    char block[65536];
    while (std::size_t got = file.read(block, sizeof block))
        content.append(block, got);
    return content;
}

File::File(const fs::path& path, Mode mode) : path_(path) {
    DWORD access = 0, disposition = 0;
    // Readers let others read, write, rename and delete; writers let others read.
    DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    switch (mode) {
    case Mode::read:
        access = GENERIC_READ;
        disposition = OPEN_EXISTING;
        share |= FILE_SHARE_WRITE;
        break;
    case Mode::truncate:
        access = GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
        break;
    case Mode::append:
        // Not FILE_APPEND_DATA alone: flushing needs write access.
        access = GENERIC_WRITE;
        disposition = OPEN_ALWAYS;
        break;
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    const std::wstring name = win::extended(path);
    DWORD code = win::retrying(
        [&] {
            handle = CreateFileW(name.c_str(), access, share, nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
            return handle != INVALID_HANDLE_VALUE;
        },
        false);
    if (code != ERROR_SUCCESS) fail("cannot open", path, code);
    handle_ = reinterpret_cast<std::intptr_t>(handle);
    if (mode == Mode::append && !SetFilePointerEx(handle, LARGE_INTEGER{}, nullptr, FILE_END))
        fail("cannot seek to the end of", path);
}

File::~File() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

File::File(File&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

std::size_t File::read(void* data, std::size_t size) {
    DWORD got = 0;
    DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), data, ask, &got, nullptr))
        fail("cannot read", path_);
    return got;
}

void File::write(const void* data, std::size_t size) {
    auto at = static_cast<const char*>(data);
    while (size > 0) {
        DWORD done = 0;
        DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), at, ask, &done, nullptr))
            fail("cannot write", path_);
        at += done;
        size -= done;
    }
}

std::uint64_t File::size() const {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) fail("cannot examine", path_);
    return static_cast<std::uint64_t>(size.QuadPart);
}

void File::seek(std::uint64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), to, nullptr, FILE_BEGIN))
        fail("cannot seek in", path_);
}

void File::sync() {
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) fail("cannot sync", path_);
}

void File::close() {
    auto handle = reinterpret_cast<HANDLE>(handle_);
    handle_ = -1;
    if (!CloseHandle(handle)) fail("cannot close", path_);
}

} // namespace ostrelin::platform
