#include "platform/places.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace ostrelin::platform {

namespace {

std::optional<fs::path> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

} // namespace

std::optional<fs::path> local_data() {
    if (auto local = variable("LOCALAPPDATA")) return local;
    // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
    if (auto data = variable("XDG_DATA_HOME"); data && data->is_absolute()) return data;
    if (auto home = variable("HOME")) return *home / ".local" / "share";
    return std::nullopt;
}

fs::path resources() {
    std::error_code error;
    auto self = fs::read_symlink("/proc/self/exe", error);
    if (error) throw std::system_error(error, "cannot locate the executable");
    return self.parent_path();
}

} // namespace ostrelin::platform
