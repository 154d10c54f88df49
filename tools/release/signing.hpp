#pragma once
// Ed25519 keys and signatures for publishing releases. Only the publisher's
// side needs a private key; the bootstrap verifies with the public one.

#include "support/json.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ostrelin::publish {

class PrivateKey {
  public:
    static PrivateKey generate();
    // Reads a PKCS#8 PEM private key; throws std::runtime_error with OpenSSL's text.
    static PrivateKey load(const std::filesystem::path& pem);

    ~PrivateKey();
    PrivateKey(PrivateKey&&) noexcept;
    PrivateKey& operator=(PrivateKey&&) noexcept;

    // The file that load read the key from (empty for a generated key).
    const std::filesystem::path& file() const { return file_; }

    // PKCS#8 PEM text of the private key.
    std::string pem() const;
    // The raw 32-byte public key as 64 lowercase hex digits.
    std::string public_hex() const;
    // 64-byte Ed25519 signature over message.
    std::string sign(std::string_view message) const;

  private:
    struct Key;
    explicit PrivateKey(std::unique_ptr<Key> key);
    std::unique_ptr<Key> key_;
    std::filesystem::path file_;
};

// The compact UTF-8 JSON bytes of a body, as they go into "payload".
std::string payload(const Json& body);

// The release document {"payload": ..., "signature": ...} for the exact bytes.
Json envelope(const PrivateKey& key, std::string_view payload_bytes);

} // namespace ostrelin::publish
