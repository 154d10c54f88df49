#pragma once
// The updates from pieces in every shape of change, against the full download:
// a release of mib MiB in 200 files, one of them a quarter of it, then one of
// 3000 files of 16 KiB. Prints a table for each shape.

#include "release/signing.hpp"

#include <cstdint>
#include <filesystem>

void updates(std::uint64_t mib, const ostrelin::publish::PrivateKey& key,
             const std::filesystem::path& key_file);
