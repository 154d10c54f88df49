// Any file handed to the release tool as a program: its version, when one is
// found, is three numbers of 16 bits.

#include "fuzz.hpp"

#include "release/program_version.hpp"

#include <cctype>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto version = ostrelin::publish::program_version(ostrelin::fuzz::bytes(data, size));
    if (!version) return 0;
    int parts = 1;
    std::size_t digits = 0;
    unsigned long value = 0;
    for (char c : *version) {
        if (c == '.') {
            FUZZ_CHECK(digits > 0);
            ++parts, digits = 0, value = 0;
            continue;
        }
        FUZZ_CHECK(std::isdigit(static_cast<unsigned char>(c)));
        value = value * 10 + static_cast<unsigned long>(c - '0');
        FUZZ_CHECK(++digits <= 5 && value <= 0xFFFF);
    }
    FUZZ_CHECK(parts == 3 && digits > 0);
    return 0;
}
