/*
 * Checks the text helpers that other code builds on: strict base64, JSON reading, writing and
 * comparison, and the Unicode keys by which names are matched. Most tests run a table of inputs
 * through one function and compare the result or the exception with the row. Two small encoders
 * build UTF-16 and UTF-32 input for the JSON reader, including input that is deliberately
 * ill-formed. The JSON tests also set very deep and very wide texts against the reader, and use
 * the library's own parser as the measure for member order. The tests share no state and can run
 * in any order.
 */
#include "support/base64.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <optional>

using namespace ostrelin;

TEST(Base64, DecodesOnlyStrictText) {
    struct Case {
        // A std::string and not a C string, because the last row holds a NUL that must reach the
        // decoder.
        std::string text;
        std::optional<std::string> bytes; // nullopt: refused
    };
    // Accepted text comes in whole groups of four, with padding only at the very end and no white
    // space or URL alphabet. Low bits left over are dropped: "Zh" is 25 and 33, or 011001 100001,
    // whose first eight bits 01100110 are "f" and whose last four, 0001, are ignored.
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"Zh==", "f"}, // unused low bits need not be zero
        {"Zm9=", "fo"},
        {"Zg", std::nullopt},
        {"Zg=", std::nullopt},
        {"Zg===", std::nullopt},
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"=Zg=", std::nullopt},
        {"Zm=v", std::nullopt},
        {"Zg==Zm9v", std::nullopt},
        {"Zm9v ", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"Zm9v\n", std::nullopt},
        {"Zm9v\r\nYmFy", std::nullopt},
        {"Zm9-", std::nullopt},
        {"Zm9_", std::nullopt},
        {std::string("Zm9\0", 4), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.bytes)
            EXPECT_EQ(base64::decode(c.text), *c.bytes);
        else
            EXPECT_THROW(base64::decode(c.text), base64::Base64Error);
    }
    for (std::string bytes : {"", "a", "ab", "abc", "\xff\x00\x10"})
        EXPECT_EQ(base64::decode(base64::encode(bytes)), bytes);
}

namespace {

// Writes the units as given without checking them, so that the refusal test can build lone
// surrogates.
std::string utf16(std::u16string_view text, bool big, bool mark) {
    std::string out;
    auto put = [&](char16_t unit) {
        char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xff);
        out += big ? std::string{hi, lo} : std::string{lo, hi};
    };
    // The mark goes through the same function as the text and so gets its byte order: FE FF for
    // big, FF FE for little.
    if (mark) put(0xFEFF);
    for (char16_t unit : text)
        put(unit);
    return out;
}

std::string utf32(std::u32string_view text, bool big, bool mark) {
    std::string out;
    auto put = [&](char32_t c) {
        for (int k = 0; k < 4; ++k) {
            // Big-endian shifts run 24, 16, 8, 0 and little-endian ones 0, 8, 16, 24, so U+1F600
            // becomes 00 01 F6 00 or 00 F6 01 00.
            int shift = big ? 24 - 8 * k : 8 * k;
            out.push_back(static_cast<char>(c >> shift & 0xff));
        }
    };
    if (mark) put(0xFEFF);
    for (char32_t c : text)
        put(c);
    return out;
}

} // namespace

TEST(Json, ReadsEveryUnicodeEncoding) {
    // The emoji lies beyond U+FFFF, so it is a surrogate pair in UTF-16 but one unit in UTF-32;
    // the reader has to join the pair to match the expected value.
    const std::u16string text16 = u"{\"a\": \"é😀\", \"n\": 1}";
    const std::u32string text32 = U"{\"a\": \"é😀\", \"n\": 1}";
    const Json expected = Json::parse("{\"a\": \"é😀\", \"n\": 1}");
    const std::string forms[] = {
        "{\"a\": \"é😀\", \"n\": 1}", "\xEF\xBB\xBF{\"a\": \"é😀\", \"n\": 1}",
        utf16(text16, false, false), utf16(text16, false, true),
        utf16(text16, true, false),  utf16(text16, true, true),
        utf32(text32, false, false), utf32(text32, false, true),
        utf32(text32, true, false),  utf32(text32, true, true),
    };
    for (const auto& form : forms)
        EXPECT_EQ(json::parse(form), expected);
    // The bytes are 37 00. A reader that needs four bytes to tell the encoding would fail here, or
    // take the zero for a stray NUL after a UTF-8 "7".
    EXPECT_EQ(json::parse(utf16(u"7", false, false)), Json(7)); // two bytes only
}

