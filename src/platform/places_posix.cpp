#include "platform/places.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

namespace ostrelin::platform {

namespace {

std::optional<fs::path> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

// A fresh account may have no data directory yet: the XDG rules say to create
// it, readable by its owner only. Failing that, the caller finds it missing.
fs::path created(const fs::path& folder) {
    fs::path at;
    for (const auto& component : folder) {
        at /= component;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) break;
    }
    return folder;
}

} // namespace

std::optional<fs::path> local_data(bool create) {
    if (auto local = variable("LOCALAPPDATA")) return local;
    auto made = [create](const fs::path& folder) { return create ? created(folder) : folder; };
    // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
    if (auto data = variable("XDG_DATA_HOME"); data && data->is_absolute()) return made(*data);
    if (auto home = variable("HOME")) return made(*home / ".local" / "share");
    return std::nullopt;
}

std::string_view system_name() {
    return "linux";
}

fs::path program() {
    std::error_code error;
    auto self = fs::read_symlink("/proc/self/exe", error);
    if (error) throw std::system_error(error, "cannot locate the executable");
    return self;
}

fs::path resources() {
    return program().parent_path();
}

} // namespace ostrelin::platform
