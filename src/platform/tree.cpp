#include "platform/files.hpp"

#include <vector>

namespace fs = std::filesystem;

namespace ostrelin::platform {

void remove_tree(const fs::path& path) {
    // link() knows junctions and every other redirecting entry, which the
    // standard library takes for plain folders on Windows.
    if (!link(path) && fs::is_directory(fs::symlink_status(path))) {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(path))
            entries.push_back(entry.path());
        for (const auto& entry : entries)
            platform::remove_tree(entry);
    }
    platform::remove(path);
}

} // namespace ostrelin::platform
