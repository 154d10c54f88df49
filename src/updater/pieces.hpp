#pragma once
// The piece index that the publisher writes beside a release's archive: where
// each listed file's bytes lie in the archive, cut at content-defined
// boundaries, with the digest of every piece. An update fetches only the
// pieces that no installed file holds. No I/O.
//
// A member's Deflate stream is the concatenation of its pieces: every piece
// but the last ends on a byte boundary, and each inflates on its own, given
// the 32 KiB of the file's plain bytes before it as its dictionary.

#include "support/json.hpp"
#include "updater/release.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelin::pieces {

// The index's own refusals; the updater logs them and installs the release by
// the full download instead.
class IndexError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The rolling hash's bounds on a piece's plain size, in bytes.
struct Chunking {
    std::uint32_t minimum = 0;
    std::uint32_t average = 0; // a power of two
    std::uint32_t maximum = 0;

    bool operator==(const Chunking&) const = default;
};

// What pack cuts with.
extern const Chunking CHUNKING;

// Whether chunking is within pack's range: a minimum of at least 4 KiB below a
// power of two below a maximum of at most 64 MiB. read accepts smaller pieces;
// an install takes only an index whose chunking is packable, since the
// reading of installed files keeps an entry per piece it cuts.
bool packable(const Chunking& chunking);

using Digest = std::array<unsigned char, 32>;

struct Piece {
    std::uint64_t size = 0;   // plain bytes
    std::uint64_t offset = 0; // of its compressed bytes, in the archive
    std::uint64_t length = 0; // compressed bytes
    Digest sha256{};          // of its plain bytes

    bool operator==(const Piece&) const = default;
};

// One listed file, in the order of the body's "files".
struct Member {
    std::uint64_t offset = 0; // of its data (its first piece) in the archive
    bool deflated = true;     // false: stored, a piece's bytes are its plain bytes
    std::vector<Piece> pieces;

    bool operator==(const Member&) const = default;
};

struct Index {
    Chunking chunking;
    std::vector<Member> members;

    bool operator==(const Index&) const = default;
};

// The index's bytes, and back. read checks everything that the bytes alone
// and the signed list can show (one member per listed file, pieces that add
// up to its size, compressed ranges in order and inside an archive of
// archive_bytes); it throws IndexError otherwise.
std::string write(const Index& index, const std::vector<ReleaseFile>& files);
Index read(std::string_view bytes, const std::vector<ReleaseFile>& files,
           std::uint64_t archive_bytes);

// The plain size of the piece that begins at data: data holds at least
// chunking.maximum bytes, or the rest of the file.
std::size_t cut(const unsigned char* data, std::size_t size, const Chunking& chunking);

// The index a body names: its "pieces" member, {"name", "bytes", "sha256"}.
struct Named {
    std::string name;
    std::uint64_t bytes = 0;
    std::string sha256; // hexadecimal
};
// Empty when the body names none; throws IndexError when the member is there
// but malformed (its release still installs by the full download).
std::optional<Named> named(const Json& body);

} // namespace ostrelin::pieces
