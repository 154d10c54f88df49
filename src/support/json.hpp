#pragma once
// JSON with member order kept. The reader takes any Unicode encoding of JSON
// text; the writer is the record format of the data root.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace ostrelin {

using Json = nlohmann::ordered_json;

namespace json {

// Deepest nesting of arrays and objects accepted; deeper input is refused as a
// parse error so that no recursive walk over a parsed value can exhaust the stack.
inline constexpr int MAX_DEPTH = 512;

// Parses JSON text given as bytes in UTF-8 (with or without a byte-order mark),
// UTF-16 or UTF-32 (either byte order, told by a mark or by the zero bytes).
// Throws Json::parse_error for anything else, a number too large for every
// type included.
Json parse(std::string_view bytes);

// Parses UTF-8 JSON text; a leading byte-order mark is refused.
Json parse_utf8(std::string_view bytes);

// Re-encodes JSON text in any of the encodings that parse takes as UTF-8,
// without a mark. Throws Json::parse_error on malformed code units.
std::string utf8(std::string_view bytes);

// Deep equality: objects member by member whatever their order, arrays element
// by element, numbers by value (1 equals 1.0).
bool equal(const Json& a, const Json& b);

// The record writer: members in order, ", " and ": " as separators, every
// character beyond ASCII as a \u escape (surrogate pairs beyond the BMP).
std::string write(const Json& value);

} // namespace json
} // namespace ostrelin
