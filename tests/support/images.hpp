#pragma once
// A small Windows program image built byte by byte: headers, one ".rsrc"
// section and in it a version resource, laid out as resource compilers and
// linkers lay them out (the tests corrupt it at the offsets it reports).

#include <array>
#include <cstdint>
#include <string>

namespace ostrelin::test {

struct ImageShape {
    bool plus = true;                                // PE32+ (64-bit), else PE32
    std::array<std::uint16_t, 4> version{1, 2, 3, 4}; // FILEVERSION a,b,c,d
    std::uint32_t type = 16;                         // the resource type (16: RT_VERSION)
};

struct Image {
    std::string bytes;
    // File offsets of the parts the tests break.
    std::size_t pe = 0, optional = 0, sections = 0, resources = 0, data_entry = 0, info = 0;
};

Image windows_image(const ImageShape& shape = {});

} // namespace ostrelin::test
