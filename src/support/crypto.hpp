#pragma once
// Small functions over the cryptographic libraries: Ed25519 keys and
// verification (libsodium, whose checks are strict), SHA-256 (OpenSSL).

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <span>
#include <string>
#include <string_view>

namespace ostrelin::crypto {

struct SignatureError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The raw 32-byte Ed25519 public key written as hexadecimal digits in either
// case, ASCII white space allowed between two-digit pairs. Throws
// SignatureError unless the text is such a key and the key is usable.
std::string public_key(std::string_view hex);

// Throws SignatureError unless raw is a usable Ed25519 public key: 32 bytes
// that encode, canonically, a point of the prime-order group. Points of small
// order are refused, since anyone can make signatures that they accept.
void check_key(std::string_view raw);

// Verifies a 64-byte Ed25519 signature over message with a raw 32-byte public
// key; throws SignatureError when the key is unusable or the signature fails.
// Signatures with a small-order R or a non-canonical S fail as well.
void verify(std::string_view public_key, std::string_view message, std::string_view signature);

inline constexpr std::size_t DIGEST_BLOCK = 4 * 1024 * 1024;

// Incremental SHA-256.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    // Lowercase hexadecimal digest; the object may not be updated afterwards.
    std::string hex();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// SHA-256 of a file's content, read in 4 MiB blocks, as 64 lowercase hex digits;
// "" once stop is requested.
std::string sha256_file(const std::filesystem::path& path, std::stop_token stop = {});
// The same, read into block: a caller hashing many files keeps one block, so
// that the memory that they cost is the block's and no more.
std::string sha256_file(const std::filesystem::path& path, std::span<unsigned char> block,
                        std::stop_token stop = {});

std::string sha256_hex(std::string_view bytes);

std::string hex(std::string_view bytes);

} // namespace ostrelin::crypto