TEST(Json, RefusesMalformedText) {
    // Explicit lengths keep what follows a NUL in the string; without them the text would end
    // there and be valid. The cut row has 2 bytes of mark and 3 * 2 of text, 8 in all, so 7 leaves
    // half a unit.
    const std::string refused[] = {
        utf16(u"\"\xD83D\"", false, true),       // lone high surrogate
        utf16(u"\"\xDE00x\"", true, true),       // lone low surrogate
        utf16(u"[1]", false, true).substr(0, 7), // odd length
        utf32(U"[\x110000]", true, true),        // beyond Unicode
        "{\"a\": \"\xC3\"}",                     // ill-formed UTF-8
        "{\"a\": 1",
        "",
        std::string("7\0 garbage", 11),               // a NUL byte is no end of the text
        std::string("{\"a\": 1}\0{", 10),
        utf16(std::u16string(u"[1]\0x", 5), false, false),
        "[9e67606]", // a number beyond every type
    };
    for (const auto& text : refused) {
        EXPECT_THROW(json::parse(text), Json::parse_error);
        EXPECT_THROW(json::parse_utf8(text), Json::parse_error);
    }
    // Only parse() takes a byte order mark; parse_utf8() refuses even one in front of valid UTF-8.
    EXPECT_THROW(json::parse_utf8("\xEF\xBB\xBF{}"), Json::parse_error);
    EXPECT_EQ(json::parse_utf8("{}"), Json::object());
}

// These texts are also unfinished, so an error is due in any case; the point is that it comes as
// an exception and not as a stack overflow from one call per level.
TEST(Json, RefusesDeepNestingWithoutExhaustingTheStack) {
    std::string deep(1 << 20, '[');
    EXPECT_THROW(json::parse(deep), Json::parse_error);
    std::string objects;
    for (int i = 0; i < 100000; ++i)
        objects += "{\"a\":";
    EXPECT_THROW(json::parse(objects), Json::parse_error);

    // Exactly the limit must still pass, and not only in the reader: equal() and write() have to
    // cope with the same depth. Empty and single-element arrays are written without spaces, so the
    // text comes back unchanged.
    std::string allowed = std::string(json::MAX_DEPTH, '[') + std::string(json::MAX_DEPTH, ']');
    Json value = json::parse(allowed);
    EXPECT_TRUE(json::equal(value, json::parse(allowed)));
    EXPECT_EQ(json::write(value), allowed);
    // Brackets inside strings do not count.
    EXPECT_NO_THROW(json::parse("\"" + std::string(100000, '[') + "\""));
}

TEST(Json, EqualityIsDeepAndOrderFree) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Integers and floats compare by exact value. 9007199254740993 is 2^53 + 1, which a conversion
    // to double would round to 2^53 and wrongly match. Likewise 2^64 - 1 differs from the float,
    // which reads as 2^64, and from -1, though both integers have the same 64 bits.
    const Case cases[] = {
        {R"({"a": 1, "b": [1, 2]})", R"({"b": [1, 2.0], "a": 1.0})", true},
        {R"({"a": {"x": null, "y": "é"}})", R"({"a": {"y": "é", "x": null}})", true},
        {R"({"a": 1, "a": 2})", R"({"a": 2})", true},
        {R"([1, 2])", R"([2, 1])", false},
        {R"({"a": 1})", R"({"a": 1, "b": 1})", false},
        {R"({"a": 1})", R"({"b": 1})", false},
        {R"(1)", R"(true)", false},
        {R"(0)", R"(false)", false},
        {R"(null)", R"({})", false},
        {R"("1")", R"(1)", false},
        {R"(-1)", R"(18446744073709551615)", false},
        {R"(9007199254740993)", R"(9007199254740992.0)", false},
        {R"(18446744073709551615)", R"(1.8446744073709552e19)", false},
        {R"(-5)", R"(-5.0)", true},
        {R"(1.5)", R"(1.5)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(json::equal(json::parse(c.a), json::parse(c.b)), c.equal);
        // Swapped arguments must give the same answer, which catches a comparison that looks only
        // at the members of its first side.
        EXPECT_EQ(json::equal(json::parse(c.b), json::parse(c.a)), c.equal);
    }
}

