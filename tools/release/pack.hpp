#pragma once
// Making a release: the source tree checked against the rules that players'
// bootstraps apply, the archive, and the signed document "stable.json".

#include "release/signing.hpp"
#include "support/json.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelin::publish {

// A release that pack refuses to make, with every problem found (one line each).
class PackError : public std::runtime_error {
  public:
    explicit PackError(std::vector<std::string> problems);
    const std::vector<std::string>& problems() const { return problems_; }

  private:
    std::vector<std::string> problems_;
};

struct PackProgress {
    enum class Stage { packing, checking };
    Stage stage = Stage::packing;
    std::uint64_t files = 0, total_files = 0;
    std::uint64_t bytes = 0, total_bytes = 0;
};
using PackProgressFn = std::function<void(const PackProgress&)>;

struct Packed {
    Json body;
    std::filesystem::path archive;  // out/launcher-X.Y.Z.zip
    std::filesystem::path index;    // out/launcher-X.Y.Z.pieces
    std::filesystem::path document; // out/stable.json
    // What players may trip over although the release is sound, one line each.
    std::vector<std::string> warnings;
};

// A bootstrap program that a release carries for one system.
struct Bootstrap {
    std::filesystem::path file;
    std::string system;  // "windows" or "linux"
    std::string version; // X.Y.Z, ASCII digits
};

// Where a release carries its bootstrap program: "bootstrap/" and the file's name.
std::string bootstrap_path(const Bootstrap& program);

// The versions that pack takes: those players accept whose archive name,
// "launcher-X.Y.Z.zip", players accept too. Players take any Unicode decimal
// digits in a version but only ASCII ones in an archive's name, so these are
// three runs of ASCII digits joined by dots; and players compare versions as
// numbers, so a leading zero would give one version a second name and folder.
bool publishable_version(std::string_view version);

// Packs every regular file below source into out/launcher-<version>.zip,
// writes its piece index out/launcher-<version>.pieces beside it, and
// out/stable.json signed with key, whose body names both. Checks the whole tree first and
// throws PackError listing every offending path (the key's own file and any
// PEM private key included); refuses a serial not above
// that of an existing out/stable.json unless force, and, unless same_version,
// a version that the existing document published with other files (players
// install such a release over the folder of the one they run). Writes through temporary
// names, then verifies the document and the archive the way players do before
// renaming them into place. Progress, when given, is called often. With
// bootstrap, the release also carries that program (bootstrap_path), named in
// the body's "bootstrap" for its system. Refuses an out inside source or the
// reverse, and, unless force, a key that players of out's published release
// would not reach from the key they trust (trusted, hexadecimal, when given;
// else the key that signed out/stable.json), and an archive or index already
// in out with other bytes (caches keep serving the old ones). Warns when the
// client is not a Windows program. Removes temporary files of earlier packs
// in out that were left behind.
Packed pack(const PrivateKey& key, std::int64_t serial, const std::string& version,
            const std::filesystem::path& source, const std::filesystem::path& out,
            bool force = false, bool same_version = false,
            const PackProgressFn& progress = {},
            const std::optional<Bootstrap>& bootstrap = std::nullopt,
            const std::optional<std::string>& trusted = std::nullopt);

} // namespace ostrelin::publish
