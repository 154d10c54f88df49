#include "platform/files.hpp"

#include "platform/files_native.hpp"
#include "platform/win.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace ostrelin::platform {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD code = GetLastError()) {
    throw fs::filesystem_error(what, path, win::error(code));
}

std::uint64_t size_of(DWORD high, DWORD low) {
    return static_cast<std::uint64_t>(high) << 32 | low;
}

std::int64_t ticks(FILETIME time) {
    return static_cast<std::int64_t>(size_of(time.dwHighDateTime, time.dwLowDateTime));
}

// What an entry that redirects nowhere is, by its attributes.
Entry entry_of(DWORD attributes, DWORD size_high, DWORD size_low, FILETIME written) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return {Entry::Kind::folder, 0, ticks(written)};
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return {Entry::Kind::other, 0, ticks(written)};
    return {Entry::Kind::regular, size_of(size_high, size_low), ticks(written)};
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
    return entry_of(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow,
                    data.ftLastWriteTime);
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
        return {Entry::Kind::link, 0, ticks(data.ftLastWriteTime)};
    return entry_of(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow,
                    data.ftLastWriteTime);
}

void create_folders(const fs::path& path) {
    // Up to the first folder that exists, then down again creating each.
    fs::path at = fs::absolute(path).lexically_normal();
    while (at.has_relative_path() && !at.has_filename())
        at = at.parent_path();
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

namespace {

// Deletes a link or junction itself: opened as the entry it is, not as what it
// leads to, and marked for deletion.
bool remove_link(const fs::path& path) {
    win::Handle entry(
        CreateFileW(win::extended(path).c_str(), DELETE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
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

namespace native {

namespace {

HANDLE handle_of(Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// In the write modes: the entry opened is the one at the name, never what a
// link there leads to (FILE_FLAG_OPEN_REPARSE_POINT), and it goes on only when
// it is a regular file. Any reparse point is refused, not only links: opened
// as it is, a cloud placeholder or a deduplicated file would be written as its
// stub. A folder cannot even be opened so; refused here too, as the system
// does. Returns the file's size.
std::uint64_t regular(HANDLE handle, const fs::path& path) {
    if (GetFileType(handle) != FILE_TYPE_DISK)
        fail("cannot open, not a regular file", path, ERROR_BAD_DEVICE);
    BY_HANDLE_FILE_INFORMATION data;
    if (!GetFileInformationByHandle(handle, &data)) fail("cannot examine", path);
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        fail("cannot open", path, ERROR_CANT_ACCESS_FILE);
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        fail("cannot open", path, ERROR_ACCESS_DENIED);
    return size_of(data.nFileSizeHigh, data.nFileSizeLow);
}

} // namespace

Handle open(const fs::path& path, File::Mode mode) {
    // Readers let others read, write, rename and delete; writers let others read.
    DWORD access = GENERIC_READ, disposition = OPEN_EXISTING, flags = FILE_ATTRIBUTE_NORMAL;
    DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE | FILE_SHARE_WRITE;
    if (mode == File::Mode::create) {
        access = GENERIC_WRITE;
        disposition = CREATE_NEW;
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        share = FILE_SHARE_READ;
    } else if (mode == File::Mode::sealed) {
        // Delete access to rename it through this handle; a program started
        // from it shares that, as every image is opened.
        access = GENERIC_READ | DELETE;
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        share = FILE_SHARE_READ;
    } else if (mode != File::Mode::read) {
        // Not FILE_APPEND_DATA alone for appending: flushing needs write
        // access. Not CREATE_ALWAYS for truncating, which would replace a link
        // itself: the file is truncated once known to be a regular one.
        access = GENERIC_WRITE;
        disposition = OPEN_ALWAYS;
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    }
    HANDLE opened = INVALID_HANDLE_VALUE;
    const std::wstring name = win::extended(path);
    DWORD code = win::retrying(
        [&] {
            opened = CreateFileW(name.c_str(), access, share, nullptr, disposition, flags, nullptr);
            return opened != INVALID_HANDLE_VALUE;
        },
        false);
    if (code != ERROR_SUCCESS) fail("cannot open", path, code);
    win::Handle file(opened);
    if (mode == File::Mode::read) return reinterpret_cast<Handle>(file.release());

    const std::uint64_t size = regular(file.get(), path);
    if (mode == File::Mode::truncate && size > 0) {
        FILE_END_OF_FILE_INFO end{};
        if (!SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end))
            fail("cannot truncate", path);
    }
    if (mode == File::Mode::append &&
        !SetFilePointerEx(file.get(), LARGE_INTEGER{}, nullptr, FILE_END))
        fail("cannot seek to the end of", path);
    return reinterpret_cast<Handle>(file.release());
}

std::size_t read(Handle handle, void* data, std::size_t size, const fs::path& path) {
    DWORD got = 0;
    DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(handle_of(handle), data, ask, &got, nullptr)) fail("cannot read", path);
    return got;
}

std::size_t write(Handle handle, const void* data, std::size_t size, const fs::path& path) {
    DWORD done = 0;
    DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(handle_of(handle), data, ask, &done, nullptr) || done == 0)
        fail("cannot write", path);
    return done;
}

std::uint64_t size(Handle handle, const fs::path& path) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_of(handle), &size)) fail("cannot examine", path);
    return static_cast<std::uint64_t>(size.QuadPart);
}

void seek(Handle handle, std::uint64_t offset, const fs::path& path) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(handle_of(handle), to, nullptr, FILE_BEGIN)) fail("cannot seek in", path);
}

void sync(Handle handle, const fs::path& path) {
    if (!FlushFileBuffers(handle_of(handle))) fail("cannot sync", path);
}

void close(Handle handle, const fs::path& path) {
    if (!CloseHandle(handle_of(handle))) fail("cannot close", path);
}

void discard(Handle handle) noexcept {
    CloseHandle(handle_of(handle));
}

// The rename itself wrote through (MOVEFILE_WRITE_THROUGH).
void sync_rename(const fs::path&) {}

void permit_like(Handle, const fs::path&, const fs::path&) {}

void rename(Handle handle, const fs::path& from, const fs::path& to) {
    // Through the handle (sealed: opened with delete access and shared with
    // nobody who would write or rename it), so the file renamed is the one
    // open, whatever its name says now.
    const std::wstring target = win::extended(to);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    info->FileName[target.size()] = L'\0';
    // Another program (a scanner) may hold the target for a moment.
    const DWORD code = win::retrying(
        [&] {
            return SetFileInformationByHandle(handle_of(handle), FileRenameInfo, info,
                                              static_cast<DWORD>(buffer.size())) != 0;
        },
        true);
    if (code != ERROR_SUCCESS)
        throw fs::filesystem_error("cannot rename", from, to, win::error(code));
}

} // namespace native

} // namespace ostrelin::platform
