/*
 * Converts between bytes and Base64 text, three bytes to four characters at a time. Both
 * directions share one alphabet: encode indexes it directly, and decode looks characters up in an
 * inverse table built from it at compile time. No state is kept between calls, and decode throws
 * at the first bad group rather than return part of the bytes.
 */
#include "support/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ostrelin::base64 {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_table() {
    std::array<int, 256> table{};
    // Zero is the value of 'A', so characters outside the alphabet need -1 to be told apart.
    for (auto& entry : table)
        entry = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(ALPHABET[i])] = i;
    return table;
}

constexpr auto TABLE = make_table();

} // namespace

std::string decode(std::string_view text) {
    if (text.size() % 4 != 0) throw Base64Error("Base64 text is not a whole number of groups");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int i = 0; i < 4; ++i) {
            unsigned char c = static_cast<unsigned char>(text[at + i]);
            if (c == '=') {
                // Padding only closes the last group, at its third or fourth place.
                if (!last || i < 2) throw Base64Error("misplaced Base64 padding");
                ++padding;
                values[i] = 0;
            } else {
                if (padding > 0) throw Base64Error("Base64 data after padding");
                values[i] = TABLE[c];
                if (values[i] < 0) throw Base64Error("character outside the Base64 alphabet");
            }
        }
        // "TWFu" has the values 19, 22, 5 and 46, which join to 0x4D616E, the bytes of "Man".
        std::uint32_t group = static_cast<std::uint32_t>(values[0] << 18 | values[1] << 12 |
                                                         values[2] << 6 | values[3]);
        out.push_back(static_cast<char>(group >> 16 & 0xff));
        // Each "=" stands for one byte less: "TQ==" yields only "M".
        if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
    }
    return out;
}

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t group = 0;
        // Absent bytes enter as zeros, so the group always spans 24 bits: a lone "M" becomes
        // 0x4D0000 and is written "TQ==".
        for (std::size_t i = 0; i < 3; ++i)
            group = group << 8 | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        out.push_back(ALPHABET[group >> 18 & 63]);
        out.push_back(ALPHABET[group >> 12 & 63]);
        out.push_back(n > 1 ? ALPHABET[group >> 6 & 63] : '=');
        out.push_back(n > 2 ? ALPHABET[group & 63] : '=');
    }
    return out;
}

} // namespace ostrelin::base64
