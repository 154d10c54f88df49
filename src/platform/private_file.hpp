#pragma once
// Files that hold secrets, such as a publisher's private key.

#include <filesystem>
#include <string_view>

namespace ostrelin::platform {

// Creates a new file at path that only its owner may read and write, writes
// content and flushes it to stable storage. Fails with std::filesystem::filesystem_error when
// anything already exists at path (a link included), so nothing is replaced;
// a file that cannot be written completely is removed again.
void create_private(const std::filesystem::path& path, std::string_view content);

} // namespace ostrelin::platform
