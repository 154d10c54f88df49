#pragma once
// Archive builders for tests: ordinary archives through libzip's writer, and a
// byte-by-byte writer for archives that lie in ways libzip will not write.

#include "support/fixtures.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelin::test {

enum class Method { store, deflate, bzip2 };

struct MemberOptions {
    Method method = Method::deflate;
    // A Unix mode (type and permission bits) kept in the external attributes.
    std::optional<std::uint32_t> mode{};
    std::optional<std::time_t> mtime{};
};

// Writes an ordinary archive with libzip, members in the order added. UTF-8
// names that are not plain ASCII carry the UTF-8 flag.
class ZipBuilder {
  public:
    explicit ZipBuilder(const std::filesystem::path& archive);
    ~ZipBuilder(); // discards an archive that was not closed
    ZipBuilder(const ZipBuilder&) = delete;
    ZipBuilder& operator=(const ZipBuilder&) = delete;

    ZipBuilder& add(const std::string& name, std::string content, MemberOptions options = {});
    // A member read from a file when the archive is written (for large ones).
    ZipBuilder& add_file(const std::string& name, const std::filesystem::path& source,
                         MemberOptions options = {});
    // A directory entry ("name/").
    ZipBuilder& directory(const std::string& name);
    // Writes the archive.
    void close();

  private:
    void configure(std::int64_t index, const MemberOptions& options);
    struct State;
    std::unique_ptr<State> state_;
};

// An archive of tree's files in the tree's order, all with one method.
void write_zip(const std::filesystem::path& archive, const Tree& tree,
               Method method = Method::deflate);

// One member as the raw writer lays it out. Every field is written as given,
// in the local header and in the central directory alike.
struct RawMember {
    std::string name{};           // raw name bytes
    std::string data{};           // the member's data as stored in the archive
    std::uint16_t method = 0;     // compression method
    std::uint16_t flags = 0;      // general-purpose flags
    std::uint32_t crc = 0;        // recorded CRC-32
    std::uint64_t size = 0;       // recorded uncompressed size
    std::uint32_t attributes = 0; // external attributes
};

std::uint32_t crc32(std::string_view bytes);
// A raw Deflate stream of content.
std::string deflate(std::string_view content);
// A raw Deflate stream of count zero bytes, compressed block by block.
std::string deflate_zeros(std::uint64_t count);
// External attributes holding a Unix mode.
constexpr std::uint32_t unix_mode(std::uint32_t mode) {
    return mode << 16;
}

// A stored member whose records tell the truth.
RawMember stored(std::string name, std::string_view content);
// A Deflate member whose records tell the truth.
RawMember deflated(std::string name, std::string_view content);

// Writes members byte by byte: local headers and data, central directory, end
// record; with zip64, every size and offset goes into Zip64 records.
void write_raw_zip(const std::filesystem::path& archive, const std::vector<RawMember>& members,
                   bool zip64 = false);

} // namespace ostrelin::test
