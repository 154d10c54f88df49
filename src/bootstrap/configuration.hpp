#pragma once
// The configuration shipped beside the program, "bootstrap-config.json".

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrelin::bootstrap {

inline constexpr std::string_view CONFIGURATION = "bootstrap-config.json";

// A configuration that is present but cannot be used.
class ConfigurationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Configuration {
    // The Ed25519 public key for release documents, in hexadecimal.
    std::string public_key;
    // The download base replacing the built-in one, when one is configured.
    std::optional<std::string> downloads_base;
};

// Parses the configuration's UTF-8 JSON text (a byte-order mark is refused).
// "public_key" must be a usable Ed25519 public key (crypto::public_key).
// "downloads_base" counts when it is not null, false, zero or empty. Throws the
// JSON reader's error or ConfigurationError.
Configuration configuration(std::string_view text);

// Reads and parses the configuration file.
Configuration load(const std::filesystem::path& file);

} // namespace ostrelin::bootstrap
