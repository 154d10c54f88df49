/*
 * Builds a small Windows executable image in memory, with headers and a single resource section
 * that holds version information. The headers fill the first 0x200 bytes and the section follows.
 * The returned offsets let a caller find the main structures in the bytes.
 */
#include "support/images.hpp"

namespace ostrelin::test {

namespace {

// Writes the low byte first, over bytes that must already exist: 0x1234 becomes 34 12.
void put16(std::string& out, std::size_t at, std::uint32_t value) {
    out[at] = static_cast<char>(value & 0xFF);
    out[at + 1] = static_cast<char>(value >> 8 & 0xFF);
}

void put32(std::string& out, std::size_t at, std::uint32_t value) {
    put16(out, at, value & 0xFFFF);
    put16(out, at + 2, value >> 16);
}

} // namespace

Image windows_image(const ImageShape& shape) {
    constexpr std::uint32_t RVA = 0x1000, RAW = 0x200;
    Image image;
    std::string& out = image.bytes;
    // The fixed part, then 16 data directories of 8 bytes: 240 bytes in the 64-bit form, 224 in
    // the 32-bit one.
    const std::size_t optional_size = shape.plus ? 112 + 16 * 8 : 96 + 16 * 8;
    out.assign(RAW, '\0');
    out[0] = 'M', out[1] = 'Z';
    image.pe = 0x40;
    put32(out, 0x3C, static_cast<std::uint32_t>(image.pe));
    out.replace(image.pe, 4, std::string("PE\0\0", 4));
    put16(out, image.pe + 4, shape.plus ? 0x8664 : 0x14C);
    put16(out, image.pe + 6, 1);
    put16(out, image.pe + 20, static_cast<std::uint32_t>(optional_size));
    image.optional = image.pe + 24;
    put16(out, image.optional, shape.plus ? 0x20B : 0x10B);
    const std::size_t directories = image.optional + (shape.plus ? 112 : 96);
    put32(out, directories - 4, 16);
    image.sections = image.optional + optional_size;

    // The resource section: type -> name -> language -> data entry -> data.
    std::string resources(88, '\0');
    // A 16-byte header and one 8-byte entry make 24 bytes, so the three levels start at 0, 24 and
    // 48 and the data entry at 72.
    auto directory = [&](std::size_t at, std::uint32_t id, std::uint32_t data) {
        put16(resources, at + 14, 1); // one entry by number
        put32(resources, at + 16, id);
        put32(resources, at + 20, data);
    };
    // The high bit marks an offset to a further directory; the last level leaves it clear to point
    // at the data entry.
    directory(0, shape.type, 0x80000000 | 24);
    directory(24, 1, 0x80000000 | 48);
    directory(48, 0x040C, 72);
    // Six header bytes and the 16 UTF-16 units of the key, with its terminator, make 38, padded to
    // 40 for alignment.
    std::string info(40 + 52, '\0');
    put16(info, 0, static_cast<std::uint32_t>(info.size()));
    put16(info, 2, 52);
    const char key[] = "VS_VERSION_INFO";
    for (std::size_t i = 0; key[i]; ++i)
        info[6 + 2 * i] = key[i];
    put32(info, 40, 0xFEEF04BD);
    put32(info, 44, 0x00010000);
    put32(info, 48, static_cast<std::uint32_t>(shape.version[0]) << 16 | shape.version[1]);
    put32(info, 52, static_cast<std::uint32_t>(shape.version[2]) << 16 | shape.version[3]);
    // Unlike the directory offsets, this is an address in the loaded image, hence the added RVA.
    put32(resources, 72, RVA + 88);
    put32(resources, 76, static_cast<std::uint32_t>(info.size()));
    resources += info;
    // Rounded up to whole 0x200 blocks: 180 bytes take 512.
    const std::uint32_t raw_size = static_cast<std::uint32_t>((resources.size() + 0x1FF) / 0x200 * 0x200);
    resources.resize(raw_size, '\0');

    put32(out, directories + 16, RVA);
    put32(out, directories + 20, 88 + static_cast<std::uint32_t>(info.size()));
    out.replace(image.sections, 8, std::string(".rsrc\0\0\0", 8));
    put32(out, image.sections + 8, 88 + static_cast<std::uint32_t>(info.size()));
    put32(out, image.sections + 12, RVA);
    put32(out, image.sections + 16, raw_size);
    put32(out, image.sections + 20, RAW);
    image.resources = RAW;
    image.data_entry = RAW + 72;
    image.info = RAW + 88;
    out += resources;
    return image;
}

} // namespace ostrelin::test
