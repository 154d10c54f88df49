// What players and publishers pay, each next to the standard tools doing the
// same work in the same run, on the real programs: `ostrelin-release pack`,
// and `ostrelin-release install`, which runs the bootstrap's own preparation
// (fresh install, then the up-to-date start) against nginx over HTTPS on
// 127.0.0.1.
//   figures_bench [MiB...]   (default 64 512: releases of that size in 200
//                             files, half text and half random; then 3000
//                             files of 16 KiB, and a release of one file)
// Each figure is the best of a few rounds in alternating order.

#include "measure.hpp"
#include "release/signing.hpp"
#include "support/fixtures.hpp"
#include "support/nginx.hpp"
#include "support/tls.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;
using namespace ostrelin;

namespace {

constexpr int ROUNDS = 3;

struct Run {
    double seconds = 0;
    long peak_kib = 0;
};

// A program in a child process: wall time and its own peak resident memory.
Run spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& arg : copy)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror(argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Run run{seconds_since(start), usage.ru_maxrss};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "failed: %s\n", args[0].c_str());
        std::exit(1);
    }
    return run;
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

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

struct Best {
    double seconds = 1e9;
    long peak_kib = 0;
    void take(const Run& run) {
        seconds = std::min(seconds, run.seconds);
        peak_kib = std::max(peak_kib, run.peak_kib);
    }
};

// Best of ROUNDS for each of two sides, in alternating order.
void rounds(const std::function<void()>& ours, const std::function<void()>& theirs) {
    for (int round = 0; round < ROUNDS; ++round) {
        if (round % 2 == 0) {
            ours();
            theirs();
        } else {
            theirs();
            ours();
        }
    }
}

void row(const char* figure, double ratio, double goal) {
    std::printf("  %-58s %6.2f   (goal <= %.2f)%s\n", figure, ratio, goal,
                ratio <= goal ? "" : "  MISSED");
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
            pack.take(spawn({tool().string(), "pack", "--key", key_file.string(), "--serial", "1",
                             "--version", "1.0.0", source.string(), site.string()}));
        },
        [&] {
            drop(work / "zip.zip");
            auto start = Clock::now();
            bench::timed("cd " + quoted(source) + " && zip -q -r -6 " + quoted(work / "zip.zip") +
                         " . && " + each_file(source, "sha256sum"));
            zip_sum.take({seconds_since(start), 0});
        });
    drop(work / "zip.zip");

    test::Nginx nginx(site);
    const std::string archive_url = nginx.base() + "launcher-1.0.0.zip";
    const std::string ca = test::certificates().ca.string();
    const fs::path unpacked = work / "unpacked";
    auto install = [&] {
        return spawn({tool().string(), "install", "--base", nginx.base(), "--public-key", hex,
                      "--root", root.string()});
    };
    auto curl = [&](const std::string& url, const fs::path& out) {
        bench::timed("curl -s -S -f --cacert " + ca + " -o " + quoted(out) + " " + url);
    };
    curl(archive_url, work / "warm.zip"); // nginx and the page cache warmed
    drop(work / "warm.zip");

    // A player's first start: nothing installed yet.
    Best fresh, curl_only, curl_unzip_sum;
    rounds(
        [&] {
            drop(root);
            fresh.take(install());
        },
        [&] {
            drop(work / "c.zip");
            drop(unpacked);
            auto start = Clock::now();
            curl(archive_url, work / "c.zip");
            const double fetched = seconds_since(start);
            bench::timed("unzip -q " + quoted(work / "c.zip") + " -d " + quoted(unpacked) +
                         " && " + each_file(unpacked, "sha256sum"));
            curl_only.take({fetched, 0});
            curl_unzip_sum.take({seconds_since(start), 0});
        });
    drop(work / "c.zip");
    drop(unpacked);

    // Every later start: the offered release is the active one, intact.
    fs::copy_file(site / "stable.json", root / "active.json", fs::copy_options::overwrite_existing);
    const fs::path installed = root / "versions" / "1.0.0";
    Best again, digest, document;
    rounds([&] { again.take(install()); },
           [&] {
               auto start = Clock::now();
               bench::timed(each_file(installed, "openssl dgst -sha256"));
               digest.take({seconds_since(start), 0});
               start = Clock::now();
               curl(nginx.base() + "stable.json", work / "stable.json");
               document.take({seconds_since(start), 0});
           });

    std::printf("  pack %.3f s, zip -6 + sha256sum %.3f s; fresh install %.3f s (peak %ld KiB), "
                "curl -o %.3f s, + unzip + sha256sum %.3f s; up-to-date start %.3f s, openssl "
                "dgst %.3f s, curl of stable.json %.3f s\n",
                pack.seconds, zip_sum.seconds, fresh.seconds, fresh.peak_kib, curl_only.seconds,
                curl_unzip_sum.seconds, again.seconds, digest.seconds, document.seconds);
    if (count == 1) {
        row("up-to-date start / curl -o of \"stable.json\"", again.seconds / document.seconds, 1.5);
        return;
    }
    const bool small = count > 1000;
    if (!small) row("fresh install / curl -o of the archive", fresh.seconds / curl_only.seconds, 1.5);
    row("fresh install / (curl -o + unzip + sha256sum)", fresh.seconds / curl_unzip_sum.seconds,
        small ? 0.50 : 0.30);
    row("up-to-date start / openssl dgst -sha256 of the files", again.seconds / digest.seconds,
        small ? 1.0 : 0.65);
    if (!small) row("pack / (zip -r -6 + sha256sum)", pack.seconds / zip_sum.seconds, 0.60);
    std::printf("  %-58s %6.1f MiB (goal <= 24)\n", "peak memory of the install",
                static_cast<double>(fresh.peak_kib) / 1024.0);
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
    return 0;
}
