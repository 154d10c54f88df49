// What the bootstrap costs while a ready client runs and nothing changes. The
// real ostrelin-bootstrap, on an Xvfb display of its own, installs from nginx
// over HTTPS on 127.0.0.1 a release of the most files a release may list (the
// stand-in client among them, packed by publish::pack) and starts the client;
// once the client is ready, the window gone and the clean-up done, the
// bootstrap alone is watched for 30 s.
//   idle_bench   (no size: the release is always the largest one; arguments
//                 are ignored, so that bench/run's BENCH_MIB changes nothing)
// Goals over those 30 s: at most 30 ms of CPU time and 64 KiB read.

#include "e2e/desktop.hpp"
#include "measure.hpp"
#include "release/pack.hpp"
#include "support/fixtures.hpp"
#include "support/nginx.hpp"

#include <csignal>
#include <ctime>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ostrelin;

namespace {

constexpr auto WINDOW = 30s;
constexpr double CPU_GOAL_MS = 30;
constexpr std::uint64_t READ_GOAL = 64 * 1024;

// The end-to-end tests' installed bootstrap, used outside a test; the clients
// it started are told to quit however the measure ends, and killed when they
// do not.
struct Stage : test::Stage {
    Stage() { SetUp(); }
    ~Stage() override {
        quit_all();
        if (!fs::exists(root / "versions")) return;
        for (const auto& version : fs::directory_iterator(root / "versions")) {
            if (!fs::exists(version.path() / "pid.txt")) continue;
            const int pid = std::stoi(test::read_file(version.path() / "pid.txt"));
            // Only while that process id is still this client's.
            std::error_code error;
            const fs::path program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
            if (!error && program == version.path() / std::string(CLIENT)) ::kill(pid, SIGKILL);
        }
    }
    void TestBody() override {}
};

// Release paths as long as a game's usually are ("data/textures/pack-07/
// asset-01234.dds"): the size of the record, not the files', is what a
// watching bootstrap could pay for.
void make_tree(const fs::path& source) {
    static const char* const kinds[] = {"textures", "sounds", "models", "levels", "scripts"};
    static const char* const endings[] = {".dds", ".ogg", ".mesh", ".map", ".lua"};
    fs::create_directories(source);
    fs::copy_file(test::client(), source / std::string(CLIENT));
    for (std::size_t i = 1; i < MAX_FILES; ++i) {
        const std::size_t kind = i % 5;
        char name[64];
        std::snprintf(name, sizeof name, "pack-%02zu/asset-%05zu%s", i / 100, i, endings[kind]);
        const fs::path file = source / "data" / kinds[kind] / name;
        fs::create_directories(file.parent_path());
        test::write_file(file, "asset " + std::to_string(i) + " of the idle benchmark\n");
    }
}

// What the system has counted for a process so far.
struct Counters {
    double cpu_ms = 0;       // utime + stime, in clock ticks
    double scheduled_ms = 0; // the process's CPU clock, to the nanosecond
    std::map<std::string, std::uint64_t> io; // /proc/PID/io: rchar, read_bytes, syscr, ...
};

Counters counters(int pid) {
    Counters out;
    out.cpu_ms = bench::process_cpu(pid) * 1000;
    clockid_t clock;
    timespec used{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &used) == 0)
        out.scheduled_ms = static_cast<double>(used.tv_sec) * 1e3 + used.tv_nsec / 1e6;
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    for (std::uint64_t value; in >> name >> value;)
        out.io[name.substr(0, name.find(':'))] = value;
    return out;
}

std::string amount(std::uint64_t bytes) {
    char text[32];
    if (bytes < 10 * 1024)
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 10 * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    else
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576);
    return text;
}

void row(const char* figure, const std::string& value, const std::string& goal = "",
         bool holds = true) {
    std::printf("  %-44s %12s", figure, value.c_str());
    if (!goal.empty()) std::printf("   (goal <= %s)  %s", goal.c_str(), holds ? "holds" : "MISSED");
    std::printf("\n");
}

