// The piece index: the rolling hash that cuts files, and the index's bytes.
//
// Layout (all numbers unsigned LEB128, in their shortest form):
//   "OSTPIECE", version (1)
//   minimum, average, maximum            the chunking the pieces were cut with
//   members                              one per listed file, in list order
//   per member:
//     gap                                its data's offset less the end of the
//                                        previous member's data (0 before the first)
//     flags                              1: deflated, 0: stored
//     pieces                             at least 1
//     per piece:
//       size                             plain bytes; left out for the last
//                                        piece, which holds the rest of the file
//       length                           compressed bytes; its offset is the end
//                                        of the piece before it
//       sha256                           32 raw bytes; left out when the member
//                                        has one piece (the listed file's digest)
// Nothing follows the last member.

#include "updater/pieces.hpp"

#include "updater/release.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace ostrelin::pieces {

// Pieces of 32 to 512 KiB, most of them near 128 KiB: measured with bench/pack_bench.cpp
// against the archive's and the index's size and the time that packing takes.
const Chunking CHUNKING{32 * 1024, 128 * 1024, 512 * 1024};

namespace {

constexpr std::string_view MAGIC = "OSTPIECE";
constexpr std::uint64_t VERSION = 1;
// Bounds that no index pack writes comes near: pieces of 4 KiB to 64 MiB, and
// an index file of at most 16 MiB.
constexpr std::uint64_t SMALLEST_PIECE = 4ull << 10;
constexpr std::uint64_t LARGEST_PIECE = 64ull << 20;
// The fewest index bytes a piece of a member of several takes: its length and
// digest, and for all but the last its size.
constexpr std::uint64_t PIECE_BYTES = 1 + 32 + 1;
constexpr std::uint64_t LARGEST_INDEX = 16ull << 20;

// The gear table: part of the format, since it decides where files are cut.
constexpr std::array<std::uint64_t, 256> gear() {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0x4f737472656c696eull; // splitmix64 from a fixed seed
    for (auto& entry : table) {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        entry = z ^ (z >> 31);
    }
    return table;
}
constexpr std::array<std::uint64_t, 256> GEAR = gear();

// The top bits of the hash, which depend on the most bytes (up to 64).
constexpr std::uint64_t top_bits(unsigned bits) {
    return bits == 0 ? 0 : ~0ull << (64 - bits);
}

} // namespace

bool packable(const Chunking& chunking) {
    return chunking.minimum >= SMALLEST_PIECE && chunking.minimum < chunking.average &&
           chunking.average < chunking.maximum && chunking.maximum <= LARGEST_PIECE &&
           std::has_single_bit(chunking.average);
}

std::size_t cut(const unsigned char* data, std::size_t size, const Chunking& chunking) {
    if (size <= chunking.minimum) return size;
    const std::size_t end = std::min<std::size_t>(size, chunking.maximum);
    const std::size_t normal = std::min<std::size_t>(end, chunking.average);
    // Normalised chunking: two bits more than the average's below it, two less
    // above, so that sizes gather near the average.
    const unsigned bits = static_cast<unsigned>(std::countr_zero(chunking.average));
    const std::uint64_t strict = top_bits(std::min(bits + 2, 64u));
    const std::uint64_t loose = top_bits(bits > 2 ? bits - 2 : 0);
    std::uint64_t hash = 0;
    std::size_t i = chunking.minimum;
    for (; i < normal; ++i) {
        hash = (hash << 1) + GEAR[data[i]];
        if ((hash & strict) == 0) return i + 1;
    }
    for (; i < end; ++i) {
        hash = (hash << 1) + GEAR[data[i]];
        if ((hash & loose) == 0) return i + 1;
    }
    return end;
}

namespace {

void put(std::string& out, std::uint64_t value) {
    do {
        unsigned char byte = value & 0x7f;
        value >>= 7;
        out.push_back(static_cast<char>(value != 0 ? byte | 0x80 : byte));
    } while (value != 0);
}

Digest listed_digest(const ReleaseFile& file) {
    Digest digest{};
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < digest.size() && 2 * i + 1 < file.sha256.size(); ++i)
        digest[i] = static_cast<unsigned char>(nibble(file.sha256[2 * i]) * 16 +
                                               nibble(file.sha256[2 * i + 1]));
    return digest;
}

// The index's bytes, read front to back; every refusal names where it stopped.
class Cursor {
  public:
    explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

