// Extracting a release next to `unzip -q` followed by `sha256sum` over the
// extracted files, on the same archive (target: at most 0.7 of the pair's
// time, peak memory less than 16 MiB above the baseline).
//   extract_bench [MiB] [files]   (default 512 MiB in 200 files)
// Half the files are text, half random bytes; every member is Deflate. The
// extraction runs in a child process of its own so that its peak memory is not
// that of building the release.

#include "measure.hpp"
#include "support/fixtures.hpp"
#include "support/json.hpp"
#include "support/zips.hpp"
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
using bench::timed;
using ostrelin::Json;
using bench::fill;
using bench::quoted;
using bench::status_kib;

namespace {

void prepare(const fs::path& work, long mib, long count) {
    const fs::path source = work / "source";
    fs::create_directories(source / "data");
    std::mt19937_64 random(1);
    std::vector<char> block(1 << 20);
    const std::uint64_t total = static_cast<std::uint64_t>(mib) << 20;
    const std::uint64_t each = total / static_cast<std::uint64_t>(count);
    Json files = Json::array();
    ostrelin::test::ZipBuilder builder(work / "release.zip");
    for (long i = 0; i < count; ++i) {
        const std::string name =
            i == 0 ? "OstrelinClient.exe" : "data/file-" + std::to_string(i) + ".bin";
        const std::uint64_t size =
            i == 0 ? total - each * static_cast<std::uint64_t>(count - 1) : each;
        {
            std::ofstream out(source / name, std::ios::binary | std::ios::trunc);
            for (std::uint64_t written = 0; written < size; written += block.size()) {
                fill(block, random, i % 2 == 1);
                out.write(block.data(), static_cast<std::streamsize>(
                                            std::min<std::uint64_t>(block.size(), size - written)));
            }
        }
        files.push_back(
            {{"path", name}, {"sha256", ostrelin::sha(source / name)}, {"bytes", size}});
        builder.add_file(name, source / name);
    }
    builder.close();
    Json body = ostrelin::test::body_for({}, 1, "1.0.0");
    body["files"] = files;
    ostrelin::test::write_file(work / "body.json", body.dump());
}

// The child: extracts, then reports its peak memory above what it held before.
int extract(const fs::path& work) {
    const Json body = ostrelin::json::parse_utf8(ostrelin::test::read_file(work / "body.json"));
    ostrelin::Updater updater(work / "root", std::string(64, '0'));
    const long baseline = status_kib("VmHWM");
    const auto start = Clock::now();
    updater.extract(work / "release.zip", body);
    const double seconds = seconds_since(start);
    std::printf(
        "extract     %.3f s in process, peak memory %.1f MiB above a baseline of %.1f MiB\n",
        seconds, (status_kib("VmHWM") - baseline) / 1024.0, baseline / 1024.0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--extract") return extract(argv[2]);
    const long mib = argc > 1 ? std::atol(argv[1]) : 512;
    const long count = argc > 2 ? std::atol(argv[2]) : 200;
    if (mib < 1 || count < 1) {
        std::fprintf(stderr, "usage: extract_bench [MiB] [files]\n");
        return 2;
    }
    const fs::path work = fs::temp_directory_path() / "ostrelin-extract-bench";
    fs::remove_all(work);
    prepare(work, mib, count);
    const fs::path archive = work / "release.zip";
    // Warm the page cache so that both contenders measure their work, not the disk.
    timed("cat " + quoted(archive) + " > /dev/null");

    const fs::path out = work / "unzip";
    const double pair = timed("unzip -q " + quoted(archive) + " -d " + quoted(out) + " && find " +
                              quoted(out) + " -type f -print0 | xargs -0 sha256sum > /dev/null");
    fs::remove_all(out);
    const double ours = timed(quoted(fs::absolute(argv[0])) + " --extract " + quoted(work));

    std::printf("release     %ld MiB in %ld files, archive %.1f MiB (Deflate)\n", mib, count,
                fs::file_size(archive) / 1048576.0);
    std::printf("extract     %.3f s as a process\n", ours);
    std::printf("unzip+sha   %.3f s\n", pair);
    std::printf("ratio       extract takes %.2f of unzip -q + sha256sum (target <= 0.70)\n",
                ours / pair);
    fs::remove_all(work);
    return 0;
}
