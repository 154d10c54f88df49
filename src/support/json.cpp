/*
 * Turns JSON bytes in a UTF encoding into a Json value, compares two values by meaning and writes
 * a value as ASCII text. Parsing runs in passes: the text is brought to UTF-8, checked for NUL
 * bytes and nesting depth, and then read by nlohmann's SAX reader, whose events a Builder turns
 * into the tree through a stack of open containers. Malformed text ends in a Json::parse_error in
 * each pass. Comparing and writing recurse once per nesting level, so for parsed values the depth
 * check bounds their stack use too.
 */
#include "support/json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace ostrelin::json {

namespace {

// 101 is the id nlohmann gives its own syntax errors, so a refusal made here is caught like one
// from the library. The null pointer means that no Json value is attached as context.
[[noreturn]] void refuse(std::size_t byte, const std::string& what) {
    throw Json::parse_error::create(101, byte, what, nullptr);
}

enum class Encoding { utf8, utf16be, utf16le, utf32be, utf32le };

// The text's encoding, told by its byte-order mark or, without one, by where
// the zero bytes of its first characters fall (JSON text starts with ASCII).
Encoding detect(std::string_view b, std::size_t& mark) {
    // Reads without a bounds check, so each use below sits behind a size test.
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    // substr stops at the end of the text, so a text shorter than the prefix simply compares
    // unequal.
    auto starts = [&](std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; };
    using namespace std::string_view_literals;
    mark = 0;
    // The four-byte marks must be tried first: FF FE 00 00 also starts with FF FE, the UTF-16
    // mark. The sv suffix keeps the zero bytes, at which a plain literal's length would end.
    if (starts("\x00\x00\xFE\xFF"sv)) return mark = 4, Encoding::utf32be;
    if (starts("\xFF\xFE\x00\x00"sv)) return mark = 4, Encoding::utf32le;
    if (starts("\xFE\xFF"sv)) return mark = 2, Encoding::utf16be;
    if (starts("\xFF\xFE"sv)) return mark = 2, Encoding::utf16le;
    if (starts("\xEF\xBB\xBF"sv)) return mark = 3, Encoding::utf8;
    if (b.size() >= 4) {
        // "[1" is 00 5B 00 31 in UTF-16BE, while "[" alone is 00 00 00 5B in UTF-32BE, so the
        // second byte decides.
        if (at(0) == 0) return at(1) != 0 ? Encoding::utf16be : Encoding::utf32be;
        // Both bytes must be looked at: a quote followed by U+0100 is 22 00 00 01 in UTF-16LE,
        // where the third byte is zero although this is not UTF-32.
        if (at(1) == 0) return at(2) != 0 || at(3) != 0 ? Encoding::utf16le : Encoding::utf32le;
    } else if (b.size() == 2) {
        // Two bytes can hold one whole UTF-16 text, such as the digit 7 as 00 37 or 37 00. Other
        // short lengths fall through to UTF-8.
        if (at(0) == 0) return Encoding::utf16be;
        if (at(1) == 0) return Encoding::utf16le;
    }
    return Encoding::utf8;
}

// Expects a code point up to 0x10FFFF that is no surrogate; the two converters refuse others
// before calling. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string from_utf16(std::string_view b, bool big) {
    // With an even size, unit can read its second byte without a check of its own.
    if (b.size() % 2 != 0) refuse(b.size(), "truncated UTF-16 text");
    auto unit = [&](std::size_t i) -> std::uint32_t {
        auto hi = static_cast<unsigned char>(b[i]), lo = static_cast<unsigned char>(b[i + 1]);
        return big ? (hi << 8 | lo) : (lo << 8 | hi);
    };
    std::string out;
    out.reserve(b.size() / 2);
    for (std::size_t i = 0; i < b.size(); i += 2) {
        std::uint32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate in the last two bytes has no partner to read.
            if (i + 4 > b.size()) refuse(i, "unpaired UTF-16 surrogate");
            std::uint32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) refuse(i, "unpaired UTF-16 surrogate");
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            // Steps over the low half; the loop's own step then passes the high one.
            i += 2;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            // A pair consumes its low half above, so a low surrogate met here has no high one
            // before it.
            refuse(i, "unpaired UTF-16 surrogate");
        }
        append_utf8(out, c);
    }
    return out;
}

