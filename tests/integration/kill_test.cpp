// `ostrelin-release install` killed (SIGKILL, TerminateProcess) at random instants of its
// download (nginx, throttled) and of its extraction, each run resuming from
// what the last one left on disk. After every kill the state on disk is
// checked, and a copy of it is installed by an uninterrupted run. The series
// is repeated until OSTRELIN_KILLS kills (default 30) have been made;
// OSTRELIN_KILL_SEED replays one.

#include "release/pack.hpp"
#include "support/crypto.hpp"
#include "support/fixtures.hpp"
#include "platform/utf8.hpp"
#include "support/nginx.hpp"
#include "support/system.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace ostrelin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t BLOCK = 1'048'576;
// Bytes a second of the throttled location: a whole download takes a few seconds.
constexpr std::uint64_t RATE = 3 * BLOCK;
const std::string ARCHIVE = "launcher-1.0.0.zip";

std::size_t setting(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::stoull(value) : fallback;
}

fs::path tool() {
    return test::program(test::build_dir() / "tools" / "release" / "ostrelin-release");
}

// One run of the tool in directory, its output in files beside the data root.
class Install {
  public:
    Install(const std::string& base, const std::string& key, const fs::path& root,
        const fs::path& directory, const fs::path& output)
        : started_(Clock::now()), out_(output.string() + ".out"), err_(output.string() + ".err"),
          // The working directory, where nothing may appear either.
          child_(tool(),
                 {"install", "--base", base, "--public-key", key, "--root", platform::utf8(root)},
                 directory, out_, err_) {}

    // True once the run has ended by itself.
    bool ended() { return child_.ended(); }
    // Kills it, then waits for the end.
    void kill() { child_.kill(); }
    // Waits (bounded) for the end; the exit status.
    int wait(std::chrono::milliseconds limit = 120s) { return child_.wait(limit); }
    Clock::duration age() const { return Clock::now() - started_; }
    std::string out() const { return test::read_output(out_); }
    std::string err() const { return test::read_output(err_); }

  private:
    Clock::time_point started_;
    fs::path out_, err_;
    test::Child child_;
};

// From nginx's access log: the body bytes sent for each request of target.
std::vector<std::uint64_t> sent(const fs::path& log, const std::string& target) {
    std::ifstream in(log);
    std::vector<std::uint64_t> out;
    // ... "GET /slow/launcher-1.0.0.zip HTTP/1.1" 206 1048576 ...
    const std::string request = "\"GET " + target + " HTTP/";
    for (std::string text; std::getline(in, text);) {
        const auto at = text.find(request);
        if (at == std::string::npos) continue;
        const auto end = text.find('"', at + request.size());
        if (end == std::string::npos) continue;
        std::istringstream fields(text.substr(end + 1));
        int status = 0;
        std::uint64_t bytes = 0;
        if (fields >> status >> bytes) out.push_back(bytes);
    }
    return out;
}

// The requests of target in nginx's log, once it has written them all: it
// logs a request once it has seen its connection close.
std::vector<std::uint64_t> settled(const fs::path& log, const std::string& target) {
    std::size_t lines = 0;
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
        std::this_thread::sleep_for(1s);
        std::size_t now = sent(log, target).size();
        if (now == lines) break;
        lines = now;
    }
    return sent(log, target);
}

std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        out.insert(fs::relative(entry.path(), folder).generic_string());
    return out;
}

struct Figures {
    std::size_t kills = 0, download_kills = 0, extraction_kills = 0, series = 0, torn = 0;
    std::uint64_t fetched = 0;
    Clock::duration longest_recovery{};
};

} // namespace