// The last lines of the bootstrap's log, for a start that went wrong.
void show_log(const fs::path& root) {
    std::ifstream in(root / "bootstrap.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
        std::fprintf(stderr, "  %s\n", lines[i].c_str());
}

int measure() {
    Stage stage;
    const fs::path source = stage.dir / "source", site = stage.dir / "site";
    make_tree(source);
    const auto key = publish::PrivateKey::generate();
    publish::pack(key, 1, "1.0.0", source, site);
    test::Nginx nginx(site);
    test::write_file(stage.app / "bootstrap-config.json",
                     Json{{"public_key", key.public_hex()}, {"downloads_base", nginx.base()}}
                         .dump());

    const auto started = bench::Clock::now();
    auto bootstrap = stage.start();
    const int pid = bootstrap->pid();
    const fs::path root = stage.root;
    // Ready: the client's file, the first active record, the window gone, and
    // the clean-up that the start runs beside the client finished.
    const bool ready = test::eventually(
        [&] {
            return !bootstrap->running() ||
                   (fs::exists(root / "ready.txt") && fs::exists(root / "active.json") &&
                    stage.desktop.windows(pid).empty() &&
                    test::read_file(root / "bootstrap.log").find("clean-up: ") != std::string::npos);
        },
        120s);
    if (!ready || !bootstrap->running()) {
        std::fprintf(stderr, "the bootstrap did not come to watch a ready client; its log:\n");
        show_log(root);
        return 1;
    }
    const double install_s = bench::seconds_since(started);
    std::this_thread::sleep_for(2s);

    const std::size_t logged = test::lines(root / "bootstrap.log");
    const Counters before = counters(pid);
    const auto from = bench::Clock::now();
    std::this_thread::sleep_for(WINDOW);
    const Counters after = counters(pid);
    const double seconds = bench::seconds_since(from);
    const bool watching = bootstrap->running();
    const bool quiet = test::lines(root / "bootstrap.log") == logged;

    stage.quit_all();
    const auto status = bootstrap->wait(30s);

    auto grew = [&](const char* name) { return after.io.at(name) - before.io.at(name); };
    const double cpu = after.cpu_ms - before.cpu_ms;
    const double scheduled = after.scheduled_ms - before.scheduled_ms;
    std::printf("  %zu files, \"active.json\" of %s, installed and ready in %.1f s; the "
                "bootstrap alone over %.1f s while the client runs\n",
                MAX_FILES, amount(fs::file_size(root / "active.json")).c_str(), install_s,
                seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%.0f ms", cpu);
    row("CPU time (utime + stime, clock ticks)", text, "30 ms", cpu <= CPU_GOAL_MS);
    std::snprintf(text, sizeof text, "%.1f ms", scheduled);
    row("CPU time (the process's CPU clock)", text, "30 ms", scheduled <= CPU_GOAL_MS);
    row("read (rchar)", amount(grew("rchar")), "64 KiB", grew("rchar") <= READ_GOAL);
    row("read from the disk (read_bytes)", amount(grew("read_bytes")), "64 KiB",
        grew("read_bytes") <= READ_GOAL);
    row("written (wchar)", amount(grew("wchar")));
    row("written to the disk (write_bytes)", amount(grew("write_bytes")));
    row("read and write calls (syscr + syscw)",
        std::to_string(grew("syscr")) + " + " + std::to_string(grew("syscw")));
    // What the toolkit alone costs when its loop ticks every 100 ms, as it would
    // if the ticks watched the client: what the session's watch spares.
    const fs::path floor_file = stage.dir / "floor.txt";
    if (test::run({(test::build_dir() / "bench" / "toolkit-floor").string(), floor_file.string()},
                  {{"DISPLAY", stage.desktop.name()}}, 60s) == 0) {
        std::snprintf(text, sizeof text, "%.1f ms", std::stod(test::read_file(floor_file)));
        row("the window toolkit alone, ticking (spared)", text);
    }
    if (!watching) std::printf("  the bootstrap ended during the measure: the figures are partial\n");
    if (!quiet) std::printf("  the bootstrap's log grew during the measure\n");
    if (status)
        std::printf("  once the client quit, the bootstrap ended with status %d\n", *status);
    else
        std::printf("  once the client quit, the bootstrap did not end within 30 s (killed)\n");
    return 0;
}

} // namespace

int main() {
    try {
        return measure();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "idle_bench: %s\n", failure.what());
        return 1;
    }
}
