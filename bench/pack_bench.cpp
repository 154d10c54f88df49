// Packing a release next to `zip -r -6` on the same tree followed by
// `sha256sum` over its files (target: pack no slower than the two together),
// the piece index's size against the archive's, and what the rolling hash
// that cuts the pieces costs.
//   pack_bench [MiB] [files]   (default 512 MiB in 200 files)
// The tree is half random bytes, half text, so that Deflate has work to do
// on one part and nothing to gain on the other, as in a game's files.

#include "measure.hpp"
#include "release/pack.hpp"
#include "release/signing.hpp"
#include "updater/pieces.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;
using bench::fill;
using bench::timed;

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 512;
    const long count = argc > 2 ? std::atol(argv[2]) : 200;
    if (mib < 1 || count < 1) {
        std::fprintf(stderr, "usage: pack_bench [MiB] [files]\n");
        return 2;
    }
    fs::path root = fs::temp_directory_path() / "ostrelin-pack-bench";
    fs::remove_all(root);
    fs::path source = root / "source";
    fs::create_directories(source / "data");

    std::mt19937_64 random(1);
    std::vector<char> block(64 * 1024);
    const std::uint64_t total = static_cast<std::uint64_t>(mib) * 1024 * 1024;
    const std::uint64_t each = total / static_cast<std::uint64_t>(count);
    for (long i = 0; i < count; ++i) {
        fs::path file = i == 0 ? source / "OstrelinClient.exe"
                               : source / "data" / ("pack-" + std::to_string(i) + ".bin");
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        std::uint64_t size = i == 0 ? total - each * static_cast<std::uint64_t>(count - 1) : each;
        for (std::uint64_t written = 0, n = 0; written < size; written += block.size(), ++n) {
            fill(block, random, n % 2 == 1);
            out.write(block.data(), static_cast<std::streamsize>(
                                        std::min<std::uint64_t>(block.size(), size - written)));
        }
    }
    const std::string quoted = bench::quoted(source);
    // Warm the page cache so that every contender measures its work, not the disk.
    timed("cat " + quoted + "/OstrelinClient.exe " + quoted + "/data/* > /dev/null");

    auto key = ostrelin::publish::PrivateKey::generate();
    auto start = Clock::now();
    auto packed = ostrelin::publish::pack(key, 1, "1.0.0", source, root / "out");
    double pack = seconds_since(start);

    double zip = timed("cd " + quoted + " && zip -r -6 -q " + bench::quoted(root / "zip.zip") + " .");
    double sha =
        timed("cd " + quoted + " && find . -type f -print0 | xargs -0 sha256sum > /dev/null");

    const long peak_kib = bench::status_kib("VmHWM");
    const auto archive_bytes = fs::file_size(packed.archive);

    // The rolling hash alone, on one thread, over the same mix of bytes.
    std::vector<char> sample(64 << 20);
    for (std::size_t at = 0; at < sample.size(); at += block.size()) {
        fill(block, random, (at / block.size()) % 2 == 1);
        std::copy(block.begin(), block.end(), sample.begin() + static_cast<std::ptrdiff_t>(at));
    }
    start = Clock::now();
    std::size_t cuts = 0;
    for (std::size_t at = 0; at < sample.size(); ++cuts)
        at += ostrelin::pieces::cut(reinterpret_cast<const unsigned char*>(sample.data()) + at,
                                    sample.size() - at, ostrelin::pieces::CHUNKING);
    const double hash = seconds_since(start);
    const double archive_mib = fs::file_size(packed.archive) / 1048576.0;
    const auto index_bytes = fs::file_size(packed.index);

    std::printf("tree        %ld MiB in %ld files\n", mib, count);
    std::printf("pack        %.3f s  %.0f MiB/s  archive %.1f MiB (%ju bytes)  peak memory %ld kB\n",
                pack, mib / pack, archive_mib, static_cast<std::uintmax_t>(archive_bytes), peak_kib);
    std::printf("index       %ju bytes, %.3f %% of the archive (goal <= 0.5 %%)\n",
                static_cast<std::uintmax_t>(index_bytes),
                100.0 * static_cast<double>(index_bytes) / static_cast<double>(fs::file_size(packed.archive)));
    std::printf("cut         %.0f MiB/s on one thread, %.1f KiB a piece; over this tree %.3f s, "
                "%.0f %% of pack's time on one core\n",
                64 / hash, 64.0 * 1024 / static_cast<double>(cuts), hash * mib / 64,
                100.0 * hash * mib / 64 / pack);
    std::printf("zip -6      %.3f s  archive %.1f MiB\n", zip,
                fs::file_size(root / "zip.zip") / 1048576.0);
    std::printf("sha256sum   %.3f s\n", sha);
    std::printf("ratio       pack takes %.2f of zip -6 + sha256sum (target <= 1.00)\n",
                pack / (zip + sha));
    fs::remove_all(root);
    return 0;
}
