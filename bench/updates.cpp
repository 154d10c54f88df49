// What an update from pieces costs next to the full download it replaces, on
// the real programs: release 1 is installed with `ostrelin-release install`
// from nginx over HTTPS on 127.0.0.1, release 2 is published in each shape of
// change, and the same update runs with its piece index on the site and
// without it (the whole archive). Bytes are nginx's $body_bytes_sent from its
// access log, "stable.json" aside. Times are the best of a few rounds in
// alternating order, on loopback and through a link held to 100 Mbit/s.

#include "updates.hpp"

#include "measure.hpp"
#include "support/fixtures.hpp"
#include "support/nginx.hpp"
#include "support/tls.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using bench::quoted;
using namespace ostrelin;

namespace {

constexpr int ROUNDS = 3;
constexpr std::uint64_t KIB = 1024, MIB = 1024 * KIB;
const std::string LARGE = "data/world.bin";

fs::path tool() {
    return test::build_dir() / "tools" / "release" / "ostrelin-release";
}

void write(const fs::path& path, const std::vector<char>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<char> read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A file of words or of random bytes (the half that compresses well, and the
// half that does not), alternating in spans of span bytes.
std::vector<char> content(std::uint64_t bytes, std::mt19937_64& random, std::uint64_t span,
                          bool text_first) {
    std::vector<char> all(bytes), block;
    for (std::uint64_t at = 0, n = 0; at < bytes; at += span, ++n) {
        block.resize(std::min(span, bytes - at));
        bench::fill(block, random, (n % 2 == 0) == text_first);
        std::copy(block.begin(), block.end(), all.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return all;
}

// "data/" PREFIX NUMBER ".bin", the trees' data files.
std::string data_file(const std::string& prefix, int number) {
    std::string name = "data/" + prefix;
    name += std::to_string(number);
    name += ".bin";
    return name;
}

// 200 files: the client, a large file of a quarter of total bytes in spans of
// 1 MiB of each kind, and 198 files of the rest, alternately words and noise.
void large_tree(const fs::path& folder, std::uint64_t total, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const std::uint64_t large = total / 4, each = (total - large) / 199;
    write(folder / "OstrelinClient.exe", content(each, random, each, true));
    write(folder / LARGE, content(large, random, MIB, true));
    for (int i = 1; i < 199; ++i)
        write(folder / data_file("f", i), content(each, random, each, i % 2 == 0));
}

// 3000 files of 16 KiB, alternately words and noise.
void small_tree(const fs::path& folder) {
    std::mt19937_64 random(11);
    write(folder / "OstrelinClient.exe", content(16 * KIB, random, 16 * KIB, true));
    for (int i = 1; i < 3000; ++i)
        write(folder / data_file("s", i), content(16 * KIB, random, 16 * KIB, i % 2 == 0));
}

// What a goal allows.
enum class Goal { whole, span, moved, nothing };

struct Shape {
    std::string name;
    Goal goal;
    // Turns a copy of release 1's files into release 2's; returns the paths of
    // the files whose content changed.
    std::function<std::vector<std::string>(const fs::path&)> change;
};

// What nginx sent between two points of its access log (combined format: the
// request in quotes, then the status and $body_bytes_sent).
struct Sent {
    std::uint64_t bytes = 0;
    int requests = 0;
};

Sent sent_since(const fs::path& log, std::uintmax_t offset) {
    std::ifstream in(log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    Sent sent;
    for (std::string line; std::getline(in, line);) {
        const auto open = line.find('"'), close = line.find('"', open + 1);
        if (open == std::string::npos || close == std::string::npos) continue;
        if (line.substr(open, close - open).find(" /stable.json ") != std::string::npos) continue;
        int status = 0;
        unsigned long long bytes = 0;
        if (std::sscanf(line.c_str() + close + 1, "%d %llu", &status, &bytes) != 2) continue;
        sent.bytes += bytes;
        ++sent.requests;
    }
    return sent;
}

// The compressed size of the named members of an archive, from zipinfo.
std::uint64_t compressed(const fs::path& archive, const std::vector<std::string>& names) {
    std::FILE* out = ::popen(("zipinfo -l " + quoted(archive)).c_str(), "r");
    if (!out) std::exit(1);
    std::uint64_t total = 0;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out)) {
        char perms[32], version[16], system[16], type[16], method[16], date[32], time[16];
        unsigned long long size = 0, packed = 0;
        int used = 0;
        if (std::sscanf(buffer, "%31s %15s %15s %llu %15s %llu %15s %31s %15s %n", perms, version,
                        system, &size, type, &packed, method, date, time, &used) < 9 ||
            used == 0)
            continue;
        std::string name(buffer + used);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
            name.pop_back();
        if (std::find(names.begin(), names.end(), name) != names.end()) total += packed;
    }
    ::pclose(out);
    return total;
}

struct Best {
    double seconds = 1e9;
    Sent sent;
    void take(double wall, Sent what) {
        seconds = std::min(seconds, wall);
        sent = what;
    }
};

std::string size(std::uint64_t bytes) {
    char text[32];
    if (bytes >= MIB)
        std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / MIB);
    else
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / KIB);
    return text;
}

void verdict(bool holds) {
    std::printf("  %s\n", holds ? "holds" : "MISSED");
}

// One release 1, and each shape of release 2 published over it in turn.
class Bench {
  public:
    Bench(const std::string& title, const std::function<void(const fs::path&)>& make,
          const publish::PrivateKey& key, const fs::path& key_file)
        : key_file_(key_file), hex_(key.public_hex()) {
        make(work_ / "release1");
        const auto files = std::distance(fs::recursive_directory_iterator(work_ / "release1"),
                                         fs::recursive_directory_iterator{});
        std::printf("== %s (%ld entries below release 1)\n", title.c_str(),
                    static_cast<long>(files));
        pack(work_ / "release1", "1.0.0");
        nginx_ = std::make_unique<test::Nginx>(work_ / "site");
        slow_ = std::make_unique<test::Nginx>(work_ / "site", std::string("limit_rate 12500k;"));
        install(*nginx_, work_ / "installed");
        fs::copy_file(work_ / "site" / "stable.json", work_ / "installed" / "active.json");
    }

    void measure(const Shape& shape) {
        const std::string version = "2." + std::to_string(serial_) + ".0";
        const fs::path release = work_ / "release2";
        fs::remove_all(release);
        fs::copy(work_ / "release1", release, fs::copy_options::recursive);
        const std::vector<std::string> changed = shape.change(release);
        pack(release, version);
        const fs::path site = work_ / "site";
        const fs::path index = site / ("launcher-" + version + ".pieces");
        const fs::path away = work_ / "pieces.away";
        const fs::path archive = site / ("launcher-" + version + ".zip");

        auto both = [&](test::Nginx& server, Best& pieces, Best& whole, int rounds) {
            auto with = [&] { pieces.take(update(server), last_); };
            auto without = [&] {
                fs::rename(index, away);
                whole.take(update(server), last_);
                fs::rename(away, index);
            };
            bench::alternate(rounds, with, without);
        };
        Best pieces, whole, slow_pieces, slow_whole;
        both(*nginx_, pieces, whole, ROUNDS);
        both(*slow_, slow_pieces, slow_whole, 1);
        const std::string log = logged(*nginx_);
        const long peak_kib = peak(*nginx_);
        fs::rename(index, away);
        const long whole_peak_kib = peak(*nginx_);
        fs::rename(away, index);

        const auto index_bytes = fs::file_size(index);
        const auto archive_bytes = fs::file_size(archive);
        std::uint64_t allowed = 0;
        std::string goal;
        switch (shape.goal) {
        case Goal::whole: {
            const auto members = compressed(archive, changed);
            allowed = members + members / 10 + index_bytes + 64 * KIB;
            goal = "1.1 x " + size(members) + " changed + index + 64 KiB";
            break;
        }
        case Goal::span:
            allowed = 2 * MIB + index_bytes;
            goal = "2 MiB + index";
            break;
        case Goal::moved:
            allowed = index_bytes + 64 * KIB;
            goal = "index + 64 KiB";
            break;
        case Goal::nothing:
            allowed = archive_bytes + archive_bytes / 50;
            goal = "1.02 x archive";
            break;
        }
        std::printf("-- %s: archive %s, index %s\n", shape.name.c_str(),
                    size(archive_bytes).c_str(), size(index_bytes).c_str());
        std::printf("  %-44s %10s in %4d requests  (goal <= %s = %s)", "sent with the index",
                    size(pieces.sent.bytes).c_str(), pieces.sent.requests, goal.c_str(),
                    size(allowed).c_str());
        verdict(pieces.sent.bytes <= allowed);
        std::printf("  %-44s %10s in %4d requests\n", "sent without it (the full download)",
                    size(whole.sent.bytes).c_str(), whole.sent.requests);
        const bool timed = shape.goal == Goal::whole && changed.size() == 1;
        auto times = [&](const char* where, const Best& with, const Best& without, double goal) {
            std::printf("  %-44s %7.3f s / %7.3f s = %5.2f x", where, with.seconds, without.seconds,
                        with.seconds / without.seconds);
            if (timed) {
                std::printf("  (goal <= %.2f)", goal);
                verdict(with.seconds / without.seconds <= goal);
            } else {
                std::printf("\n");
            }
        };
        times("update / full update, loopback", pieces, whole, 0.7);
        times("update / full update, 100 Mbit/s", slow_pieces, slow_whole, 0.1);
        std::printf("  %-44s %7.1f MiB  (goal <= 24 MiB)", "peak memory of the update (VmHWM)",
                    static_cast<double>(peak_kib) / 1024);
        verdict(peak_kib <= 24 * 1024);
        std::printf("  %-44s %7.1f MiB\n", "peak memory of the full download (VmHWM)",
                    static_cast<double>(whole_peak_kib) / 1024);
        std::printf("%s", log.c_str());
    }

  private:
    void pack(const fs::path& source, const std::string& version) {
        bench::run({tool().string(), "pack", "--key", key_file_.string(), "--serial",
                    std::to_string(serial_++), "--version", version, source.string(),
                    (work_ / "site").string()});
        test::own_second(work_ / "site" / "stable.json");
    }

    bench::Child install(test::Nginx& server, const fs::path& root) {
        return bench::run({tool().string(), "install", "--base", server.base(), "--public-key",
                           hex_, "--root", root.string()});
    }

    // The update from release 1, on a copy of its data root; its wall time,
    // and what nginx sent into last_.
    double update(test::Nginx& server) {
        const fs::path root = fresh_root();
        const fs::path log = server.folder() / "access.log";
        const auto offset = fs::file_size(log);
        const double seconds = install(server, root).seconds;
        last_ = sent_since(log, offset);
        return seconds;
    }

    fs::path fresh_root() {
        const fs::path root = work_ / "root";
        fs::remove_all(root);
        fs::copy(work_ / "installed", root, fs::copy_options::recursive);
        return root;
    }

    // The update's peak resident memory, sampled in a run of its own.
    long peak(test::Nginx& server) {
        const fs::path root = fresh_root();
        return bench::run({tool().string(), "install", "--base", server.base(), "--public-key", hex_,
                           "--root", root.string()},
                          true)
            .peak_kib;
    }

    // The "pieces:" lines of the update's log, in a run of its own.
    std::string logged(test::Nginx& server) {
        const fs::path root = fresh_root(), out = work_ / "verbose.txt";
        bench::timed(quoted(tool()) + " install --verbose --base " + server.base() +
                     " --public-key " + hex_ + " --root " + quoted(root) + " >/dev/null 2>" +
                     quoted(out));
        std::ifstream in(out);
        std::string lines;
        for (std::string line; std::getline(in, line);)
            if (line.find("pieces:") != std::string::npos) lines += "    " + line + "\n";
        return lines;
    }

    test::TempDir work_;
    fs::path key_file_;
    std::string hex_;
    int serial_ = 1;
    std::unique_ptr<test::Nginx> nginx_, slow_;
    Sent last_;
};

// New content for the data files numbered, of the same size and kind (words
// for even numbers, as the trees make them).
std::vector<std::string> rewrite(const fs::path& tree, const std::string& prefix,
                                 const std::vector<int>& numbers, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::string> names;
    for (int number : numbers) {
        names.push_back(data_file(prefix, number));
        const auto bytes = fs::file_size(tree / names.back());
        write(tree / names.back(), content(bytes, random, bytes, number % 2 == 0));
    }
    return names;
}

} // namespace

void updates(std::uint64_t mib, const publish::PrivateKey& key, const fs::path& key_file) {
    {
        Bench bench(
            std::to_string(mib) + " MiB in 200 files",
            [&](const fs::path& tree) { large_tree(tree, mib * MIB, 7); }, key, key_file);
        bench.measure({"one file replaced", Goal::whole,
                       [](const fs::path& tree) { return rewrite(tree, "f", {77}, 21); }});
        bench.measure(
            {"1 MiB overwritten inside the large file", Goal::span, [](const fs::path& tree) {
                 std::vector<char> bytes = read(tree / LARGE);
                 std::mt19937_64 random(22);
                 std::vector<char> block(MIB);
                 bench::fill(block, random, false);
                 std::copy(block.begin(), block.end(), bytes.begin() + 5 * MIB + 300 * KIB);
                 write(tree / LARGE, bytes);
                 return std::vector<std::string>{LARGE};
             }});
        bench.measure({"100 bytes inserted near the start of the large file", Goal::span,
                       [](const fs::path& tree) {
                           std::vector<char> bytes = read(tree / LARGE);
                           bytes.insert(bytes.begin() + 4000, 100, 'x');
                           write(tree / LARGE, bytes);
                           return std::vector<std::string>{LARGE};
                       }});
        bench.measure({"files moved to another folder", Goal::moved, [](const fs::path& tree) {
                           fs::rename(tree / "data", tree / "assets");
                           return std::vector<std::string>{};
                       }});
        bench.measure({"nothing in common", Goal::nothing, [&](const fs::path& tree) {
                           fs::remove_all(tree);
                           large_tree(tree, mib * MIB, 99);
                           return std::vector<std::string>{};
                       }});
    }
    {
        Bench bench("3000 files of 16 KiB", small_tree, key, key_file);
        bench.measure({"10 of 3000 small files changed", Goal::whole, [](const fs::path& tree) {
                           std::vector<int> numbers;
                           for (int i = 150; i < 3000; i += 299)
                               numbers.push_back(i);
                           return rewrite(tree, "s", numbers, 23);
                       }});
    }
}
