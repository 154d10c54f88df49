#pragma once
// The calls that each system makes its own way (files_posix.cpp, files_win.cpp)
// under what files.cpp writes once for both: File, and the functions that
// read, write and replace whole files. Each throws the system's error as a
// std::filesystem::filesystem_error that names path.

#include "platform/files.hpp"

namespace ostrelin::platform::native {

using Handle = std::intptr_t;
constexpr Handle NONE = -1;

// Opens path as File's constructor says. The write modes never follow a link
// at the final name and refuse whatever stands there that is not a regular
// file, before they change anything.
Handle open(const std::filesystem::path& path, File::Mode mode);
std::size_t read(Handle handle, void* data, std::size_t size, const std::filesystem::path& path);
// One call to the system for up to size bytes; returns how many it wrote (not 0).
std::size_t write(Handle handle, const void* data, std::size_t size,
                  const std::filesystem::path& path);
std::uint64_t size(Handle handle, const std::filesystem::path& path);
void seek(Handle handle, std::uint64_t offset, const std::filesystem::path& path);
void sync(Handle handle, const std::filesystem::path& path);
void close(Handle handle, const std::filesystem::path& path);
// Closes without a word: for a destructor.
void discard(Handle handle) noexcept;

// Makes a rename to target as lasting as the renamed file's content.
void sync_rename(const std::filesystem::path& target);

// As File::permit_like and File::rename say.
void permit_like(Handle handle, const std::filesystem::path& model,
                 const std::filesystem::path& path);
void rename(Handle handle, const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace ostrelin::platform::native