TEST(Killed, InstallResumesFromWhateverAKillLeft) {
    const std::size_t wanted = setting("OSTRELIN_KILLS", 30);
    const unsigned seed = static_cast<unsigned>(setting("OSTRELIN_KILL_SEED", std::random_device{}()));
    SCOPED_TRACE("OSTRELIN_KILL_SEED=" + std::to_string(seed));
    std::mt19937_64 random(seed);

    test::TempDir dir;
    auto key = publish::PrivateKey::generate();
    // Noise to download, and zeros that compress to little but take a while to write.
    std::string noise(4 * BLOCK + 12345, '\0');
    for (auto& byte : noise)
        byte = static_cast<char>(random());
    test::Tree tree = {{"OstrelinClient.exe", "client"},
                       {"data/noise.bin", noise},
                       {"data/zeros.bin", std::string(8 * BLOCK, '\0')}};
    for (int i = 0; i < 100; ++i)
        tree["data/small/" + std::to_string(i) + ".txt"] = std::string(100 + i, 'a' + i % 26);
    test::write_tree(dir / "source", tree);
    const auto packed = publish::pack(key, 1, "1.0.0", dir / "source", dir / "site");
    // These kills are those of the whole archive's download.
    fs::remove(packed.index);
    const std::string archive = test::read_file(packed.archive);
    const std::uint64_t bytes = archive.size();
    const std::string expected_out = "start: serial 1, version 1.0.0, previous: none\n";

    test::Nginx nginx(dir / "site", "location /slow/ { alias \"" + test::host_path(dir / "site") +
                                        "/\"; limit_rate " + std::to_string(RATE) + "; }");
    const std::string slow = nginx.base() + "slow/", fast = nginx.base();
    const std::string public_key = key.public_hex();

    // How long an uninterrupted run takes from its complete archive to its
    // end, and a whole run that finds the archive complete.
    Clock::duration extraction{}, complete_run{};
    {
        fs::create_directories(dir / "calibration" / "cwd");
        Install run(fast, public_key, dir / "calibration" / "root", dir / "calibration" / "cwd",
                dir / "calibration" / "run");
        const fs::path part = dir / "calibration" / "root" / "downloads" / (ARCHIVE + ".part");
        while (!run.ended() && !(fs::exists(part) && fs::file_size(part) == bytes))
            std::this_thread::sleep_for(1ms);
        const auto complete = Clock::now();
        ASSERT_EQ(run.wait(), 0) << run.err();
        extraction = Clock::now() - complete;
        Install again(fast, public_key, dir / "calibration" / "root", dir / "calibration" / "cwd",
                      dir / "calibration" / "run");
        ASSERT_EQ(again.wait(), 0) << again.err();
        complete_run = again.age();
        fs::remove_all(dir / "calibration");
    }

    Figures figures;
    const fs::path sandbox = dir / "sandbox", root = sandbox / "root", cwd = sandbox / "cwd";
    const fs::path part = root / "downloads" / (ARCHIVE + ".part");
    auto size = [&] {
        std::error_code error;
        auto n = fs::file_size(part, error);
        return error ? 0 : n;
    };

    while (figures.kills < wanted) {
        fs::remove_all(sandbox);
        fs::create_directories(cwd);
        ++figures.series;
        std::size_t late = 0; // kills in this series with the archive complete
        for (std::size_t attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 200u) << "a series that never ends";
            Install run(slow, public_key, root, cwd, dir / "run");
            const std::uint64_t remaining = bytes - std::min(bytes, size());
            if (remaining == 0 && late == 3) {
                // Enough of those: this run ends the series.
                run.wait();
            } else if (remaining == 0) {
                // From the start: some of these runs end before the kill.
                const auto reach =
                    2 * std::chrono::duration_cast<std::chrono::microseconds>(complete_run);
                const auto at = Clock::now() + std::chrono::microseconds(random() % reach.count());
                while (!run.ended() && Clock::now() < at)
                    std::this_thread::sleep_for(1ms);
            } else if (random() % 4 == 0) {
                // After the archive is complete: during its check or its extraction.
                while (!run.ended() && size() != bytes)
                    std::this_thread::sleep_for(1ms);
                const auto reach = std::chrono::duration_cast<std::chrono::microseconds>(extraction);
                std::this_thread::sleep_for(std::chrono::microseconds(random() % (reach.count() + 1)));
            } else {
                const auto reach = std::chrono::microseconds(150'000 + remaining * 1'000'000 / RATE);
                const auto at = Clock::now() + std::chrono::microseconds(random() % reach.count());
                while (!run.ended() && Clock::now() < at)
                    std::this_thread::sleep_for(1ms);
            }
            if (run.ended()) {
                // Not killed in time: the run must have installed the release.
                ASSERT_EQ(run.wait(), 0) << run.err();
                EXPECT_EQ(run.out(), expected_out);
                EXPECT_TRUE(Updater(root, public_key).checked(packed.body));
                break;
            }
            const bool downloaded = size() == bytes;
            run.kill();
            ++figures.kills;
            ++(downloaded ? figures.extraction_kills : figures.download_kills);
            if (downloaded) ++late;
            SCOPED_TRACE("kill " + std::to_string(figures.kills));

            // Nothing outside the data root, and in it only what the tool keeps:
            // the archive, the version folder, and "stable.json" with its record.
            for (const auto& entry : listing(sandbox)) {
                EXPECT_TRUE(entry == "cwd" || entry == "root" || entry == "root/downloads" ||
                            entry == "root/downloads/" + ARCHIVE + ".part" ||
                            entry.starts_with("root/versions") ||
                            entry.starts_with("root/stable"))
                    << entry;
            }
            // The partial archive: a prefix of the real archive, which the next
            // run resumes from its size. It holds whole blocks, or all of it,
            // unless the kill fell inside the writes of a block (counted).
            if (fs::exists(part)) {
                const std::string kept = test::read_file(part);
                if (kept.size() % BLOCK != 0 && kept.size() != bytes) ++figures.torn;
                EXPECT_LE(kept.size(), bytes);
                EXPECT_TRUE(archive.compare(0, kept.size(), kept) == 0)
                    << "not a prefix of the archive";
            }

            // An uninterrupted run from a copy of this state installs the release.
            const fs::path copy = dir / "copy";
            fs::remove_all(copy);
            fs::create_directories(copy / "cwd");
            if (fs::exists(root)) fs::copy(root, copy / "root", fs::copy_options::recursive);
            Install recovery(fast, public_key, copy / "root", copy / "cwd", dir / "recovery");
            ASSERT_EQ(recovery.wait(), 0) << recovery.err();
            figures.longest_recovery = std::max(figures.longest_recovery, recovery.age());
            EXPECT_EQ(recovery.out(), expected_out);
            EXPECT_TRUE(Updater(copy / "root", public_key).checked(packed.body));
            if (::testing::Test::HasFailure()) return;
        }
    }

    for (auto n : settled(nginx.folder() / "access.log", "/slow/" + ARCHIVE))
        figures.fetched += n;
    const std::uint64_t again = figures.fetched - figures.series * bytes;
    std::cout << "kills: " << figures.kills << " (" << figures.download_kills << " in the download, "
              << figures.extraction_kills
              << " with the archive complete), series: " << figures.series
              << ", archive: " << bytes << " bytes, fetched: " << figures.fetched
              << ", fetched again: " << again << " bytes ("
              << static_cast<double>(again) / static_cast<double>(BLOCK) << " MiB, "
              << static_cast<double>(again) / static_cast<double>(BLOCK) /
                     static_cast<double>(figures.kills)
              << " MiB a kill), longest recovery: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(figures.longest_recovery).count()
              << " ms, partial archives ending inside a block: " << figures.torn << std::endl;
    EXPECT_GE(figures.fetched, figures.series * bytes);
    // At most the block being assembled and the one in flight are lost per kill.
    EXPECT_LE(again, figures.kills * 2 * BLOCK);
}

