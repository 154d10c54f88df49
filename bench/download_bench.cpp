// Updater::download of an archive from nginx over HTTPS on 127.0.0.1, next to
// `curl -o` of the same URL in the same run: time and peak resident memory.
//   download_bench [MiB]   (default 512)
// Targets: time within 1.1x of curl's; peak memory of download under 16 MiB
// above the process's baseline.

#include "measure.hpp"
#include "support/crypto.hpp"
#include "support/fixtures.hpp"
#include "support/nginx.hpp"
#include "updater/updater.hpp"

#include <algorithm>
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
using bench::status_kib;
using namespace ostrelin;

namespace {

// Lets VmHWM measure the peak from here on.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Run {
    double seconds = 0;
    double cpu = 0; // user and system time of the client
    long peak_kib = 0;
};

double own_cpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return bench::cpu_seconds(usage);
}

Run curl(const std::string& url, const fs::path& ca, const fs::path& out) {
    const bench::Child child = bench::run(
        {"curl", "-s", "-S", "-f", "--cacert", ca.string(), "-o", out.string(), url}, true);
    return {child.seconds, child.cpu, child.peak_kib};
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 512;
    test::TempDir site;
    test::TempDir work;
    const std::string name = "launcher-1.0.0.zip";

    crypto::Sha256 digest;
    {
        std::ofstream out(site / name, std::ios::binary | std::ios::trunc);
        std::vector<char> block(1 << 20);
        std::mt19937_64 random(1);
        for (long i = 0; i < mib; ++i) {
            for (auto& c : block)
                c = static_cast<char>(random());
            digest.update(block.data(), block.size());
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const std::uint64_t bytes = static_cast<std::uint64_t>(mib) << 20;
    const Json body =
        test::body_for({{"OstrelinClient.exe", "x"}}, 1, "1.0.0", digest.hex(), bytes);

    test::Nginx nginx(site.path());
    const std::string url = nginx.base() + name;
    const fs::path ca = test::certificates().ca;
    // Settle the written file and warm the page cache and the server, so that
    // both clients measure the transfer.
    if (std::system("sync") != 0) return 1;
    curl(url, ca, "/dev/null");

    // Rounds in alternating order; the best time of each client counts.
    const int rounds = 4;
    Run theirs{1e9, 1e9, 0}, ours{1e9, 1e9, 0};
    long above = 0, baseline = 0;
    double check = 1e9;
    Updater updater(work / "root", std::string(64, '0'), {}, nginx.base());
    auto run_curl = [&] {
        const Run run = curl(url, ca, work / "curl.out");
        fs::remove(work / "curl.out");
        theirs.seconds = std::min(theirs.seconds, run.seconds);
        theirs.cpu = std::min(theirs.cpu, run.cpu);
        theirs.peak_kib = std::max(theirs.peak_kib, run.peak_kib);
    };
    auto run_download = [&] {
        reset_peak();
        baseline = status_kib("VmRSS");
        auto start = Clock::now();
        const double cpu = own_cpu();
        const fs::path archive = updater.download(body);
        ours.seconds = std::min(ours.seconds, seconds_since(start));
        ours.cpu = std::min(ours.cpu, own_cpu() - cpu);
        const long peak = status_kib("VmHWM");
        ours.peak_kib = std::max(ours.peak_kib, peak);
        above = std::max(above, peak - baseline);

        // The final digest's share of the time.
        start = Clock::now();
        (void)sha(archive);
        check = std::min(check, seconds_since(start));
        fs::remove(archive);
    };
    bench::alternate(rounds, run_curl, run_download);

    const double mb = static_cast<double>(mib);
    std::printf("archive    %ld MiB from nginx over HTTPS on 127.0.0.1, best of %d rounds\n", mib,
                rounds);
    std::printf("curl -o    %.3f s  %.0f MiB/s  cpu %.3f s  peak RSS %ld KiB\n", theirs.seconds,
                mb / theirs.seconds, theirs.cpu, theirs.peak_kib);
    std::printf("download   %.3f s  %.0f MiB/s  cpu %.3f s  peak RSS %ld KiB (baseline %ld KiB)\n",
                ours.seconds, mb / ours.seconds, ours.cpu, ours.peak_kib, baseline);
    std::printf("           of which about %.3f s for the final digest\n", check);
    std::printf("ratio      %.2f of curl's time (target <= 1.10); %.2f without the digest\n",
                ours.seconds / theirs.seconds, (ours.seconds - check) / theirs.seconds);
    std::printf("memory     %.1f MiB above the baseline at most (target < 16)\n",
                static_cast<double>(above) / 1024.0);
    return 0;
}
