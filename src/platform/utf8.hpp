#pragma once
// Paths to and from UTF-8 text. A path built from a plain std::string, or
// turned into one with string(), goes through the ANSI code page on Windows,
// which cannot hold every name a release or a player's folder may use.

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrelin::platform {

inline std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// With "/" between the names on every system, as archives and release lists write them.
inline std::string utf8_generic(const std::filesystem::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

} // namespace ostrelin::platform
