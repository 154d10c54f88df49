// The release path rules: `relative` with the Windows name rules, checked
// against an independent reading of those rules, and the `inside` comparison
// against a lexical one (the folders compared hold no links).

#include "fuzz.hpp"

#include "updater/updater.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ostrelin;

namespace {

std::vector<std::string> pieces(std::string_view text, char separator) {
    std::vector<std::string> out;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find(separator, start);
        out.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

std::string upper(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// A segment Windows would not take as a file name, or that the rules refuse.
bool windows_refuses(const std::string& segment) {
    if (segment.back() == ' ' || segment.back() == '.') return true;
    for (unsigned char c : segment)
        if (c < 0x20 || std::string_view("<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
            return true;
    const std::string stem = upper(segment.substr(0, segment.find('.')));
    for (const char* device : {"CON", "PRN", "AUX", "NUL"})
        if (stem == device) return true;
    if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
    // The digits one to nine, and the superscript one, two and three.
    const std::string digit = stem.substr(3);
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') ||
           digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

bool ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

// Lexically: does normal (a normalised path) begin with base's components,
// ASCII case ignored?
bool starts_with(const fs::path& base, const fs::path& normal) {
    auto at = normal.begin();
    for (const auto& component : base) {
        if (component.empty()) continue;
        while (at != normal.end() && at->empty())
            ++at;
        if (at == normal.end() || upper(component.string()) != upper(at->string())) return false;
        ++at;
    }
    return true;
}

void check_relative(const std::string& path) {
    std::vector<std::string> segments;
    try {
        segments = relative(Json(path));
    } catch (const UpdateError&) {
        // Refused: then some rule really is broken.
        bool broken = path.empty() || path.front() == '/' ||
                      path.find_first_of("\\:") != std::string::npos;
        for (const auto& segment : pieces(path, '/'))
            broken = broken || segment.empty() || segment == "." || segment == ".." ||
                     windows_refuses(segment);
        FUZZ_CHECK(broken);
        return;
    }
    FUZZ_CHECK(segments == pieces(path, '/'));
    for (const auto& segment : segments) {
        FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..");
        FUZZ_CHECK(segment.find_first_of("\\:") == std::string::npos);
        FUZZ_CHECK(!windows_refuses(segment));
    }
    const fs::path folder = fuzz::scratch() / "paths" / "1.2.3";
    const fs::path target = located(folder, segments);
    try {
        FUZZ_CHECK(inside(folder, target));
        FUZZ_CHECK(inside(fuzz::scratch() / "paths" / "1.2.3/", target));
        FUZZ_CHECK(!inside(fuzz::scratch() / "paths" / "1.2.30", target));
        FUZZ_CHECK(!inside(folder, located(fuzz::scratch() / "paths" / "1.2.30", segments)));
    } catch (const fs::filesystem_error& error) {
        // The rules set no length; the system does, and says so as an error.
        FUZZ_CHECK(fuzz::too_long(error));
    }
}

void check_inside(const std::string& a, const std::string& b) {
    const fs::path tree = fuzz::scratch() / "paths";
    const fs::path folder = (tree / a).lexically_normal(), target = (tree / b).lexically_normal();
    // Only paths that stay in the folder made for them: elsewhere links may lie.
    if (!starts_with(tree, folder) || !starts_with(tree, target)) return;
    if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) return;
    bool answer = false;
    try {
        answer = inside(tree / a, tree / b);
    } catch (const fs::filesystem_error& error) {
        FUZZ_CHECK(fuzz::too_long(error));
        return;
    }
    if (ascii(a) && ascii(b)) {
        FUZZ_CHECK(answer == starts_with(folder, target));
    } else if (target.string().starts_with(folder.string())) {
        // Beyond ASCII only the byte-for-byte case: the components compared
        // are then equal, or differ only as "a/b" and "a/bc" do.
        FUZZ_CHECK(answer == starts_with(folder, target));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool made = fs::create_directories(fuzz::scratch() / "paths" / "1.2.3");
    (void)made;
    const std::string text(fuzz::bytes(data, size));
    check_relative(text);
    const std::size_t split = text.find('\n');
    if (split != std::string::npos) check_inside(text.substr(0, split), text.substr(split + 1));
    return 0;
}
