#pragma once
// A version folder against its list: where a listed file lies, whether it
// lies inside the folder, and whether the folder holds every file intact.

#include "updater/release.hpp"

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

namespace ostrelin {

// File digest: SHA-256 of the content as 64 lowercase hex digits.
std::string sha(const std::filesystem::path& path);

// True when target lies inside folder once both are resolved through links as
// far as they exist, compared component by component without regard to case.
bool inside(const std::filesystem::path& folder, const std::filesystem::path& target);
// The same comparison for paths already resolved through links.
bool contains(const std::filesystem::path& folder, const std::filesystem::path& target);

// folder joined with the segments of a release path.
std::filesystem::path located(const std::filesystem::path& folder,
                              const std::vector<std::string>& segments);

// True when folder holds every listed file as a regular file inside it, of
// the listed size and digest; files it does not list do not matter. Errors of
// reading pass through. Given up as soon as stop is requested; the answer is
// then meaningless.
bool intact(const std::filesystem::path& folder, const std::vector<ReleaseFile>& listed,
            std::stop_token stop = {});

} // namespace ostrelin
