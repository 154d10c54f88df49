// The version resource is reached through the image's own structures (DOS
// header, PE header, section table, resource directory) rather than found by
// searching for its key: a program may carry another program's bytes (an
// embedded installer, a resource, an overlay), whose version a search would
// take. Every offset is checked against the bytes before it is read.

#include "release/program_version.hpp"

#include <cstdint>

namespace ostrelin::publish {

namespace {

class Bytes {
  public:
    explicit Bytes(std::string_view bytes) : bytes_(bytes) {}

    bool has(std::uint64_t offset, std::uint64_t size) const {
        return offset <= bytes_.size() && size <= bytes_.size() - offset;
    }
    // Little-endian; callers check has() first.
    std::uint32_t u16(std::uint64_t offset) const { return byte(offset) | byte(offset + 1) << 8; }
    std::uint32_t u32(std::uint64_t offset) const {
        return u16(offset) | static_cast<std::uint32_t>(u16(offset + 2)) << 16;
    }
    std::string_view at(std::uint64_t offset, std::uint64_t size) const {
        return bytes_.substr(offset, size);
    }

  private:
    std::uint32_t byte(std::uint64_t offset) const {
        return static_cast<unsigned char>(bytes_[offset]);
    }
    std::string_view bytes_;
};

constexpr std::uint32_t RT_VERSION = 16;
constexpr std::uint32_t VS_VERSION_INFO = 1;
constexpr std::uint32_t FIXED_SIGNATURE = 0xFEEF04BD;
constexpr std::uint32_t SUBDIRECTORY = 0x80000000;
constexpr std::uint64_t FIXED_SIZE = 52; // VS_FIXEDFILEINFO

struct Section {
    std::uint32_t address, raw_size, raw_offset;
};

struct Image {
    Bytes bytes;
    std::uint64_t sections = 0; // offset of the section table
    std::uint32_t count = 0;

    // The file offset of size bytes at relative virtual address rva, when one
    // section's data in the file holds them all.
    std::optional<std::uint64_t> offset(std::uint64_t rva, std::uint64_t size) const {
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t entry = sections + 40ull * i;
            const Section section{bytes.u32(entry + 12), bytes.u32(entry + 16), bytes.u32(entry + 20)};
            if (rva < section.address || rva - section.address >= section.raw_size) continue;
            const std::uint64_t inside = rva - section.address;
            if (size > section.raw_size - inside) return std::nullopt;
            const std::uint64_t at = section.raw_offset + inside;
            if (!bytes.has(at, size)) return std::nullopt;
            return at;
        }
        return std::nullopt;
    }
};

// The OffsetToData word of the entry with the number id in the resource
// directory at rva, or of its first entry when id is empty.
std::optional<std::uint32_t> entry(const Image& image, std::uint64_t rva,
                                   std::optional<std::uint32_t> id) {
    auto header = image.offset(rva, 16);
    if (!header) return std::nullopt;
    const std::uint64_t named = image.bytes.u16(*header + 12);
    const std::uint64_t ids = image.bytes.u16(*header + 14);
    const std::uint64_t total = named + ids;
    auto entries = image.offset(rva + 16, 8 * total);
    if (!entries || total == 0) return std::nullopt;
    if (!id) return image.bytes.u32(*entries + 4);
    // Named entries come first; a resource of a number is among the others.
    for (std::uint64_t i = named; i < total; ++i) {
        const std::uint64_t at = *entries + 8 * i;
        if (image.bytes.u32(at) == *id) return image.bytes.u32(at + 4);
    }
    return std::nullopt;
}

// A subdirectory's rva, from an entry that must name one.
std::optional<std::uint64_t> subdirectory(std::uint64_t root, std::optional<std::uint32_t> data) {
    if (!data || !(*data & SUBDIRECTORY)) return std::nullopt;
    return root + (*data & ~SUBDIRECTORY);
}

std::string_view key() {
    static constexpr char text[] = "V\0S\0_\0V\0E\0R\0S\0I\0O\0N\0_\0I\0N\0F\0O\0\0";
    return {text, sizeof text}; // "VS_VERSION_INFO" and its NUL, UTF-16LE
}

} // namespace

std::optional<std::string> program_version(std::string_view data) {
    Image image{Bytes(data)};
    const Bytes& bytes = image.bytes;
    if (!bytes.has(0, 64) || bytes.at(0, 2) != "MZ") return std::nullopt;
    const std::uint64_t pe = bytes.u32(0x3C);
    if (!bytes.has(pe, 24) || bytes.at(pe, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;
    image.count = bytes.u16(pe + 6);
    const std::uint64_t optional_size = bytes.u16(pe + 20);
    const std::uint64_t optional = pe + 24;
    if (!bytes.has(optional, optional_size) || optional_size < 2) return std::nullopt;
    image.sections = optional + optional_size;
    if (!bytes.has(image.sections, 40ull * image.count)) return std::nullopt;

    // The data directories' place differs between PE32 and PE32+.
    std::uint64_t directories = 0;
    switch (bytes.u16(optional)) {
    case 0x10B: directories = 96; break;
    case 0x20B: directories = 112; break;
    default: return std::nullopt;
    }
    if (optional_size < directories) return std::nullopt;
    const std::uint64_t directory_count = bytes.u32(optional + directories - 4);
    constexpr std::uint64_t RESOURCES = 2;
    if (directory_count <= RESOURCES || optional_size < directories + 8 * (RESOURCES + 1))
        return std::nullopt;
    const std::uint64_t root = bytes.u32(optional + directories + 8 * RESOURCES);
    if (root == 0) return std::nullopt;

    // Type, then name, then language; the version information is the resource
    // number 1 of its type, in whichever language comes first.
    auto names = subdirectory(root, entry(image, root, RT_VERSION));
    if (!names) return std::nullopt;
    auto languages = subdirectory(root, entry(image, *names, VS_VERSION_INFO));
    if (!languages) return std::nullopt;
    auto leaf = entry(image, *languages, std::nullopt);
    if (!leaf || (*leaf & SUBDIRECTORY)) return std::nullopt;
    auto description = image.offset(root + *leaf, 16);
    if (!description) return std::nullopt;
    const std::uint64_t size = bytes.u32(*description + 4);
    auto info = image.offset(bytes.u32(*description), size);
    if (!info) return std::nullopt;

    // VS_VERSIONINFO: wLength, wValueLength, wType, the key, padding to 32
    // bits, then VS_FIXEDFILEINFO as its value.
    constexpr std::uint64_t VALUE = (6 + 32 + 3) / 4 * 4;
    if (size < VALUE + FIXED_SIZE) return std::nullopt;
    const std::uint64_t length = bytes.u16(*info);
    if (length < VALUE + FIXED_SIZE || length > size) return std::nullopt;
    if (bytes.u16(*info + 2) < FIXED_SIZE || bytes.at(*info + 6, key().size()) != key())
        return std::nullopt;
    const std::uint64_t fixed = *info + VALUE;
    if (bytes.u32(fixed) != FIXED_SIGNATURE) return std::nullopt;
    const std::uint32_t high = bytes.u32(fixed + 8), low = bytes.u32(fixed + 12);
    return std::to_string(high >> 16) + "." + std::to_string(high & 0xFFFF) + "." +
           std::to_string(low >> 16);
}

} // namespace ostrelin::publish
