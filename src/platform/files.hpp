#pragma once
// File-system facilities whose behaviour differs between operating systems.
// Errors are std::system_error / std::filesystem::filesystem_error carrying the
// operating system's own message. On Windows every call hands the system the
// extended-length form of the names it is given ("\\?\C:\..."), so that names
// past MAX_PATH work whatever the system's long-path setting; names taken and
// returned stay in the normal form, which std::filesystem understands.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelin::platform {

// The path resolved through links (and junctions) as far as it exists; a
// missing tail is appended as written.
std::filesystem::path real(const std::filesystem::path& path);

// What an entry is, from one look at the entry itself; with follow, at what a
// link (or junction) leads to instead, a link that leads nowhere counting as
// missing.
struct Entry {
    // link: a symbolic link or another kind of redirecting entry (a junction).
    enum class Kind { missing, link, regular, folder, other };
    Kind kind = Kind::missing;
    std::uint64_t size = 0; // of a regular file
    // When its content last changed, in the system's own unit: only ever
    // compared with another reading of the same entry.
    std::int64_t modified = 0;
};
Entry examine(const std::filesystem::path& path, bool follow = false);

// Creates the folder path and any missing folders above it; an existing folder
// is fine, anything else in the way is an error.
void create_folders(const std::filesystem::path& path);

// The entries of a folder (not "." and ".."), each as folder / its name, in
// no particular order. Links among them are listed, not followed.
std::vector<std::filesystem::path> list(const std::filesystem::path& folder);

// Renames from to to in one step, replacing a file at to.
void rename(const std::filesystem::path& from, const std::filesystem::path& to);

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
    // create: a new file, for writing, that only its owner may open (POSIX
    // mode 0600); an error when anything is at the name already, a link
    // included. On Windows others may only read it while it is open.
    // sealed: for reading, and while it is open nobody else may write, rename
    // or delete it (Windows); on POSIX the file's own mode keeps others out.
    enum class Mode { read, truncate, append, create, sealed };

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
    // The file's size now, and a move to offset from its start.
    std::uint64_t size() const;
    void seek(std::uint64_t offset);
    // Flushes written data to stable storage.
    void sync();
    // Closes the file, reporting an error that closing finds (a deferred write).
    void close();
    // Gives the file model's permissions without write for group and others
    // (POSIX); nothing on Windows, where a file has its folder's.
    void permit_like(const std::filesystem::path& model);
    // Renames the file that this one has open (sealed) to to, replacing a
    // file there, and makes that last: on Windows through this handle, on
    // POSIX by its name, an error when that no longer names the open file.
    void rename(const std::filesystem::path& to);

private:
    std::filesystem::path path_;
    std::intptr_t handle_ = -1;
};

} // namespace ostrelin::platform