    [[noreturn]] void refuse(const std::string& why) const {
        throw IndexError("piece index: " + why + " (at byte " + std::to_string(at_) + ")");
    }

    std::size_t left() const { return bytes_.size() - at_; }

    std::uint64_t number(const char* what) {
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (at_ == bytes_.size()) refuse(std::string("ends inside ") + what);
            const auto byte = static_cast<unsigned char>(bytes_[at_++]);
            if (shift == 63 && byte > 1) refuse(std::string(what) + " does not fit in 64 bits");
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                if (byte == 0 && shift != 0) refuse(std::string(what) + " is not in its shortest form");
                return value;
            }
        }
    }

    std::string_view take(std::size_t count, const char* what) {
        if (left() < count) refuse(std::string("ends inside ") + what);
        std::string_view taken = bytes_.substr(at_, count);
        at_ += count;
        return taken;
    }

  private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

} // namespace

std::string write(const Index& index, const std::vector<ReleaseFile>& files) {
    if (index.members.size() != files.size())
        throw IndexError("piece index: " + std::to_string(index.members.size()) +
                         " members for " + std::to_string(files.size()) + " listed files");
    std::string out(MAGIC);
    put(out, VERSION);
    put(out, index.chunking.minimum);
    put(out, index.chunking.average);
    put(out, index.chunking.maximum);
    put(out, index.members.size());
    std::uint64_t end = 0;
    for (std::size_t m = 0; m < files.size(); ++m) {
        const Member& member = index.members[m];
        const auto& pieces = member.pieces;
        std::uint64_t total = 0;
        for (const Piece& piece : pieces)
            total += piece.size;
        // What the bytes leave out must be what read puts back.
        if (pieces.empty() || member.offset < end || total != files[m].bytes ||
            (pieces.size() == 1 && pieces[0].sha256 != listed_digest(files[m])))
            throw IndexError("piece index: the pieces of " + files[m].path +
                             " do not match the listed file");
        put(out, member.offset - end);
        put(out, member.deflated ? 1 : 0);
        put(out, pieces.size());
        end = member.offset;
        for (std::size_t p = 0; p < pieces.size(); ++p) {
            if (pieces[p].offset != end)
                throw IndexError("piece index: the pieces of " + files[m].path +
                                 " do not follow each other");
            if (p + 1 < pieces.size()) put(out, pieces[p].size);
            put(out, pieces[p].length);
            if (pieces.size() > 1)
                out.append(reinterpret_cast<const char*>(pieces[p].sha256.data()),
                           pieces[p].sha256.size());
            end += pieces[p].length;
        }
    }
    return out;
}

