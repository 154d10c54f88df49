// Throughput of the file digest next to `openssl dgst -sha256` on the same file.
//   sha_bench [MiB]   (default 512)

#include "measure.hpp"
#include "updater/updater.hpp"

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

// Writes a scratch file of pseudo-random bytes, reads it through once, then times the in-process
// digest and the openssl command over it one after the other. Only the times are compared, not the
// two digests.
int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 512;
    fs::path file = fs::temp_directory_path() / "ostrelin-sha-bench.bin";
    {
        // The enclosing block closes the stream, so its buffered bytes are written out before
        // anything reads the file.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        // One block is 1 MiB, so the loop below writes mib of them.
        std::vector<char> block(1 << 20);
        std::mt19937_64 random(1);
        for (long i = 0; i < mib; ++i) {
            for (auto& c : block)
                c = static_cast<char>(random());
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // Warm the page cache so both readers measure hashing, not the disk.
    std::string warm = "cat '" + file.string() + "' > /dev/null";
    if (std::system(warm.c_str()) != 0) return 1;

    auto start = Clock::now();
    std::string digest = ostrelin::sha(file);
    double ours = seconds_since(start);

    std::string command = "openssl dgst -sha256 '" + file.string() + "' > /dev/null";
    start = Clock::now();
    // This time also includes starting a shell and openssl, which weighs more the smaller the
    // file.
    if (std::system(command.c_str()) != 0) return 1;
    double openssl = seconds_since(start);

    std::printf("file      %ld MiB\n", mib);
    std::printf("sha       %.3f s  %.0f MiB/s\n", ours, mib / ours);
    std::printf("openssl   %.3f s  %.0f MiB/s\n", openssl, mib / openssl);
    // Rates are inverse to times over equal bytes: 0.50 s here against openssl's 0.45 s gives
    // 0.90.
    std::printf("ratio     %.2f of openssl's rate (target >= 0.90)\n", openssl / ours);
    fs::remove(file);
    (void)digest;
    return 0;
}
