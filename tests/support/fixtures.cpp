/*
 * Gives tests their folders, files and release documents. A test can build a body from an
 * in-memory tree with body_for, sign it with document and lay the same tree out on disk with
 * write_tree, so that hashes and sizes match the files. Failures to create, write or read throw,
 * while cleaning up a folder ignores errors.
 */
#include "support/fixtures.hpp"

#include "platform/utf8.hpp"
#include "support/crypto.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace ostrelin::test {

// create_directory returns false when the folder already exists, so a name that is taken leads to
// another draw and path_ is a folder this object made itself. Other errors throw at once.
TempDir::TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = fs::temp_directory_path() / ("ostrelin-test-" + std::to_string(random()));
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Owner rights come back first, since a folder without them could not be emptied. The
    // error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A stream that failed to open stays failed, so this catches that too.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void own_second(const fs::path& document) {
    static std::atomic<int> published{0};
    // The shift grows with each call in the process: two documents written in second 100 get 101
    // and 102.
    fs::last_write_time(document, fs::last_write_time(document) + std::chrono::seconds(++published));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Json body_for(const Tree& tree, std::int64_t serial, const std::string& version,
              const std::string& archive_sha, std::uint64_t archive_bytes) {
    Json files = Json::array();
    // The map yields paths in sorted order, so equal trees give equal lists. The archive fields
    // are taken as given and not checked against the tree.
    for (const auto& [path, content] : tree)
        files.push_back(
            {{"path", path}, {"sha256", crypto::sha256_hex(content)}, {"bytes", content.size()}});
    return Json{{"format", FORMAT},       {"serial", serial},
                {"version", version},     {"archive", "launcher-" + version + ".zip"},
                {"bytes", archive_bytes}, {"sha256", archive_sha},
                {"files", files}};
}

std::string document(const publish::PrivateKey& key, const Json& body, const Json& chain) {
    return publish::envelope(key, publish::payload(body), chain).dump();
}

void write_tree(const fs::path& folder, const Tree& tree) {
    for (const auto& [path, content] : tree)
        write_file(folder / utf8_path(path), content);
}

fs::path utf8_path(const std::string& text) {
    return platform::utf8_path(text);
}

fs::path build_dir() {
    const char* dir = std::getenv("OSTRELIN_TEST_BUILD");
    if (!dir) throw std::runtime_error("OSTRELIN_TEST_BUILD is not set");
    return dir;
}

::testing::AssertionResult in_order(const std::vector<std::string>& lines,
                                    const std::vector<std::string>& texts) {
    auto at = lines.begin();
    for (const auto& text : texts) {
        at = std::find_if(at, lines.end(),
                          [&](const std::string& line) { return line.starts_with(text); });
        if (at == lines.end()) {
            std::string all;
            for (const auto& line : lines)
                all += "\n  " + line;
            return ::testing::AssertionFailure()
                   << "no line \"" << text << "\" in order in:" << all;
        }
        // Stepping past the match keeps one line from serving two texts: "a" twice needs two
        // lines.
        ++at;
    }
    return ::testing::AssertionSuccess();
}

} // namespace ostrelin::test
