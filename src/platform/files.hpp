#pragma once
// File-system facilities whose behaviour differs between operating systems.
// Errors are std::system_error / std::filesystem::filesystem_error carrying the
// operating system's own message.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrelin::platform {

// The path resolved through links (and junctions) as far as it exists; a
// missing tail is appended as written.
std::filesystem::path real(const std::filesystem::path& path);

// What an entry is, from one look at the entry itself (a link is not followed).
struct Entry {
    // link: a symbolic link or another kind of redirecting entry (a junction).
    enum class Kind { missing, link, regular, other };
    Kind kind = Kind::missing;
    std::uint64_t size = 0; // of a regular file
};
Entry examine(const std::filesystem::path& path);

// True when the path itself (not what it points to) is a symbolic link or
// another kind of redirecting entry (a junction).
bool link(const std::filesystem::path& path);

// Writes content to temporary, flushes it to stable storage, renames it over
// target in one step and syncs the folder: after a crash the target holds the
// old content or the new, never a mixture or nothing.
void replace(const std::filesystem::path& target, const std::filesystem::path& temporary,
             std::string_view content);

// Replaces path's content directly (no temporary file, no sync).
void write(const std::filesystem::path& path, std::string_view content);

// Deletes the file, the empty folder or the link at path (a link itself, never
// what it points to); false when there was none. A folder that is not empty is
// an error. A file that another program holds open for a moment (a scanner) is
// waited for, briefly.
bool remove(const std::filesystem::path& path);

// Deletes path and, when it is a folder and not a link, everything below it.
// Links and junctions met on the way are deleted themselves, never followed, so
// nothing outside path is touched. Stops with the error of the first entry that
// cannot be deleted, leaving the rest in place.
void remove_tree(const std::filesystem::path& path);

// Reads a whole (small) file.
std::string read(const std::filesystem::path& path);

// An open file, closed by its destructor.
class File {
public:
    enum class Mode { read, truncate, append };

    File(const std::filesystem::path& path, Mode mode);
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Reads up to size bytes; returns 0 only at the end of the file.
    std::size_t read(void* data, std::size_t size);
    // Writes all of data.
    void write(const void* data, std::size_t size);
    // Flushes written data to stable storage.
    void sync();
    // Closes the file, reporting an error that closing finds (a deferred write).
    void close();

private:
    std::filesystem::path path_;
    std::intptr_t handle_ = -1;
};

} // namespace ostrelin::platform
