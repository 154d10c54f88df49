// What players and publishers pay, each next to the standard tools doing the
// same work in the same run, on the real programs: `ostrelin-release pack`,
// and `ostrelin-release install`, which runs the bootstrap's own preparation
// (fresh install, then the up-to-date start) against nginx over HTTPS on
// 127.0.0.1.
//   figures_bench [MiB...]   (default 64 512: releases of that size in 200
//                             files, half text and half random; then 3000
//                             files of 16 KiB, and a release of one file;
//                             then the updates from pieces at the largest size)
// Each figure is the best of a few rounds in alternating order.

#include "measure.hpp"
#include "updates.hpp"
#include "platform/process.hpp"
#include "release/signing.hpp"
#include "support/fixtures.hpp"
#include "support/nginx.hpp"
#include "support/tls.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sched.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using bench::Clock;
using bench::quoted;
using bench::seconds_since;
using namespace ostrelin;

namespace {

constexpr int ROUNDS = 3;

fs::path tool() {
    return test::build_dir() / "tools" / "release" / "ostrelin-release";
}

void drop(const fs::path& path) {
    fs::remove_all(path);
}

// A release tree: count files of each bytes, alternately text and random.
void make_tree(const fs::path& folder, int count, std::uint64_t each) {
    fs::create_directories(folder / "data");
    std::mt19937_64 random(7);
    std::string block;
    for (int i = 0; i < count; ++i) {
        block.clear();
        if (i % 2 == 0) {
            for (std::uint64_t n = 0; block.size() < each; ++n)
                block += "ligne " + std::to_string(n * 7919 % 100003) + " de texte du jeu\n";
        } else {
            block.resize(each);
            for (auto& c : block)
                c = static_cast<char>(random());
        }
        block.resize(each);
        const fs::path name = i == 0 ? folder / "OstrelinClient.exe"
                                     : folder / "data" / ("f" + std::to_string(i) + ".bin");
        std::ofstream(name, std::ios::binary) << block;
    }
}

// A command run over every file below folder (the lists are too long for one
// command line).
std::string each_file(const fs::path& folder, const std::string& command) {
    return "find " + quoted(folder) + " -type f -exec " + command + " {} + >/dev/null";
}

// The best wall time of a few runs, and the least CPU time (of the program and
// of nginx while it ran).
struct Best {
    double seconds = 1e9;
    double cpu = 1e9, server_cpu = 1e9;
    void take(double wall, double used = 0, double server = 0) {
        seconds = std::min(seconds, wall);
        cpu = std::min(cpu, used);
        server_cpu = std::min(server_cpu, server);
    }
};

// Best of ROUNDS for each of two sides, in alternating order.
void rounds(const std::function<void()>& ours, const std::function<void()>& theirs) {
    bench::alternate(ROUNDS, ours, theirs);
}

void row(const char* figure, double ratio, double goal) {
    std::printf("  %-58s %6.2f   (goal <= %.2f)%s\n", figure, ratio, goal,
                ratio <= goal ? "" : "  MISSED");
}

// Runs measure with this process, and all that it starts, held to two of the
// cores it may use; nothing where it may use fewer.
Best on_two_cores(const std::function<void(Best&)>& measure) {
    Best best;
    cpu_set_t all, two;
    if (sched_getaffinity(0, sizeof all, &all) != 0) return best;
    CPU_ZERO(&two);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
        if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two);
    if (CPU_COUNT(&two) < 2 || sched_setaffinity(0, sizeof two, &two) != 0) return best;
    measure(best);
    if (sched_setaffinity(0, sizeof all, &all) != 0) {
        std::perror("sched_setaffinity");
        std::exit(1);
    }
    return best;
}

