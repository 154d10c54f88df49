// What an update from pieces costs next to the full download it replaces, on
// the real programs: release 1 is installed with `ostrelin-release install`
// from nginx over HTTPS on 127.0.0.1, release 2 is published in each shape of
// change, and the same update runs with its piece index on the site and
// without it (the whole archive). Bytes are nginx's $body_bytes_sent from its
// access log, "stable.json" aside. Times are the best of a few rounds in
// alternating order: on loopback, and through links of 100 Mbit/s a
// connection at several round trips, to nginx over HTTP/2 and to the same
// nginx on a port that speaks only HTTP/1.1.

#include "updates.hpp"

#include "link.hpp"
#include "measure.hpp"
#include "support/fixtures.hpp"
#include "support/nginx.hpp"
#include "support/socket.hpp"
#include "support/tls.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using bench::quoted;
using namespace ostrelin;

namespace {

constexpr int ROUNDS = 3;      // on loopback
constexpr int LINK_ROUNDS = 2; // through a link, where runs vary less
// Archives that take longer than this through a link are timed there once.
constexpr double LONG_TRANSFER_S = 8;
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

// Whether BENCH_SHAPES, when set, names part of the shape's name.
bool selected(const std::string& shape) {
    const char* named = std::getenv("BENCH_SHAPES");
    return !named || !*named || shape.find(named) != std::string::npos;
}

// What a goal allows.
enum class Goal { whole, span, moved, nothing };

// Which time goals a shape has beside taking no longer than the whole archive:
// one file replaced has its own bounds on loopback and at 100 Mbit/s, and
// changes spread over a release (what a game patch brings) on a long link.
enum class Timing { plain, one_file, scattered };

struct Shape {
    std::string name;
    Goal goal;
    Timing timing;
    // Turns a copy of release 1's files into release 2's; returns the paths of
    // the files whose content changed.
    std::function<std::vector<std::string>(const fs::path&)> change;
};

// A way to nginx: on loopback, or through a link of 100 Mbit/s a connection
// with a round trip; to its port that speaks HTTP/2 or to the one that speaks
// only HTTP/1.1.
struct Route {
    const char* name;
    std::optional<int> round_trip_ms; // none on loopback
    bool http2;
};

constexpr double RATE = 12.5e6; // 100 Mbit/s, in bytes a second
const Route ROUTES[] = {
    {"loopback", std::nullopt, true}, {"loopback, HTTP/1.1", std::nullopt, false},
    {"100 Mbit/s, 0 ms", 0, true},    {"100 Mbit/s, 20 ms", 20, true},
    {"100 Mbit/s, 80 ms", 80, true},  {"100 Mbit/s, 80 ms, HTTP/1.1", 80, false}};

// The longest an update from pieces may take by a route, as a share of the
// whole archive's update by it; none where no goal is set.
std::optional<double> time_goal(Timing timing, const Route& route) {
    if (!route.round_trip_ms)
        return timing == Timing::one_file ? std::optional(0.70) : std::nullopt;
    if (!route.http2) return timing == Timing::scattered ? std::optional(0.5) : std::nullopt;
    if (*route.round_trip_ms == 0) return timing == Timing::one_file ? 0.10 : 1.0;
    return timing == Timing::scattered ? 0.35 : 1.0;
}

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

// The HTTP version that curl is answered with at base ("2", "1.1").
std::string protocol(const std::string& base) {
    const std::string command = "curl -s --cacert " + quoted(test::certificates().ca) +
                                " -o /dev/null -w '%{http_version}' " + base + "stable.json";
    std::FILE* out = ::popen(command.c_str(), "r");
    if (!out) std::exit(1);
    char buffer[16] = {};
    const auto got = std::fread(buffer, 1, sizeof buffer - 1, out);
    ::pclose(out);
    return std::string(buffer, got);
}

struct Best {
    double seconds = 1e9;
    Sent sent;
    void take(double wall, Sent what) {
        seconds = std::min(seconds, wall);
        sent = what;
    }
};

// The update's peak memory with the piece index and without it.
struct Peaks {
    const Route* route;
    long update_kib = 0, whole_kib = 0;
};

// The same update with the piece index and without it.
struct Pair {
    Best pieces, whole;
    double ratio() const { return pieces.seconds / whole.seconds; }
};

std::string size(std::uint64_t bytes) {
    char text[32];
    if (bytes >= MIB)
        std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / MIB);
    else
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / KIB);
    return text;
}

