#pragma once
// What every step of an install from pieces shares: the error that gives the
// release to the full download, and the sizes that bound its memory.

#include "support/crypto.hpp"
#include "updater/pieces.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ostrelin::pieces {

// This install cannot go on; the release is installed by the full download.
class Unusable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Files are written, and progress reported, by whole blocks.
inline constexpr std::size_t BLOCK = 1'048'576;
// The largest piece read with: a larger one would take the install past its bound.
inline constexpr std::uint32_t MAX_PIECE = 4 * BLOCK;

inline std::string hex(const Digest& digest) {
    return crypto::hex(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

} // namespace ostrelin::pieces
