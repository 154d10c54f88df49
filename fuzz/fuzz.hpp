#pragma once
// What the fuzz targets share: a check that stops the run with the input kept,
// the fixed test key that documents are signed with, and a private folder.

#include "support/json.hpp"
#include "updater/release.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The entry point of every target; the replay driver calls it for the tests.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// A broken property: libFuzzer saves the input as a crash.
#define FUZZ_CHECK(condition)                                                                    \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

namespace ostrelin::fuzz {

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The public key of the fixed test key pair, as 64 hexadecimal digits.
const std::string& public_key();

// The Ed25519 signature of the fixed test key over message (64 bytes).
std::string sign(std::string_view message);

// The release document {"payload": ..., "signature": ...} for payload bytes,
// signed with the fixed test key.
std::string document(std::string_view payload);

// An error of the file system for a name longer than it takes (a segment of
// more than 255 bytes, say): the path rules set no length, so such a release
// passes metadata and fails when it is installed or checked.
bool too_long(const std::filesystem::filesystem_error& error);

// A folder of this process's own below the temporary directory, created once
// and removed when the process ends.
const std::filesystem::path& scratch();

} // namespace ostrelin::fuzz

namespace ostrelin::fuzz {

// The release whose piece index the pieces target reads: its files' contents,
// and its list. Its archive is taken to have PIECES_ARCHIVE bytes.
std::vector<std::pair<std::string, std::string>> pieces_tree();
std::vector<ReleaseFile> pieces_files();
inline constexpr std::uint64_t PIECES_ARCHIVE = 1ull << 20;

// What every body that metadata accepted must satisfy: the accessors work, the
// listed paths pass the path rules and lie inside a version folder, no two
// fold alike, the client is listed, and the body survives the record writer.
void accepted(const Json& body);

} // namespace ostrelin::fuzz