// Each goal's verdict as it is printed, and a table of the times through the
// routes at the end.
class Summary {
  public:
    // Prints whether a goal holds, on the line that states it.
    void check(bool holds, const std::string& what) {
        std::printf(" %s", holds ? "holds" : "MISSED");
        if (!holds) missed_.push_back(what);
    }

    void ratios(const std::string& shape, const std::vector<Pair>& routes) {
        rows_.push_back({shape, {}});
        for (const Pair& pair : routes)
            rows_.back().second.push_back(pair.ratio());
    }

    void print() const {
        std::printf("== time of the update from pieces / the whole archive's, by route\n");
        std::printf("  %-52s", "");
        for (const Route& route : ROUTES)
            std::printf(" %s |", route.name);
        std::printf("\n");
        for (const auto& [shape, ratios] : rows_) {
            std::printf("  %-52s", shape.c_str());
            for (std::size_t i = 0; i < ratios.size(); ++i)
                std::printf(" %*.3f |", static_cast<int>(std::strlen(ROUTES[i].name)), ratios[i]);
            std::printf("\n");
        }
        std::printf("== goals missed: %zu\n", missed_.size());
        for (const std::string& what : missed_)
            std::printf("  %s\n", what.c_str());
    }

  private:
    std::vector<std::pair<std::string, std::vector<double>>> rows_;
    std::vector<std::string> missed_;
};

// The ports of a site's nginx: one that speaks HTTP/2 as well as HTTP/1.1,
// and one that speaks only HTTP/1.1.
struct Ports {
    int http2 = 0, http1 = 0;
};

// nginx serving site on two ports of its own, whatever its usual port speaks,
// with TLS 1.3 as the CDNs have it.
std::unique_ptr<test::Nginx> serve(const fs::path& site, Ports& ports) {
    for (int attempt = 0;; ++attempt) {
        ports = {test::net::free_port(), test::net::free_port()};
        try {
            return std::make_unique<test::Nginx>(
                site, "    listen 127.0.0.1:" + std::to_string(ports.http2) +
                          " ssl http2;\n    listen 127.0.0.1:" + std::to_string(ports.http1) +
                          " ssl;\n    ssl_protocols TLSv1.2 TLSv1.3;");
        } catch (const std::runtime_error&) {
            if (attempt == 4) throw; // not only a port taken meanwhile
        }
    }
}

std::string loopback(int port) {
    return "https://127.0.0.1:" + std::to_string(port) + "/";
}

// One release 1, and each shape of release 2 published over it in turn.
class Bench {
  public:
    Bench(const std::string& title, const std::function<void(const fs::path&)>& make,
          const publish::PrivateKey& key, const fs::path& key_file, Summary& summary)
        : key_file_(key_file), hex_(key.public_hex()), summary_(summary) {
        make(work_ / "release1");
        const auto files = std::distance(fs::recursive_directory_iterator(work_ / "release1"),
                                         fs::recursive_directory_iterator{});
        std::printf("== %s (%ld entries below release 1)\n", title.c_str(),
                    static_cast<long>(files));
        pack(work_ / "release1", "1.0.0");
        if (static_cast<double>(fs::file_size(work_ / "site" / "launcher-1.0.0.zip")) / RATE >
            LONG_TRANSFER_S)
            link_rounds_ = 1;
        Ports ports;
        nginx_ = serve(work_ / "site", ports);
        expect_protocol(loopback(ports.http2), "2");
        expect_protocol(loopback(ports.http1), "1.1");
        for (const Route& route : ROUTES) {
            const int port = route.http2 ? ports.http2 : ports.http1;
            if (!route.round_trip_ms) {
                bases_.push_back(loopback(port));
                continue;
            }
            links_.push_back(std::make_unique<bench::Link>(
                port, std::chrono::microseconds(*route.round_trip_ms * 500), RATE));
            bases_.push_back(links_.back()->base());
        }
        install(bases_.front(), work_ / "installed");
        fs::copy_file(work_ / "site" / "stable.json", work_ / "installed" / "active.json");
    }

