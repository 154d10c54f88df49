// The piece index as the updater reads it, against the list of a fixed
// release (the one its seeds were packed from): every input is refused with
// IndexError or read into an index that holds together and writes back to the
// same bytes.

#include "fuzz.hpp"

#include "updater/pieces.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrelin;
    static const std::vector<ReleaseFile> files = fuzz::pieces_files();
    const std::string_view bytes = fuzz::bytes(data, size);
    pieces::Index index;
    try {
        index = pieces::read(bytes, files, fuzz::PIECES_ARCHIVE);
    } catch (const pieces::IndexError&) {
        return 0;
    }
    // Any other refusal escapes and is a finding.
    FUZZ_CHECK(index.members.size() == files.size());
    std::uint64_t end = 0;
    for (std::size_t m = 0; m < files.size(); ++m) {
        const pieces::Member& member = index.members[m];
        FUZZ_CHECK(!member.pieces.empty() && member.offset >= end);
        std::uint64_t total = 0;
        end = member.offset;
        for (const auto& piece : member.pieces) {
            FUZZ_CHECK(piece.offset == end && piece.size <= index.chunking.maximum);
            end += piece.length;
            total += piece.size;
        }
        FUZZ_CHECK(total == files[m].bytes && end <= fuzz::PIECES_ARCHIVE);
    }
    FUZZ_CHECK(pieces::write(index, files) == bytes);
    return 0;
}
