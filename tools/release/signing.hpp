#pragma once
// Ed25519 keys and signatures for publishing releases. Only the publisher's
// side needs a private key; the bootstrap verifies with the public one.

#include "support/json.hpp"

#include <filesystem>
#include <memory>
#include <optional>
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

// The release document {"payload": ..., "signature": ...} for the exact bytes,
// with "keys": chain when the chain is not empty.
Json envelope(const PrivateKey& key, std::string_view payload_bytes,
              const Json& chain = Json::array());

// The statement {"key": HEX, "signature": BASE64} by which previous names
// successor (hexadecimal) as the key after it.
Json key_statement(const PrivateKey& previous, std::string_view successor);

// A deployment's key chain, "keys.json" in its release folder:
// {"anchor": HEX, "keys": [statement, ...]}, the anchor being the key that
// players' "bootstrap-config.json" names.
std::filesystem::path chain_file(const std::filesystem::path& out);

// The chain file of out, every link checked from its anchor; none when out
// has none. Throws std::runtime_error naming the file.
std::optional<Json> read_chain(const std::filesystem::path& out);

// The last key of a chain file (its anchor when it has no statement), in hex.
std::string last_key(const Json& chain);

// Appends the statement by which key names successor (hexadecimal) to out's
// chain file, in one durable step; a missing file is made with key as its
// anchor. Refuses a key that is not the chain's last and a successor already
// in the chain. Returns the new chain file.
Json rotate(const PrivateKey& key, std::string_view successor, const std::filesystem::path& out);

} // namespace ostrelin::publish
