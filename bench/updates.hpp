#pragma once
// The updates from pieces in every shape of change, against the full download:
// a release of mib MiB in 200 files, one of them a quarter of it, then one of
// 3000 files of 16 KiB with 10, 100 and 300 of them changed. Prints a table
// for each shape, a row a route (loopback, and links of 100 Mbit/s a
// connection at 0, 20 and 80 ms round trip; HTTP/2 and HTTP/1.1), then the
// ratios of all shapes and the goals missed.

#include "release/signing.hpp"

#include <cstdint>
#include <filesystem>

void updates(std::uint64_t mib, const ostrelin::publish::PrivateKey& key,
             const std::filesystem::path& key_file);
