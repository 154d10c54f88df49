#pragma once
// Checking a published release the way players' bootstraps do.

#include "support/json.hpp"

#include <filesystem>
#include <string>

namespace ostrelin::publish {

// Checks an archive against a verified body: its size and digest first (as a
// download is checked), then installs it into a temporary folder with the
// bootstrap's own extraction, which is removed afterwards. Throws UpdateError
// with the bootstrap's message, or the error of the ZIP reader or file system.
void verify_archive(const std::filesystem::path& archive, const Json& body);

// "ok: serial N, version V, F files, B bytes"
std::string summary(const Json& body);

} // namespace ostrelin::publish
