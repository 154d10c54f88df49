#pragma once
// Writing release archives with libzip.

#include "updater/pieces.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrelin::publish {

// A failure of libzip while writing, with libzip's own text.
class ZipWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A ZIP file whose records cannot be followed.
class ZipReadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SourceFile {
    std::string name;             // the release path, UTF-8
    std::filesystem::path source; // the file to read
    std::uint64_t bytes = 0;      // its size when the tree was checked
};

// What was actually read of one member while it was written, and its pieces
// (their offsets counted from the start of the member's data).
struct Content {
    std::string sha256;
    std::uint64_t bytes = 0;
    std::vector<pieces::Piece> pieces;
};

// Where a member's data lies in an archive, as ZIP readers find it: after its
// local header, at the offset that the central directory records.
struct Span {
    std::uint64_t offset = 0;
    std::uint64_t length = 0; // compressed bytes
};

// (files done, bytes read so far)
using WriteProgress = std::function<void(std::uint64_t files, std::uint64_t bytes)>;

// Creates a new ZIP file at path (which must not exist) holding the members in
// the order given: no directory entries, Deflate, names flagged as UTF-8 when
// they are not plain ASCII, Zip64 records only when a size needs them. Each
// member's content is digested as it is compressed, in one pass; a file whose
// size differs from member.bytes when it is read fails the write. Returns the
// contents in the members' order.
std::vector<Content> write_zip(const std::filesystem::path& path,
                               const std::vector<SourceFile>& members,
                               const WriteProgress& progress = {});

// The spans of an archive's members' data, in the order of its central
// directory. Throws ZipReadError for a ZIP file whose records do not hold together.
std::vector<Span> data_spans(const std::filesystem::path& path);

} // namespace ostrelin::publish
