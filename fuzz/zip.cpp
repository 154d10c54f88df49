// The ZIP reader and extraction: the fuzzed bytes are an archive, extracted
// against a body built from the archive's own listing into a data root of
// this process's own. Nothing may appear outside the version folder (a link
// planted in it points outside), and a successful extraction leaves exactly
// the listed files with the bytes that the reader gives for them.

#include "fuzz.hpp"

#include "support/crypto.hpp"
#include "support/unicode.hpp"
#include "support/zip.hpp"
#include "updater/updater.hpp"

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <system_error>

namespace fs = std::filesystem;
using namespace ostrelin;

namespace {

// Members read in full before extraction: more would make inputs slow, not interesting.
constexpr std::uint64_t MOST = 4 << 20;

// Every entry below folder, as relative paths ("escape" not followed).
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
         ++it)
        out.insert(fs::relative(it->path(), folder).generic_string());
    return out;
}

// The member's data as the reader gives it, or none when reading fails.
std::optional<std::string> content(const zip::Archive& archive, std::size_t index) {
    try {
        zip::Stream stream = archive.open(index);
        std::string out;
        char block[65536];
        while (std::size_t count = stream.read(block, sizeof block))
            out.append(block, count);
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path sandbox = fuzz::scratch() / "zip";
    const fs::path root = sandbox / "root", outside = sandbox / "outside";
    const fs::path archive = sandbox / "launcher-1.0.0.zip.part";
    fs::remove_all(sandbox);
    fs::create_directories(root / "versions" / "1.0.0");
    fs::create_directories(outside);
    // A link left in the version folder (by anything): a member beneath it is refused.
    fs::create_directory_symlink(outside, root / "versions" / "1.0.0" / "escape");
    {
        std::ofstream out(archive, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    // The body lists what the reader finds, with the digests of the data it gives.
    Json listed = Json::array();
    std::map<std::string, std::string> expected;
    std::set<std::string> folded;
    try {
        zip::Archive reader(archive);
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < reader.members().size(); ++i) {
            const auto& member = reader.members()[i];
            total += member.size;
            if (member.size > MAX_RELEASE || total > MOST) return 0;
            // metadata refuses a body that lists one path twice, in any case.
            if (!folded.insert(unicode::fold(member.name)).second) return 0;
            std::optional<std::string> bytes = content(reader, i);
            if (bytes) {
                FUZZ_CHECK(bytes->size() == member.size);
                expected[member.name] = *bytes;
            }
            listed.push_back({{"path", member.name},
                              {"sha256", crypto::sha256_hex(bytes ? *bytes : std::string())},
                              {"bytes", member.size}});
        }
    } catch (const zip::ZipError&) {
        return 0; // not an archive the reader takes
    }
    const Json body = {{"format", FORMAT},        {"serial", 1},
                       {"version", "1.0.0"},      {"archive", "launcher-1.0.0.zip"},
                       {"bytes", size ? size : 1}, {"sha256", std::string(64, '0')},
                       {"files", listed}};

    bool installed = false;
    try {
        Updater updater(root, fuzz::public_key());
        FUZZ_CHECK(updater.extract(archive, body) == root / "versions" / "1.0.0");
        installed = true;
    } catch (const UpdateError&) {
    } catch (const zip::ZipError&) {
    } catch (const fs::filesystem_error&) {
        // a listed file beneath another listed file, a name too long, ...
    } catch (const std::system_error&) {
    }

    FUZZ_CHECK(fs::is_empty(outside));
    std::set<std::string> top = {"launcher-1.0.0.zip.part", "outside", "root", "root/versions",
                                 "root/versions/1.0.0", "root/versions/1.0.0/escape"};
    for (const auto& entry : entries(sandbox))
        FUZZ_CHECK(top.contains(entry) || entry.starts_with("root/versions/1.0.0/"));
    FUZZ_CHECK(fs::is_symlink(root / "versions" / "1.0.0" / "escape"));

    if (installed) {
        // Every member was read (the same reader gave each one's data) and
        // written; nothing else is in the folder but the folders leading there.
        FUZZ_CHECK(expected.size() == listed.size());
        const fs::path folder = root / "versions" / "1.0.0";
        std::set<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_symlink() || !entry.is_regular_file()) continue;
            found.insert(fs::relative(entry.path(), folder).generic_string());
        }
        std::set<std::string> names;
        for (const auto& [name, bytes] : expected) {
            names.insert(name);
            std::ifstream in(located(folder, relative(Json(name))), std::ios::binary);
            std::string written(std::istreambuf_iterator<char>(in), {});
            FUZZ_CHECK(written == bytes);
        }
        FUZZ_CHECK(found == names);
    }
    return 0;
}