    void measure(const Shape& shape) {
        if (!selected(shape.name)) return;
        const std::string version = "2." + std::to_string(serial_) + ".0";
        const fs::path release = work_ / "release2";
        fs::remove_all(release);
        fs::copy(work_ / "release1", release, fs::copy_options::recursive);
        const std::vector<std::string> changed = shape.change(release);
        pack(release, version);
        const fs::path site = work_ / "site";
        const fs::path index = site / ("launcher-" + version + ".pieces");
        const fs::path archive = site / ("launcher-" + version + ".zip");

        std::vector<Pair> pairs;
        std::vector<Peaks> peaks;
        for (std::size_t i = 0; i < bases_.size(); ++i) {
            pairs.push_back(
                compare(bases_[i], index, ROUTES[i].round_trip_ms ? link_rounds_ : ROUNDS));
            if (!ROUTES[i].round_trip_ms || std::getenv("BENCH_LINK_PEAKS"))
                peaks.push_back(
                    {&ROUTES[i], peak(bases_[i]), without(index, [&] { return peak(bases_[i]); })});
        }
        const std::string log = logged(bases_.front());

        std::printf("-- %s: archive %s, index %s\n", shape.name.c_str(),
                    size(fs::file_size(archive)).c_str(), size(fs::file_size(index)).c_str());
        const std::uint64_t allowed = bytes_goal(shape, changed, archive, index);
        times(shape, pairs, allowed);
        memory(shape, peaks);
        std::printf("%s", log.c_str());
        std::fflush(stdout);
        summary_.ratios(shape.name, pairs);
    }

  private:
    void expect_protocol(const std::string& base, const std::string& expected) {
        const std::string got = protocol(base);
        if (got == expected) return;
        std::fprintf(stderr, "%s answers over HTTP/%s, not HTTP/%s\n", base.c_str(), got.c_str(),
                     expected.c_str());
        std::exit(1);
    }

    // What work gives with the piece index moved away from the site.
    template <typename Work> auto without(const fs::path& index, Work work) -> decltype(work()) {
        const fs::path away = work_ / "pieces.away";
        fs::rename(index, away);
        auto result = work();
        fs::rename(away, index);
        return result;
    }

    Pair compare(const std::string& base, const fs::path& index, int rounds) {
        Pair pair;
        bench::alternate(
            rounds, [&] { pair.pieces.take(update(base), last_); },
            [&] { pair.whole.take(without(index, [&] { return update(base); }), last_); });
        return pair;
    }

    // The bytes that the update with the index may fetch; prints the rule.
    std::uint64_t bytes_goal(const Shape& shape, const std::vector<std::string>& changed,
                             const fs::path& archive, const fs::path& index) {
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
        std::printf("  bytes sent with the index: goal <= %s = %s\n", goal.c_str(),
                    size(allowed).c_str());
        return allowed;
    }

    // A row a route: each side's time, bytes and requests, the ratio of the
    // times, and the goals that the route sets.
    void times(const Shape& shape, const std::vector<Pair>& pairs, std::uint64_t allowed) {
        std::printf("  %-28s %-34s %-34s %s\n", "", "with the index", "the whole archive",
                    "time ratio");
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const Pair& pair = pairs[i];
            const Route& route = ROUTES[i];
            std::printf("  %-28s %7.3f s %10s %5d requests  %7.3f s %10s %5d requests  %6.3f x",
                        route.name, pair.pieces.seconds, size(pair.pieces.sent.bytes).c_str(),
                        pair.pieces.sent.requests, pair.whole.seconds,
                        size(pair.whole.sent.bytes).c_str(), pair.whole.sent.requests,
                        pair.ratio());
            if (!route.round_trip_ms) {
                std::printf("  bytes");
                summary_.check(pair.pieces.sent.bytes <= allowed,
                               shape.name + ": bytes, " + route.name);
            }
            if (const auto goal = time_goal(shape.timing, route)) {
                std::printf("  time <= %.2f", *goal);
                summary_.check(pair.ratio() <= *goal, shape.name + ": time, " + route.name);
            }
            std::printf("\n");
        }
    }

    void memory(const Shape& shape, const std::vector<Peaks>& peaks) {
        for (const Peaks& peak : peaks) {
            std::printf("  peak memory (VmHWM), %-18s %5.1f MiB, the full download's %5.1f MiB",
                        peak.route->name, static_cast<double>(peak.update_kib) / 1024,
                        static_cast<double>(peak.whole_kib) / 1024);
            // The goal is set on loopback, where the answers come fastest.
            if (!peak.route->round_trip_ms) {
                std::printf("  (goal <= 24 MiB)");
                summary_.check(peak.update_kib <= 24 * 1024,
                               shape.name + ": peak memory, " + peak.route->name);
            }
            std::printf("\n");
        }
    }

    void pack(const fs::path& source, const std::string& version) {
        bench::run({tool().string(), "pack", "--key", key_file_.string(), "--serial",
                    std::to_string(serial_++), "--version", version, source.string(),
                    (work_ / "site").string()});
        test::own_second(work_ / "site" / "stable.json");
    }

    bench::Child install(const std::string& base, const fs::path& root) {
        return bench::run({tool().string(), "install", "--base", base, "--public-key", hex_,
                           "--root", root.string()});
    }

    // The update from release 1, on a copy of its data root; its wall time,
    // and what nginx sent into last_.
    double update(const std::string& base) {
        const fs::path root = fresh_root();
        const fs::path log = nginx_->folder() / "access.log";
        const auto offset = fs::file_size(log);
        const double seconds = install(base, root).seconds;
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
    long peak(const std::string& base) {
        const fs::path root = fresh_root();
        return bench::run({tool().string(), "install", "--base", base, "--public-key", hex_,
                           "--root", root.string()},
                          true)
            .peak_kib;
    }

    // The "pieces:" lines of the update's log, in a run of its own.
    std::string logged(const std::string& base) {
        const fs::path root = fresh_root(), out = work_ / "verbose.txt";
        bench::timed(quoted(tool()) + " install --verbose --base " + base + " --public-key " +
                     hex_ + " --root " + quoted(root) + " >/dev/null 2>" + quoted(out));
        std::ifstream in(out);
        std::string lines;
        for (std::string line; std::getline(in, line);)
            if (line.find("pieces:") != std::string::npos) lines += "    " + line + "\n";
        return lines;
    }

    test::TempDir work_;
    fs::path key_file_;
    std::string hex_;
    Summary& summary_;
    int serial_ = 1;
    int link_rounds_ = LINK_ROUNDS;
    std::unique_ptr<test::Nginx> nginx_;
    std::vector<std::string> bases_; // a route each
    std::vector<std::unique_ptr<bench::Link>> links_;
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

// count of the 3000 small files, every k-th one.
std::vector<int> spread(int count) {
    const int step = 3000 / count;
    std::vector<int> numbers;
    for (int i = step / 2; i < 3000; i += step)
        numbers.push_back(i);
    return numbers;
}

} // namespace