std::string from_utf32(std::string_view b, bool big) {
    if (b.size() % 4 != 0) refuse(b.size(), "truncated UTF-32 text");
    std::string out;
    out.reserve(b.size() / 4);
    for (std::size_t i = 0; i < b.size(); i += 4) {
        std::uint32_t c = 0;
        for (int k = 0; k < 4; ++k) {
            // Takes the most significant byte first in either order: for little-endian 5B 00 00 00
            // it reads offsets 3, 2, 1, 0 and ends with 0x5B.
            auto byte = static_cast<unsigned char>(b[i + (big ? k : 3 - k)]);
            c = c << 8 | byte;
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) refuse(i, "invalid UTF-32 code unit");
        append_utf8(out, c);
    }
    return out;
}

// Refuses nesting beyond MAX_DEPTH before the parser builds anything.
void check_depth(std::string_view text) {
    // Counts brackets only, without matching their kinds; that is left to the parser. A depth of
    // exactly MAX_DEPTH is accepted.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // Skips the escaped character, so that \" does not seem to close the string and
            // brackets inside strings stay uncounted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_DEPTH) refuse(i + 1, "nesting too deep");
        } else if (c == ']' || c == '}') {
            // A stray closing bracket can take the count below zero, which does no harm: the
            // parser refuses the text at that bracket.
            --depth;
        }
    }
}

// Objects smaller than this are searched member by member; larger ones by a
// hash index of their keys.
constexpr std::size_t INDEXED = 16;

// Builds the value from the parser's events. The library's own builder looks
// every key up among the members before it, which takes time in the square of
// an object's size; here a large object gets a hash index of its keys. As with
// the library, a repeated key keeps its first position and takes the last value.
class Builder {
  public:
    using string_t = Json::string_t;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using binary_t = Json::binary_t;

    // Keeps a reference, so root must outlive the builder.
    explicit Builder(Json& root) : root_(root) {}

    // The handlers return true to let the reader go on; a failure leaves by exception instead.
    bool null() { return add(nullptr), true; }
    bool boolean(bool value) { return add(value), true; }
    bool number_integer(number_integer_t value) { return add(value), true; }
    bool number_unsigned(number_unsigned_t value) { return add(value), true; }
    bool number_float(number_float_t value, const string_t&) { return add(value), true; }
    bool string(string_t& value) { return add(std::move(value)), true; }
    bool binary(binary_t& value) { return add(std::move(value)), true; }

    bool start_object(std::size_t) {
        // add runs before the push, so the new object lands in the container around it and only
        // then becomes the innermost one.
        stack_.push_back(Frame{add(Json::value_t::object)});
        return true;
    }
    bool start_array(std::size_t) {
        stack_.push_back(Frame{add(Json::value_t::array)});
        return true;
    }
    // Grown by doubling, a list of thousands of small objects would take a
    // third more than it holds.
    bool end_object() {
        // Shrinking may move the members, which is allowed only now: the containers inside are
        // closed, so no frame points at them any more.
        stack_.back().value->get_ref<Json::object_t&>().shrink_to_fit();
        return stack_.pop_back(), true;
    }
    bool end_array() {
        stack_.back().value->get_ref<Json::array_t&>().shrink_to_fit();
        return stack_.pop_back(), true;
    }