TEST(Json, KeepsMemberOrderAndTheLastOfRepeatedKeysAtTheFirstPosition) {
    // The library's own reader is the reference, in small objects and in large
    // ones (which are read with an index of their keys).
    auto object = [](int members, int repeats, const std::string& inner) {
        // The factor 7 shares no divisor with the sizes used below, so the first loop writes each
        // key once, mostly out of numeric order. object(3, 2, "{}") gives k0, k1, k2, then k0 and
        // k2 again, "inner" and k0 once more; it must read as k0 "last", k1 1, k2 ["again", 1],
        // inner {}.
        std::string text = "{";
        for (int i = 0; i < members; ++i)
            text += "\"k" + std::to_string(i * 7 % members) + "\": " + std::to_string(i) + ", ";
        for (int i = 0; i < repeats; ++i)
            text += "\"k" + std::to_string(i * 5 % members) + "\": [\"again\", " +
                    std::to_string(i) + "], ";
        // This last "k0" follows the nested value, so what the reader knows of the outer keys must
        // survive the reading of an inner object.
        return text + "\"inner\": " + inner + ", \"k0\": \"last\"}";
    };
    const std::string texts[] = {
        R"({"b": 1, "a": 2, "b": 3})",
        R"({"a": {"x": 1, "x": {"y": 2}, "z": 3}, "a": [{"q": 1, "q": 2}]})",
        object(3, 2, "{}"),
        object(16, 3, object(15, 15, "[]")),
        object(17, 40, object(100, 1, object(2000, 500, "null"))),
        "[" + object(50, 50, "1") + ", " + object(5, 5, "2") + "]",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        const Json reference = Json::parse(text);
        const Json read = json::parse(text);
        EXPECT_EQ(read, reference); // ordered: the same members in the same order
        EXPECT_EQ(json::write(read), json::write(reference));
    }

    // Comparing each new key with all earlier ones would take about five billion comparisons here,
    // so a slow search for repeats shows as a very long run.
    std::string wide = "{";
    for (int i = 0; i < 100000; ++i)
        wide += "\"" + std::to_string(i) + "\": " + std::to_string(i) + ",";
    wide += "\"0\": \"last\"}";
    const Json read = json::parse(wide);
    // Has to stop the test on failure, since the lines below dereference the first and last
    // members.
    ASSERT_EQ(read.size(), 100000u);
    EXPECT_EQ(read.begin().key(), "0");
    EXPECT_EQ(read.begin().value(), "last");
    EXPECT_EQ(std::prev(read.end()).key(), "99999");
    EXPECT_TRUE(json::equal(read, read));
}

TEST(Json, WritesRecordsInOrderWithEscapes) {
    Json value = json::parse(
        R"({"b": "é\"\\\n\u0001", "a": [1, {"x": "😀"}, 2.5, -3], "c": null, "d": {}, "e": []})");
    EXPECT_EQ(
        json::write(value),
        R"({"b": "\u00e9\"\\\n\u0001", "a": [1, {"x": "\ud83d\ude00"}, 2.5, -3], "c": null, "d": {}, "e": []})");
    EXPECT_EQ(json::parse(json::write(value)), value);
}

// Windows upper-cases each code point of a name; two names that it makes
// alike must have one key, whatever folding alone would say.
TEST(Unicode, FileKeyJoinsWhatWindowsUpperCasingJoins) {
    for (char32_t c = 0; c < 0x110000; ++c) {
        // Surrogates are not characters of their own and have no valid UTF-8 form to make a key
        // from.
        if (c >= 0xD800 && c < 0xE000) continue;
        const auto upper =
            static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
        if (upper == c) continue;
        ASSERT_EQ(unicode::file_key(unicode::encode(std::u32string(1, c))),
                  unicode::file_key(unicode::encode(std::u32string(1, upper))))
            << "U+" << std::hex << static_cast<unsigned>(c);
    }
    struct Case {
        const char* a;
        const char* b;
        bool one;
    };
    const Case cases[] = {
        {"data/ı.txt", "data/i.txt", true},
        {"data/ı.txt", "DATA/I.TXT", true},
        {"ıı", "iI", true},
        {"Straße", "STRASSE", true},
        {"data/İ.txt", "data/i.txt", false}, // Windows keeps U+0130 apart from I
        {"ı", "ı", true},
        {"ı", "j", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unicode::file_key(c.a) == unicode::file_key(c.b), c.one) << c.a << " " << c.b;
    EXPECT_THROW(unicode::file_key("\xc4"), std::invalid_argument);
}

TEST(Unicode, FoldsFullyAndKnowsDigits) {
    EXPECT_EQ(unicode::fold("Straße"), unicode::fold("STRASSE"));
    EXPECT_EQ(unicode::fold("OstrelinClient.EXE"), unicode::fold("ostrelinclient.exe"));
    EXPECT_TRUE(unicode::digit(U'7'));
    EXPECT_TRUE(unicode::digit(U'\u0663')); // ARABIC-INDIC DIGIT THREE
    EXPECT_FALSE(unicode::digit(U'a'));
    EXPECT_FALSE(unicode::digit(U'\u00B2')); // superscript two is not Nd
    EXPECT_TRUE(unicode::same_name("Versions", "VERSIONS"));
    // The whole name has to match; a common beginning is not enough.
    EXPECT_FALSE(unicode::same_name("1.2.3", "1.2.30"));
    EXPECT_THROW(unicode::fold("\xff"), std::invalid_argument);
}