// The same kills while a release is installed from pieces: release 2 over an
// active release 1 that shares part of its files, or with nothing installed.
// After every kill the active release is intact, every file of the new version
// folder is the listed one or one being written, and a copy of the state is
// installed by an uninterrupted run; the files in place are never fetched again.
void killed_during_pieces(bool over_release) {
    const std::size_t wanted = setting("OSTRELIN_KILLS", 30) / 2 + 1;
    const unsigned seed = static_cast<unsigned>(setting("OSTRELIN_KILL_SEED", std::random_device{}()));
    SCOPED_TRACE("OSTRELIN_KILL_SEED=" + std::to_string(seed));
    std::mt19937_64 random(seed);

    test::TempDir dir;
    auto key = publish::PrivateKey::generate();
    auto noise = [&](std::size_t size) {
        std::string out(size, '\0');
        for (auto& byte : out)
            byte = static_cast<char>(random());
        return out;
    };
    test::Tree first = {{"OstrelinClient.exe", "client 1"}, {"data/noise.bin", noise(4 * BLOCK)}};
    for (int i = 0; i < 40; ++i)
        first["data/small/" + std::to_string(i) + ".bin"] = noise(50'000);
    test::Tree second = first;
    second["OstrelinClient.exe"] = "client 2";
    second["data/noise.bin"].replace(BLOCK, BLOCK, noise(BLOCK));
    for (int i = 0; i < 40; i += 2)
        second["data/small/" + std::to_string(i) + ".bin"] = noise(50'000);
    second["data/new.bin"] = noise(3 * BLOCK);
    auto release = [&](std::int64_t serial, const std::string& version, const test::Tree& tree) {
        test::write_tree(dir / ("source-" + version), tree);
        const publish::Packed packed =
            publish::pack(key, serial, version, dir / ("source-" + version), dir / "site", true);
        test::own_second(packed.document);
        return packed.body;
    };
    const Json body1 = release(1, "1.0.0", first);
    const std::string public_key = key.public_hex();
    test::Nginx nginx(dir / "site", "location /slow/ { alias \"" + test::host_path(dir / "site") +
                                        "/\"; limit_rate " + std::to_string(RATE) + "; }");
    const std::string slow = nginx.base() + "slow/", fast = nginx.base();

    // Release 1 installed and active, kept aside as every series' start.
    const fs::path start = dir / "start";
    fs::create_directories(start);
    fs::create_directories(dir / "cwd");
    if (over_release) {
        Install run(fast, public_key, start, dir / "cwd", dir / "first");
        ASSERT_EQ(run.wait(), 0) << run.err();
        Updater updater(start, public_key);
        const std::string document = test::read_file(dir / "site/stable.json");
        updater.activate(Release{json::parse(document), metadata(document, public_key)});
    }
    const Json body2 = release(2, "2.0.0", second);
    const std::string expected_out = std::string("start: serial 2, version 2.0.0, previous: ") +
                                     (over_release ? "serial 1\n" : "none\n");
    const std::string archive = "launcher-2.0.0.zip";

    // An uninterrupted update: how long it takes, and what it fetches.
    Clock::duration whole_run{};
    std::uint64_t one_run = 0;
    {
        fs::copy(start, dir / "calibration", fs::copy_options::recursive);
        Install run(slow, public_key, dir / "calibration", dir / "cwd", dir / "calibration-run");
        ASSERT_EQ(run.wait(), 0) << run.err();
        whole_run = run.age();
        EXPECT_TRUE(Updater(dir / "calibration", public_key).checked(body2));
        fs::remove_all(dir / "calibration");
        for (auto n : settled(nginx.folder() / "access.log", "/slow/" + archive))
            one_run += n;
        ASSERT_GT(one_run, 0u);
        ASSERT_LT(one_run, body2["bytes"].get<std::uint64_t>());
    }

    const fs::path sandbox = dir / "sandbox", root = sandbox / "root", cwd = sandbox / "cwd";
    const fs::path folder = root / "versions" / "2.0.0";
    const auto listed = files(body2);
    std::uint64_t largest = 0;
    for (const auto& file : listed)
        largest = std::max(largest, file.bytes);
    std::size_t kills = 0, series = 0;
    while (kills < wanted) {
        fs::remove_all(sandbox);
        fs::create_directories(cwd);
        fs::copy(start, root, fs::copy_options::recursive);
        ++series;
        for (std::size_t attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 100u) << "a series that never ends";
            Install run(slow, public_key, root, cwd, dir / "run");
            // A file begun at its place and cut short is assembled whole by
            // the next start, over one connection: a window shorter than that
            // would end no series.
            const auto reach = std::chrono::duration_cast<std::chrono::microseconds>(whole_run) +
                               std::chrono::microseconds(largest * 1'000'000 / RATE);
            const auto at = Clock::now() + std::chrono::microseconds(random() % reach.count());
            while (!run.ended() && Clock::now() < at)
                std::this_thread::sleep_for(1ms);
            if (run.ended()) {
                ASSERT_EQ(run.wait(), 0) << run.err();
                EXPECT_EQ(run.out(), expected_out);
                EXPECT_TRUE(Updater(root, public_key).checked(body2));
                break;
            }
            run.kill();
            ++kills;
            SCOPED_TRACE("kill " + std::to_string(kills));

            if (over_release) {
                EXPECT_TRUE(Updater(root, public_key).checked(body1)) << "the active release was touched";
            }
            for (const auto& entry : listing(sandbox))
                EXPECT_TRUE(entry == "cwd" || entry == "root" || entry == "root/active.json" ||
                            entry.starts_with("root/downloads") || entry.starts_with("root/versions") ||
                            entry.starts_with("root/stable"))
                    << entry;
            for (const auto& file : listed) {
                const fs::path path = folder / test::utf8_path(file.path);
                // A file copied or fetched whole is written at its place, and
                // counts once it is whole and checked.
                if (fs::is_regular_file(path) && crypto::sha256_file(path) != file.sha256) {
                    EXPECT_LT(fs::file_size(path), file.bytes) << file.path << " in place unchecked";
                }
            }

            const fs::path copy = dir / "copy";
            fs::remove_all(copy);
            fs::create_directories(copy / "cwd");
            fs::copy(root, copy / "root", fs::copy_options::recursive);
            Install recovery(fast, public_key, copy / "root", copy / "cwd", dir / "recovery");
            ASSERT_EQ(recovery.wait(), 0) << recovery.err();
            EXPECT_EQ(recovery.out(), expected_out);
            EXPECT_TRUE(Updater(copy / "root", public_key).checked(body2));
            if (::testing::Test::HasFailure()) return;
        }
    }

    const auto requests = settled(nginx.folder() / "access.log", "/slow/" + archive);
    std::uint64_t fetched = 0;
    for (auto n : requests)
        fetched += n;
    const std::uint64_t again = fetched - (series + 1) * one_run; // the calibration's run first
    std::cout << "kills: " << kills << ", series: " << series << ", archive "
              << body2["bytes"].get<std::uint64_t>() << " bytes, an update fetches " << one_run
              << ", fetched by ranges: " << fetched << " bytes in " << requests.size()
              << " requests, again: " << again << " bytes ("
              << static_cast<double>(again) / static_cast<double>(BLOCK) / static_cast<double>(kills)
              << " MiB a kill)" << std::endl;
    EXPECT_GE(fetched, (series + 1) * one_run);
    // A kill loses at most the file in assembly and what the range in flight
    // brought beyond it.
    EXPECT_LE(again, kills * (largest + 2 * 65536));
}

TEST(Killed, UpdateFromPiecesKeepsWhatItVerified) {
    killed_during_pieces(true);
}

TEST(Killed, FirstInstallFromPiecesKeepsWhatItVerified) {
    killed_during_pieces(false);
}