    bool key(string_t& name) {
        Frame& frame = stack_.back();
        Members& members = frame.value->get_ref<Json::object_t&>();
        // Fills the index when the object reaches the threshold. A repeated key leaves the size
        // there and brings this loop round again, but emplace ignores keys it already has.
        if (members.size() == INDEXED)
            for (std::size_t i = 0; i < members.size(); ++i)
                frame.index.emplace(members[i].first, i);
        std::size_t at = members.size();
        if (members.size() >= INDEXED) {
            // One call both looks the key up and records it. The name is copied here, so it can
            // still be moved into members below.
            auto [found, fresh] = frame.index.emplace(name, at);
            if (!fresh) at = found->second;
        } else {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].first == name) at = i;
        }
        // The null is a placeholder that add overwrites with the value that follows. In
        // {"a":1,"b":2,"a":3} the second "a" finds position 0, adds nothing, and the result is a =
        // 3, b = 2.
        if (at == members.size()) members.emplace_back(std::move(name), nullptr);
        frame.member = at;
        return true;
    }

    // Every refusal of the reader is a parse error, a number too large for any
    // type (out_of_range) among them, so that callers need catch only that.
    template <class Exception>
    bool parse_error(std::size_t byte, const std::string&, const Exception& e) {
        // A parse error keeps its own id and position; another kind of exception is wrapped with
        // its text.
        if constexpr (std::is_same_v<Exception, Json::parse_error>) throw e;
        throw Json::parse_error::create(101, byte, e.what(), nullptr);
    }

  private:
    // The object's own storage: a vector of (key, value), appended to directly.
    using Members = Json::object_t::Container;

    struct Frame {
        // Stays valid while the frame is open: its parent container is appended to only after this
        // frame is popped.
        Json* value;
        std::size_t member = 0; // the object's member that the next value fills
        // Empty until the object holds INDEXED members, so small objects never fill it.
        std::unordered_map<std::string, std::size_t> index{};
    };

    // Places a value in the innermost open array or object (or makes it the root).
    template <typename Value> Json* add(Value&& value) {
        if (stack_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Frame& frame = stack_.back();
        if (frame.value->is_array()) {
            auto& elements = frame.value->get_ref<Json::array_t&>();
            // Growth may move the earlier elements, but those are complete and no frame refers to
            // them.
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        Members& members = frame.value->get_ref<Json::object_t&>();
        Json& slot = members[frame.member].second;
        // For a repeated key this replaces the earlier value, whatever its type.
        slot = Json(std::forward<Value>(value));
        return &slot;
    }

    Json& root_;
    std::vector<Frame> stack_;
};

Json parse_text(std::string_view utf8_text) {
    // nlohmann's reader takes a NUL byte for the end of the input and would
    // accept whatever follows it unread; JSON text never holds one.
    if (auto nul = utf8_text.find('\0'); nul != std::string_view::npos)
        refuse(nul + 1, "NUL character in JSON text");
    check_depth(utf8_text);
    Json root;
    Builder builder(root);
    // The result needs no check, since Builder's handlers return true or throw. Text left after
    // the first value is an error as well.
    Json::sax_parse(utf8_text.begin(), utf8_text.end(), &builder);
    return root;
}

// Compares by value across the three number types, so 1 equals 1.0. The float is converted to an
// integer, not the reverse: as a double, 9007199254740993 would round to 9007199254740992 and
// wrongly match it.
bool equal_numbers(const Json& a, const Json& b) {
    if (a.is_number_float() || b.is_number_float()) {
        if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
        const Json& f = a.is_number_float() ? a : b;
        const Json& i = a.is_number_float() ? b : a;
        double d = f.get<double>();
        // NaN, infinities and fractions equal no integer, and must be gone before the casts below.
        if (!std::isfinite(d) || d != std::trunc(d)) return false;
        // 2^63 and 2^64 are exact doubles: range checks before converting.
        if (i.is_number_unsigned()) {
            if (d < 0 || d >= 18446744073709551616.0) return false;
            return static_cast<std::uint64_t>(d) == i.get<std::uint64_t>();
        }
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
        return static_cast<std::int64_t>(d) == i.get<std::int64_t>();
    }
    if (a.is_number_unsigned() == b.is_number_unsigned())
        return a.is_number_unsigned() ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                                      : a.get<std::int64_t>() == b.get<std::int64_t>();
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    std::int64_t value = s.get<std::int64_t>();
    // The sign test comes first, because -1 cast to unsigned would equal 2^64 - 1.
    return value >= 0 && static_cast<std::uint64_t>(value) == u.get<std::uint64_t>();
}

void write_string(std::string& out, const std::string& text) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    auto escape = [&](std::uint32_t unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out.push_back(DIGITS[unit >> shift & 15]);
    };
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20)
                    escape(c);
                else
                    out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        // Strings from the parser are valid UTF-8.
        int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4.
        std::uint32_t code = c & (0x7F >> length);
        for (int k = 1; k < length && i + k < text.size(); ++k)
            code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += length;
        if (code >= 0x10000) {
            // The reverse of from_utf16: U+1F600 leaves 0xF600, whose upper bits 0x3D give d83d
            // and lower bits 0x200 give de00.
            code -= 0x10000;
            escape(0xD800 + (code >> 10));
            escape(0xDC00 + (code & 0x3FF));
        } else {
            escape(code);
        }
    }
    out.push_back('"');
}

