/*
 * Turns an exception into one line for a publisher, trying the file-system and JSON types before
 * falling back to what().
 */
#include "release/readable.hpp"

#include "platform/utf8.hpp"
#include "support/json.hpp"

namespace fs = std::filesystem;

namespace ostrelin::publish {

std::string readable(const std::exception& error, const fs::path& about) {
    if (const auto* system = dynamic_cast<const fs::filesystem_error*>(&error)) {
        std::string text;
        for (const fs::path* path : {&system->path1(), &system->path2()})
            if (!path->empty() && *path != about) text += platform::utf8(*path) + ": ";
        return text + system->code().message();
    }
    if (dynamic_cast<const nlohmann::json::exception*>(&error)) {
        std::string text = error.what();
        // "[json.exception.parse_error.101] parse error" is cut after the bracket and space,
        // leaving "parse error".
        if (text.starts_with("[json.exception.")) text.erase(0, text.find("] ") + 2);
        return "not valid JSON (" + text + ")";
    }
    return error.what();
}

} // namespace ostrelin::publish