void shape(const std::string& title, int count, std::uint64_t each, const publish::PrivateKey& key,
           const fs::path& key_file) {
    test::TempDir work;
    const fs::path source = work / "source", site = work / "site", root = work / "root";
    make_tree(source, count, each);
    if (std::system("sync") != 0) std::exit(1);
    const std::string hex = key.public_hex();
    const double mib = static_cast<double>(count) * static_cast<double>(each) / 1048576.0;
    std::printf("== %s: %d files, %.1f MiB\n", title.c_str(), count, mib);

    // The publisher: pack (which also checks the result as players do)
    // against zip -6 and sha256sum of the files.
    Best pack, zip_sum;
    rounds(
        [&] {
            drop(site);
            pack.take(bench::run({tool().string(), "pack", "--key", key_file.string(), "--serial",
                                  "1", "--version", "1.0.0", source.string(), site.string()})
                          .seconds);
        },
        [&] {
            drop(work / "zip.zip");
            zip_sum.take(bench::timed("cd " + quoted(source) + " && zip -q -r -6 " +
                                      quoted(work / "zip.zip") + " . && " +
                                      each_file(source, "sha256sum")));
        });
    drop(work / "zip.zip");

    test::Nginx nginx(site);
    const std::string archive_url = nginx.base() + "launcher-1.0.0.zip";
    const std::string ca = test::certificates().ca.string();
    const fs::path unpacked = work / "unpacked";
    // A program's run with what nginx spent serving it.
    struct Served {
        bench::Child child;
        double server_cpu = 0;
    };
    auto served_by = [&](const test::Nginx& server, const std::vector<std::string>& args,
                         bool sample = false) {
        const double before = bench::process_cpu(server.pid());
        Served result{bench::run(args, sample)};
        result.server_cpu = bench::process_cpu(server.pid()) - before;
        return result;
    };
    auto install_from = [&](const test::Nginx& server, Best& best) {
        Served run = served_by(server, {tool().string(), "install", "--base", server.base(),
                                        "--public-key", hex, "--root", root.string()});
        best.take(run.child.seconds, run.child.cpu, run.server_cpu);
    };
    auto install = [&](Best& best) { install_from(nginx, best); };
    auto curl = [&](const std::string& url, const fs::path& out) {
        return served_by(nginx, {"curl", "-s", "-S", "-f", "--cacert", ca, "-o", out.string(), url});
    };
    curl(archive_url, work / "warm.zip"); // nginx and the page cache warmed
    drop(work / "warm.zip");

    // A player's first start: nothing installed yet.
    Best fresh, curl_only, curl_unzip_sum;
    rounds(
        [&] {
            drop(root);
            install(fresh);
        },
        [&] {
            drop(work / "c.zip");
            drop(unpacked);
            auto start = Clock::now();
            Served fetched = curl(archive_url, work / "c.zip");
            bench::timed("unzip -q " + quoted(work / "c.zip") + " -d " + quoted(unpacked) +
                         " && " + each_file(unpacked, "sha256sum"));
            curl_only.take(fetched.child.seconds, fetched.child.cpu, fetched.server_cpu);
            curl_unzip_sum.take(seconds_since(start));
        });
    drop(work / "c.zip");
    drop(unpacked);
    // Its memory, in a run of its own: sampling it would disturb the timing.
    drop(root);
    const long peak_kib = served_by(nginx, {tool().string(), "install", "--base", nginx.base(),
                                          "--public-key", hex, "--root", root.string()},
                                  true)
                              .child.peak_kib;

    // Every later start: the offered release is the active one, intact.
    fs::copy_file(site / "stable.json", root / "active.json", fs::copy_options::overwrite_existing);
    const fs::path installed = root / "versions" / "1.0.0";
    Best again, digest, document;
    rounds([&] { install(again); },
           [&] {
               digest.take(bench::timed(each_file(installed, "openssl dgst -sha256")));
               document.take(curl(nginx.base() + "stable.json", work / "stable.json").child.seconds);
           });

    std::printf("  pack %.3f s, zip -6 + sha256sum %.3f s; fresh install %.3f s (peak %ld KiB), "
                "curl -o %.3f s, + unzip + sha256sum %.3f s; up-to-date start %.3f s, openssl "
                "dgst %.3f s, curl of stable.json %.3f s\n",
                pack.seconds, zip_sum.seconds, fresh.seconds, peak_kib, curl_only.seconds,
                curl_unzip_sum.seconds, again.seconds, digest.seconds, document.seconds);
    if (count == 1) {
        row("up-to-date start / curl -o of \"stable.json\"", again.seconds / document.seconds, 1.5);
        return;
    }
    const bool small = count > 1000;
    if (!small) {
        row("fresh install / curl -o of the archive", fresh.seconds / curl_only.seconds, 1.5);
        // The machine's own bound: the client and nginx share its cores, so no
        // install can end before all the CPU time that both spend has run on
        // them, however well it is spread; nor, over one connection, before
        // that connection has brought the archive, as curl -o does.
        const std::size_t cores = platform::processors();
        const double floor = (fresh.cpu + fresh.server_cpu) / static_cast<double>(cores);
        const double bound = std::max(floor, curl_only.seconds);
        std::printf("    CPU time: install %.2f s + nginx %.2f s, curl -o %.2f s + nginx %.2f s; "
                    "on %zu cores no install ends before %.2f s, %.2f x curl -o\n",
                    fresh.cpu, fresh.server_cpu, curl_only.cpu, curl_only.server_cpu, cores, floor,
                    floor / curl_only.seconds);
        std::printf("  %-58s %6.2f\n",
                    floor >= curl_only.seconds
                        ? "fresh install / the bound of the CPU time on the cores"
                        : "fresh install / the bound of one connection (curl -o)",
                    fresh.seconds / bound);
        // The goal's bound: two cores that the install and nginx share, where
        // their CPU time is above what one connection takes. The goal is for a
        // large release: a small one's time is mostly the requests before its
        // archive.
        if (mib >= 500) {
            const Best shared = on_two_cores([&](Best& best) {
                const test::Nginx pinned(site); // started on the two cores too
                for (int round = 0; round < ROUNDS; ++round) {
                    drop(root);
                    install_from(pinned, best);
                }
            });
            if (shared.seconds < 1e9) {
                const double two = (shared.cpu + shared.server_cpu) / 2;
                std::printf("    on 2 shared cores: fresh install %.3f s, CPU time install %.2f s "
                            "+ nginx %.2f s, so no install ends before %.2f s\n",
                            shared.seconds, shared.cpu, shared.server_cpu, two);
                row("fresh install on 2 shared cores / their CPU time over 2", shared.seconds / two,
                    1.10);
            }
        }
    }
    row("fresh install / (curl -o + unzip + sha256sum)", fresh.seconds / curl_unzip_sum.seconds,
        small ? 0.50 : 0.30);
    row("up-to-date start / openssl dgst -sha256 of the files", again.seconds / digest.seconds,
        small ? 1.0 : 0.65);
    row("pack / (zip -r -6 + sha256sum)", pack.seconds / zip_sum.seconds, small ? 1.0 : 0.60);
    const auto index = fs::file_size(site / "launcher-1.0.0.pieces");
    std::printf("  %-58s %6.3f %% (goal <= 0.5)\n", "piece index / archive",
                100.0 * static_cast<double>(index) /
                    static_cast<double>(fs::file_size(site / "launcher-1.0.0.zip")));
    std::printf("  %-58s %6.1f MiB (goal <= 24)\n", "peak memory of the install",
                static_cast<double>(peak_kib) / 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atol(argv[i]));
    if (sizes.empty()) sizes = {64, 512};

    test::TempDir keys;
    const auto key = publish::PrivateKey::generate();
    const fs::path key_file = keys / "release.pem";
    std::ofstream(key_file) << key.pem();
    (void)test::certificates(); // the children trust the test authority

    for (long mib : sizes)
        shape(std::to_string(mib) + " MiB", 200, static_cast<std::uint64_t>(mib) * 1048576 / 200,
              key, key_file);
    shape("small files", 3000, 16 * 1024, key, key_file);
    shape("one file", 1, 1024, key, key_file);
    updates(static_cast<std::uint64_t>(*std::max_element(sizes.begin(), sizes.end())), key,
            key_file);
    return 0;
}
