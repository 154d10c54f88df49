#pragma once
// Checking a published release the way players' bootstraps do.

#include "support/json.hpp"

#include <filesystem>
#include <string>

namespace ostrelin::publish {

// Checks an archive against a verified body: its size and digest first (as a
// download is checked), then installs it into a temporary folder with the
// bootstrap's own extraction, which is removed afterwards, then its piece
// index (verify_index). Throws UpdateError with the bootstrap's message, or
// the error of the ZIP reader or file system.
void verify_archive(const std::filesystem::path& archive, const Json& body);

// When the body names a piece index: checks the index file beside the archive
// against its signed size and digest, and against the archive: each member's
// offset and length as ZIP readers find them, and each piece's range read and
// inflated alone with the 32 KiB before it, to its size and digest. Throws
// std::runtime_error naming the index file, the member and the piece (from 1).
void verify_index(const std::filesystem::path& archive, const Json& body);

// "ok: serial N, version V, F files, an archive of B bytes"
std::string summary(const Json& body);

} // namespace ostrelin::publish