void write_value(std::string& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        // Members come out in their stored order; nothing is sorted.
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ", ";
            first = false;
            write_string(out, key);
            out += ": ";
            write_value(out, member);
        }
        out.push_back('}');
        break;
    }
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            write_value(out, element);
        }
        out.push_back(']');
        break;
    }
    case Json::value_t::string:
        write_string(out, value.get_ref<const std::string&>());
        break;
    default:
        // Numbers, booleans and null use the library's form, in which a float that is not finite
        // becomes null.
        out += value.dump();
    }
}

} // namespace

// Drops the byte-order mark and converts where needed. Bytes taken as UTF-8 are copied unchecked;
// the parser judges them later.
std::string utf8(std::string_view bytes) {
    std::size_t mark = 0;
    switch (detect(bytes, mark)) {
    case Encoding::utf16be:
        return from_utf16(bytes.substr(mark), true);
    case Encoding::utf16le:
        return from_utf16(bytes.substr(mark), false);
    case Encoding::utf32be:
        return from_utf32(bytes.substr(mark), true);
    case Encoding::utf32le:
        return from_utf32(bytes.substr(mark), false);
    case Encoding::utf8:
        break;
    }
    return std::string(bytes.substr(mark));
}

Json parse(std::string_view bytes) {
    // parse_text only views the converted string, a temporary that lives until the call returns;
    // the Json it builds owns its strings.
    return parse_text(utf8(bytes));
}

Json parse_utf8(std::string_view bytes) {
    // The library's reader would skip this mark silently, so it has to be refused before parsing.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") refuse(1, "byte-order mark not allowed");
    return parse_text(bytes);
}

// Member order does not matter in objects, element order does in arrays, and numbers go by value
// at every level.
bool equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) return equal_numbers(a, b);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Json::value_t::object: {
        // With equal sizes and no repeated keys, finding each member of a in b is enough; b need
        // not be searched in turn.
        if (a.size() != b.size()) return false;
        // An ordered object finds a key member by member: index a large one.
        std::unordered_map<std::string_view, const Json*> index;
        // The index holds views and pointers into b, which stays unchanged during the call.
        if (b.size() >= INDEXED)
            for (auto member = b.begin(); member != b.end(); ++member)
                index.emplace(member.key(), &*member);
        for (const auto& [key, member] : a.items()) {
            const Json* other = nullptr;
            if (b.size() >= INDEXED) {
                auto found = index.find(key);
                if (found != index.end()) other = found->second;
            } else if (auto found = b.find(key); found != b.end()) {
                other = &*found;
            }
            if (!other || !equal(member, *other)) return false;
        }
        return true;
    }
    case Json::value_t::array: {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!equal(a[i], b[i])) return false;
        return true;
    }
    default:
        return a == b;
    }
}

std::string write(const Json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

} // namespace ostrelin::json
