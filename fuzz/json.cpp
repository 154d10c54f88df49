// The JSON reader with every encoding and mark, deep equality and the record
// writer: a value read in any encoding is the same value, equals itself with
// its members in another order, and survives being written and read again.

#include "fuzz.hpp"

#include "support/unicode.hpp"

#include <string>

namespace {

using ostrelin::Json;
namespace json = ostrelin::json;

// The same value with the members of every object in reverse order.
Json reversed(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value)
            out.push_back(reversed(element));
        return out;
    }
    if (!value.is_object()) return value;
    // Appended to the member list directly: inserting by key would search it
    // each time, which makes this check quadratic in the number of members.
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    const auto& given = value.get_ref<const Json::object_t&>();
    for (auto at = given.rbegin(); at != given.rend(); ++at)
        members.emplace_back(at->first, reversed(at->second));
    return out;
}

void put(std::string& out, std::uint32_t unit, int width, bool big) {
    for (int i = 0; i < width; ++i) {
        int shift = big ? 8 * (width - 1 - i) : 8 * i;
        out.push_back(static_cast<char>(unit >> shift & 0xFF));
    }
}

// text (UTF-8) in UTF-16 or UTF-32, either byte order, with or without a mark.
std::string encoded(const std::u32string& text, int width, bool big, bool mark) {
    std::string out;
    if (mark) put(out, 0xFEFF, width, big);
    for (char32_t c : text) {
        if (width == 2 && c >= 0x10000) {
            put(out, 0xD800 + ((c - 0x10000) >> 10), 2, big);
            put(out, 0xDC00 + ((c - 0x10000) & 0x3FF), 2, big);
        } else {
            put(out, c, width, big);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = ostrelin::fuzz::bytes(data, size);
    Json value;
    try {
        value = json::parse(text);
    } catch (const Json::exception&) {
        // Refused in any encoding: then the strict UTF-8 reader refuses it too.
        bool strict = true;
        try {
            json::parse_utf8(text);
        } catch (const Json::exception&) {
            strict = false;
        }
        FUZZ_CHECK(!strict);
        return 0;
    }
    try {
        FUZZ_CHECK(json::equal(json::parse_utf8(text), value));
    } catch (const Json::exception&) {
        // The strict reader refuses a mark and other encodings, nothing more.
        FUZZ_CHECK(json::utf8(text) != text);
    }

    FUZZ_CHECK(json::equal(value, value));
    FUZZ_CHECK(json::equal(value, reversed(value)));
    FUZZ_CHECK(json::equal(reversed(value), value));

    const std::string record = json::write(value);
    for (unsigned char c : record)
        FUZZ_CHECK(c < 0x80);
    const Json read = json::parse_utf8(record);
    FUZZ_CHECK(json::equal(read, value));
    FUZZ_CHECK(json::write(read) == record);

    const std::string utf8 = value.dump();
    FUZZ_CHECK(json::equal(json::parse(utf8), value));
    FUZZ_CHECK(json::equal(json::parse("\xEF\xBB\xBF" + utf8), value));
    const std::u32string points = ostrelin::unicode::decode(utf8);
    for (int width : {2, 4})
        for (bool big : {false, true})
            for (bool mark : {false, true})
                FUZZ_CHECK(json::equal(json::parse(encoded(points, width, big, mark)), value));
    return 0;
}
