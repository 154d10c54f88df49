#pragma once
// Errors as a publisher reads them: the cause without the library's own
// prefixes ("filesystem error: ...", "[json.exception.parse_error.101] ...").

#include <exception>
#include <filesystem>
#include <string>

namespace ostrelin::publish {

// The error's text. A file-system error names its file(s) unless it is about,
// which the caller names itself.
std::string readable(const std::exception& error, const std::filesystem::path& about = {});

} // namespace ostrelin::publish