void updates(std::uint64_t mib, const publish::PrivateKey& key, const fs::path& key_file) {
    const auto start = bench::Clock::now();
    Summary summary;
    {
        Bench bench(
            std::to_string(mib) + " MiB in 200 files",
            [&](const fs::path& tree) { large_tree(tree, mib * MIB, 7); }, key, key_file, summary);
        bench.measure({"one file replaced", Goal::whole, Timing::one_file,
                       [](const fs::path& tree) { return rewrite(tree, "f", {77}, 21); }});
        bench.measure({"1 MiB overwritten inside the large file", Goal::span, Timing::plain,
                       [](const fs::path& tree) {
                           std::vector<char> bytes = read(tree / LARGE);
                           std::mt19937_64 random(22);
                           // Within the file also when a small run makes it short.
                           std::vector<char> block(std::min<std::size_t>(MIB, bytes.size()));
                           const auto at = std::min<std::size_t>(5 * MIB + 300 * KIB,
                                                                 (bytes.size() - block.size()) / 2);
                           bench::fill(block, random, false);
                           std::copy(block.begin(), block.end(),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(at));
                           write(tree / LARGE, bytes);
                           return std::vector<std::string>{LARGE};
                       }});
        bench.measure({"100 bytes inserted near the start of the large file", Goal::span,
                       Timing::plain, [](const fs::path& tree) {
                           std::vector<char> bytes = read(tree / LARGE);
                           bytes.insert(bytes.begin() + 4000, 100, 'x');
                           write(tree / LARGE, bytes);
                           return std::vector<std::string>{LARGE};
                       }});
        bench.measure(
            {"files moved to another folder", Goal::moved, Timing::plain, [](const fs::path& tree) {
                 fs::rename(tree / "data", tree / "assets");
                 return std::vector<std::string>{};
             }});
        bench.measure(
            {"nothing in common", Goal::nothing, Timing::plain, [&](const fs::path& tree) {
                 fs::remove_all(tree);
                 large_tree(tree, mib * MIB, 99);
                 return std::vector<std::string>{};
             }});
    }
    {
        Bench bench("3000 files of 16 KiB", small_tree, key, key_file, summary);
        for (int count : {10, 100, 300})
            bench.measure({std::to_string(count) + " of 3000 small files changed", Goal::whole,
                           Timing::scattered, [count](const fs::path& tree) {
                               return rewrite(tree, "s", spread(count),
                                              23 + static_cast<std::uint64_t>(count));
                           }});
    }
    summary.print();
    std::printf("== the updates took %.0f s\n", bench::seconds_since(start));
}
