#pragma once
// What installed files hold: the files of the version folder being installed
// and those of the active release, each read once and cut as pack cuts, every
// piece the index wants kept at one place; a file listed with the digest of a
// file to install is known without being read.

#include "updater/pieces/plan.hpp"
#include "updater/release.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace ostrelin::pieces {

// A path kept as its text alone: a path object keeps each of its components
// as a path too, which for thousands of files costs more than their blocks.
struct Place {
    Place(const std::filesystem::path& path) : text(path.native()) {}
    operator std::filesystem::path() const { return std::filesystem::path(text); }
    std::filesystem::path::string_type text;
};

// An installed file that pieces may be copied from.
struct Source {
    Place path;
    // The listed file of the release being installed that will replace it;
    // none for a file of another version folder, which is only ever read.
    std::optional<std::size_t> replaced_by;
};

// A regular file (not a link) at path.
bool regular(const std::filesystem::path& path);

struct Found {
    std::vector<Source> sources;
    Holdings holdings;
    std::vector<bool> in_place; // a listed file already there, whole and checked
    std::uint64_t kept_bytes = 0;
    std::size_t kept_files = 0;
    std::size_t read_files = 0;  // sources read
    std::size_t known_files = 0; // sources known by their digest alone
};

// The sources of an install of listed into folder, with index, given the
// files of the installed release in its folder (none when nothing is
// installed); same_folder when both are one folder. A file that cannot be
// read holds nothing; Unusable, or a failed allocation, ends the attempt.
Found find(const Index& index, const std::vector<ReleaseFile>& listed,
           const std::filesystem::path& folder, const std::vector<ReleaseFile>& installed,
           const std::filesystem::path& installed_folder, bool same_folder);

} // namespace ostrelin::pieces
