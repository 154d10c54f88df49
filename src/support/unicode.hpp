#pragma once

#include <string>
#include <string_view>

namespace ostrelin::unicode {

// Unicode default full case folding, without normalisation (Straße and
// STRASSE fold alike). Throws std::invalid_argument on invalid UTF-8.
std::string fold(std::string_view utf8);

// The key under which two file names are one file on Windows or once case is
// folded: full case folding, after the letters that Windows' upper-casing
// joins to others which folding keeps apart (dotless i, U+0131, which Windows
// writes "I") are taken as their upper case. Throws std::invalid_argument on
// invalid UTF-8.
std::string file_key(std::string_view utf8);

// Decodes UTF-8 into code points; throws std::invalid_argument when invalid.
std::u32string decode(std::string_view utf8);

std::string encode(std::u32string_view text);

bool valid(std::string_view utf8);

// A Unicode decimal digit (general category Nd).
bool digit(char32_t c);

// Compares two names the way Windows compares file names: code point by code
// point after simple upper-case mapping. Not valid UTF-8 compares bytewise.
bool same_name(std::string_view a, std::string_view b);

} // namespace ostrelin::unicode
