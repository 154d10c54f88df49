/*
 * Wraps utf8proc for folding, decoding and comparing UTF-8 text. Two notions of equal names live
 * here: file_key folds fully and may change the length, while same_name maps each code point to
 * one other. Both check their input through utf8proc, but file_key throws on invalid bytes where
 * same_name falls back to comparing them as they are.
 */
#include "support/unicode.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace ostrelin::unicode {

std::string fold(std::string_view utf8) {
    utf8proc_uint8_t* folded = nullptr;
    utf8proc_ssize_t size =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()),
                     static_cast<utf8proc_ssize_t>(utf8.size()), &folded, UTF8PROC_CASEFOLD);
    // A negative size is an error code; otherwise the buffer came from malloc and is ours to free,
    // which the unique_ptr does even if building the string throws.
    if (size < 0) throw std::invalid_argument(utf8proc_errmsg(size));
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(folded, &std::free);
    return std::string(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(size));
}

std::string file_key(std::string_view utf8) {
    // Of every code point whose simple upper case folds otherwise than the
    // code point itself, Unicode has only this one.
    constexpr std::string_view DOTLESS_I = "\xC4\xB1";
    std::string joined;
    joined.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) {
        // A byte comparison is enough, since a UTF-8 lead byte cannot occur inside another
        // character. Near the end substr gives a shorter piece, which does not match. Invalid
        // bytes are copied along and refused by fold.
        if (utf8.substr(at, DOTLESS_I.size()) == DOTLESS_I) {
            joined += 'I';
            at += DOTLESS_I.size();
        } else {
            joined += utf8[at++];
        }
    }
    return fold(joined);
}

std::u32string decode(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    auto at = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(utf8.size());
    while (left > 0) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t used = utf8proc_iterate(at, left, &c);
        // With bytes left, utf8proc_iterate either fails or consumes at least one, so the loop
        // always advances.
        if (used < 0) throw std::invalid_argument(utf8proc_errmsg(used));
        out.push_back(static_cast<char32_t>(c));
        at += used;
        left -= used;
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        utf8proc_uint8_t buffer[4];
        utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
        if (n == 0) throw std::invalid_argument("not a Unicode scalar value");
        out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    return out;
}

bool valid(std::string_view utf8) {
    try {
        decode(utf8);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

bool digit(char32_t c) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}

bool same_name(std::string_view a, std::string_view b) {
    if (!valid(a) || !valid(b)) return a == b;
    std::u32string x = decode(a), y = decode(b);
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (utf8proc_toupper(static_cast<utf8proc_int32_t>(x[i])) !=
            utf8proc_toupper(static_cast<utf8proc_int32_t>(y[i])))
            return false;
    return true;
}

} // namespace ostrelin::unicode
