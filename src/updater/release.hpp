#pragma once
// The signed release document and its rules: the envelope's verification, the
// body's members and the release paths. No I/O.

#include "support/json.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelin {

// Bound on the archive and on every single file of a release (800 MiB).
inline constexpr std::uint64_t MAX_RELEASE = 838'860'800;
// Most files one release may list.
inline constexpr std::size_t MAX_FILES = 3000;
inline constexpr std::string_view FORMAT = "zr014-release-v1";
inline constexpr std::string_view CLIENT = "OstrelinClient.exe";

// A refusal by the updater's own checks, carrying one fixed French message
// (updater/messages.hpp).
class UpdateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ReleaseFile {
    std::string path;
    std::string sha256;
    std::uint64_t bytes = 0;
};

// One verified release document: the envelope as received or stored, and the
// body that metadata returned for it.
struct Release {
    Json envelope;
    Json body;

    std::int64_t serial() const;
    std::string version() const;
    std::vector<ReleaseFile> files() const;
};

// "serial N, version V", as the log names a release.
std::string named(const Release& release);

// Accessors for a verified body.
std::int64_t serial(const Json& body);
std::string version(const Json& body);
std::vector<ReleaseFile> files(const Json& body);

// One statement of an envelope's "keys" chain: the successor key (raw 32
// bytes) and the Ed25519 signature, by the key before it, over
// key_statement(previous, successor).
struct KeyLink {
    std::string key;
    std::string signature;
};

// Longest chain read: each link costs a verification.
inline constexpr std::size_t MAX_CHAIN = 64;

// The message that a key signs to name its successor (both raw).
std::string key_statement(std::string_view previous, std::string_view successor);

// The envelope's chain; empty without a "keys" member. Throws
// crypto::SignatureError for a chain that cannot be read.
std::vector<KeyLink> key_chain(const Json& envelope);

// The raw key that must have signed the payload: trusted itself (raw) when
// the envelope has no chain, else the chain's last key, every link after
// trusted checked (the whole chain when trusted is not one of its keys, its
// first link then signed by trusted). Throws crypto::SignatureError otherwise.
std::string signer(const Json& envelope, std::string_view trusted);
// The keys from trusted to that signer, in order, as signer checks them.
std::vector<std::string> key_path(const Json& envelope, std::string_view trusted);

// Verifies a release document (bytes) against a hexadecimal Ed25519 public
// key, the document's own key chain starting from it, and validates its
// body; returns the body.
Json metadata(std::string_view raw, std::string_view public_key);
// The same for a document already parsed (its envelope).
Json verified(const Json& envelope, std::string_view public_key);

// Checks a release path and returns its "/"-separated segments.
std::vector<std::string> relative(const Json& value);

// The body's rules for "version" (three runs of any Unicode decimal digits
// joined by dots) and "archive" (launcher-, ASCII digits and dots, .zip).
bool valid_version(std::string_view value);
bool valid_archive(std::string_view value);

} // namespace ostrelin
