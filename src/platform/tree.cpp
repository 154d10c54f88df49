#include "platform/files.hpp"

namespace fs = std::filesystem;

namespace ostrelin::platform {

void remove_tree(const fs::path& path) {
    // examine() knows junctions and every other redirecting entry, which the
    // standard library takes for plain folders on Windows.
    if (examine(path).kind == Entry::Kind::folder)
        for (const auto& entry : list(path))
            platform::remove_tree(entry);
    platform::remove(path);
}

} // namespace ostrelin::platform
