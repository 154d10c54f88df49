// The pieces of a transfer that stand on their own: the strict Base64
// decoder, against libsodium's and against the encoder, and the look-up of a
// response header. The first line of the input is Base64 text and a header
// name, the other lines are header fields.

#include "fuzz.hpp"

#include "support/base64.hpp"
#include "support/http.hpp"

#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

using namespace ostrelin;

namespace {

std::optional<std::string> sodium_decode(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

void check_base64(std::string_view text) {
    std::optional<std::string> ours;
    try {
        ours = base64::decode(text);
    } catch (const base64::Base64Error&) {
    }
    // libsodium's decoder takes some bytes above 0x7F for letters: compare ASCII only.
    bool ascii = true;
    for (unsigned char c : text)
        ascii = ascii && c < 0x80;
    const std::optional<std::string> theirs =
        ascii ? sodium_decode(text) : std::optional<std::string>();
    if (theirs) FUZZ_CHECK(ours == theirs);
    if (!ours) return;
    const std::string again = base64::encode(*ours);
    FUZZ_CHECK(again.size() == text.size());
    FUZZ_CHECK(base64::decode(again) == *ours);
    // Text that libsodium refuses differs from the canonical form only in the
    // unused low bits of its last character before the padding.
    if (!theirs && ascii) {
        std::size_t differ = 0, at = 0;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] != again[i]) ++differ, at = i;
        FUZZ_CHECK(differ == 1 && again[at + 1] == '=');
    }
    FUZZ_CHECK(base64::decode(base64::encode(text)) == text);
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void check_header(std::string_view name, const std::vector<std::string_view>& lines) {
    http::Response response;
    for (auto line : lines) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    std::optional<std::string> expected;
    for (const auto& [key, value] : response.headers) {
        bool same = key.size() == name.size();
        for (std::size_t i = 0; same && i < key.size(); ++i)
            same = lower(key[i]) == lower(name[i]);
        if (!same) continue;
        std::size_t start = 0;
        while (start < value.size() && (value[start] == ' ' || value[start] == '\t'))
            ++start;
        expected = value.substr(start);
        break;
    }
    FUZZ_CHECK(response.header(name) == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int ready = sodium_init();
    FUZZ_CHECK(ready >= 0);
    const std::string_view text = fuzz::bytes(data, size);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    check_base64(lines.front());
    check_header(lines.front(), {lines.begin() + 1, lines.end()});
    return 0;
}
