#pragma once
// Shared test fixtures: temporary folders, signing keys and release documents.

#include "release/signing.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ostrelin::test {

// A fresh folder under the system's temporary directory, removed afterwards.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rest) const {
        return path_ / rest;
    }

  private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// nginx's validators are a file's size and its time in seconds: gives a
// document just published a second later than any given before, as uploads
// have, so that a player's kept copy of the one before is never taken for it.
void own_second(const std::filesystem::path& document);

// A path from UTF-8 text, as release paths are (a plain string would be read in
// the ANSI code page on Windows).
std::filesystem::path utf8_path(const std::string& text);

// Files of a release: path -> content.
using Tree = std::map<std::string, std::string>;

// A valid body listing tree's files, with the archive fields given.
Json body_for(const Tree& tree, std::int64_t serial = 1, const std::string& version = "1.0.0",
              const std::string& archive_sha = std::string(64, 'a'),
              std::uint64_t archive_bytes = 1);

// The exact document bytes that publish signs, as the service would serve them,
// carrying chain as its "keys" when it is not empty.
std::string document(const publish::PrivateKey& key, const Json& body,
                     const Json& chain = Json::array());

// Writes tree's files below folder.
void write_tree(const std::filesystem::path& folder, const Tree& tree);

// Succeeds when, for each text in order, a later line starts with it (the
// lines of a log without their times); otherwise names the missing one.
::testing::AssertionResult in_order(const std::vector<std::string>& lines,
                                    const std::vector<std::string>& texts);

// The test binary tree (for helper programs built beside the tests).
std::filesystem::path build_dir();

} // namespace ostrelin::test