Index read(std::string_view bytes, const std::vector<ReleaseFile>& files,
           std::uint64_t archive_bytes) {
    Cursor in(bytes);
    if (in.take(std::min(in.left(), MAGIC.size()), "its magic") != MAGIC)
        in.refuse("not a piece index (no \"OSTPIECE\" at its start)");
    if (const std::uint64_t version = in.number("the version"); version != VERSION)
        in.refuse("version " + std::to_string(version) + ", not " + std::to_string(VERSION));

    Index index;
    const std::uint64_t minimum = in.number("the minimum"), average = in.number("the average"),
                        maximum = in.number("the maximum");
    if (minimum == 0 || minimum >= average || average >= maximum || maximum > LARGEST_PIECE ||
        !std::has_single_bit(average))
        in.refuse("chunking " + std::to_string(minimum) + "/" + std::to_string(average) + "/" +
                  std::to_string(maximum) +
                  " is not a minimum below a power of two below a maximum of at most 64 MiB");
    index.chunking = {static_cast<std::uint32_t>(minimum), static_cast<std::uint32_t>(average),
                      static_cast<std::uint32_t>(maximum)};

    if (const std::uint64_t count = in.number("the member count"); count != files.size())
        in.refuse(std::to_string(count) + " members for " + std::to_string(files.size()) +
                  " listed files");
    index.members.resize(files.size());
    std::uint64_t end = 0; // of the previous member's data
    for (std::size_t m = 0; m < files.size(); ++m) {
        const ReleaseFile& file = files[m];
        Member& member = index.members[m];
        auto refuse = [&](const std::string& why) { in.refuse(file.path + ": " + why); };
        // Every range must lie inside the archive: end never passes archive_bytes.
        auto advance = [&](std::uint64_t by, const char* what) {
            if (by > archive_bytes - end)
                refuse(std::string(what) + " reaches past the archive's " +
                       std::to_string(archive_bytes) + " bytes");
            end += by;
        };
        advance(in.number("a member's gap"), "its data");
        member.offset = end;
        const std::uint64_t flags = in.number("a member's flags");
        if (flags > 1) refuse("unknown flags " + std::to_string(flags));
        member.deflated = flags == 1;

        const std::uint64_t count = in.number("a piece count");
        // Every piece but the last holds at least minimum bytes, and each takes
        // its bytes of the index: the count is checked before it is used.
        const std::uint64_t room = in.left();
        if (count == 0 || count - 1 > file.bytes / minimum || count > room ||
            (count > 1 && count > (room + 1) / PIECE_BYTES))
            refuse(std::to_string(count) + " pieces cannot hold its " +
                   std::to_string(file.bytes) + " bytes");
        member.pieces.resize(count);
        std::uint64_t rest = file.bytes;
        for (std::size_t p = 0; p < count; ++p) {
            Piece& piece = member.pieces[p];
            const std::string number = "piece " + std::to_string(p + 1);
            const bool last = p + 1 == count;
            piece.size = last ? rest : in.number("a piece's size");
            if (piece.size > rest || piece.size > maximum || (!last && piece.size < minimum) ||
                (last && count > 1 && piece.size == 0))
                refuse(number + ": " + std::to_string(piece.size) +
                       " bytes, outside the chunking's bounds or past the file's end");
            rest -= piece.size;
            piece.offset = end;
            piece.length = in.number("a piece's length");
            if (member.deflated ? piece.length == 0 : piece.length != piece.size)
                refuse(number + ": " + std::to_string(piece.length) + " bytes for " +
                       std::to_string(piece.size) + (member.deflated ? " deflated" : " stored"));
            advance(piece.length, "a piece");
            if (count == 1) {
                piece.sha256 = listed_digest(file);
            } else {
                const std::string_view digest = in.take(piece.sha256.size(), "a digest");
                std::copy(digest.begin(), digest.end(), piece.sha256.begin());
            }
        }
    }
    if (in.left() != 0) in.refuse(std::to_string(in.left()) + " bytes after the last member");
    return index;
}

std::optional<Named> named(const Json& body) {
    auto member = body.is_object() ? body.find("pieces") : body.end();
    if (member == body.end()) return std::nullopt;
    auto refuse = [](const std::string& why) -> IndexError {
        return IndexError("the release's \"pieces\": " + why);
    };
    if (!member->is_object()) throw refuse("not an object");
    auto field = [&](const char* name) -> const Json& {
        auto found = member->find(name);
        if (found == member->end()) throw refuse(std::string("no \"") + name + "\"");
        return *found;
    };

    const Json& name = field("name");
    const std::string_view suffix = ".pieces";
    // The archive's rule with another suffix, which also makes it a plain file name.
    if (!name.is_string() || !name.get_ref<const std::string&>().ends_with(suffix) ||
        !valid_archive(name.get_ref<const std::string&>().substr(
                           0, name.get_ref<const std::string&>().size() - suffix.size()) +
                       ".zip"))
        throw refuse("\"name\" is not launcher-, digits and dots, and .pieces");

    const Json& bytes = field("bytes");
    // Whole JSON numbers only: a size is never written as a fraction.
    const std::uint64_t size =
        bytes.is_number_unsigned()  ? bytes.get<std::uint64_t>()
        : bytes.is_number_integer() ? static_cast<std::uint64_t>(std::max<std::int64_t>(bytes.get<std::int64_t>(), 0))
                                    : 0;
    if (size < 1 || size > LARGEST_INDEX)
        throw refuse("\"bytes\" is not a whole number from 1 to " + std::to_string(LARGEST_INDEX));

    const Json& sha256 = field("sha256");
    if (!sha256.is_string() || sha256.get_ref<const std::string&>().size() != 64 ||
        !std::all_of(sha256.get_ref<const std::string&>().begin(),
                     sha256.get_ref<const std::string&>().end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        throw refuse("\"sha256\" is not 64 lowercase hexadecimal digits");

    return Named{name.get<std::string>(), size, sha256.get<std::string>()};
}

} // namespace ostrelin::pieces
