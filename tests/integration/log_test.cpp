// bootstrap.log: its lines, its rotation, and that it never gets in the way.

#include "support/fixtures.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>

using namespace ostrelin;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace

TEST(Log, LinesCarryTheUtcTime) {
    test::TempDir dir;
    Log log(file_sink(dir / "bootstrap.log"));
    log("start: ostrelin-bootstrap 1.0.0");
    log("décision : é");
    auto lines = lines_of(dir / "bootstrap.log");
    ASSERT_EQ(lines.size(), 2u);
    // "2026-12-16T19:20:13.042Z ": digits everywhere but at the separators.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ ";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = lines[0][i] >= '0' && lines[0][i] <= '9';
        EXPECT_TRUE(shape[i] == 'd' ? digit : lines[0][i] == shape[i]) << lines[0];
    }
    EXPECT_EQ(lines[0].substr(25), "start: ostrelin-bootstrap 1.0.0");
    EXPECT_EQ(lines[1].substr(25), "décision : é");

    using namespace std::chrono;
    EXPECT_EQ(utc(sys_days{2026y / 12 / 16} + 19h + 5min + 3s + 42ms), "2026-12-16T19:05:03.042Z");
    EXPECT_EQ(utc(sys_days{1999y / 1 / 2}), "1999-01-02T00:00:00.000Z");
}

TEST(Log, RotatesOncePastTheLimit) {
    test::TempDir dir;
    const fs::path file = dir / "bootstrap.log", older = dir / "bootstrap.log.1";
    test::write_file(older, "the oldest, replaced\n");
    // Left by an earlier run just past the limit.
    test::write_file(file, std::string(LOG_LIMIT, 'x') + "\n");
    {
        Log log(file_sink(file));
        log("first line of the new file");
    }
    EXPECT_EQ(fs::file_size(older), LOG_LIMIT + 1);
    ASSERT_EQ(lines_of(file).size(), 1u);
    EXPECT_EQ(lines_of(file)[0].substr(25), "first line of the new file");

    // Within one run too, and never more than the limit plus one line.
    Log log(file_sink(file));
    const std::string text(1000, 'y');
    for (int i = 0; i < 2500; ++i) {
        log(text);
        ASSERT_LE(fs::file_size(file), LOG_LIMIT + 1026);
    }
    EXPECT_GE(fs::file_size(older), LOG_LIMIT);
    EXPECT_EQ(lines_of(older)[0].substr(25), text);
    EXPECT_FALSE(fs::exists(dir / "bootstrap.log.2"));
}

TEST(Log, ALogThatCannotBeWrittenChangesNothing) {
    test::TempDir dir;
    // No folder for it: nothing is created, nothing is thrown.
    Log missing(file_sink(dir / "missing" / "bootstrap.log"));
    missing("lost");
    EXPECT_FALSE(fs::exists(dir / "missing"));
    // A sink that throws.
    Log failing([](const std::string&) { throw std::runtime_error("full disk"); });
    failing("lost too");
    Log none;
    none("nowhere");

    // Once the folder exists the next line goes in, after the first few that
    // waited for it.
    for (int i = 0; i < 40; ++i)
        missing("waiting " + std::to_string(i));
    fs::create_directory(dir / "missing");
    missing("found");
    auto lines = lines_of(dir / "missing" / "bootstrap.log");
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0].substr(25), "lost");
    EXPECT_EQ(lines[15].substr(25), "waiting 14");
    EXPECT_EQ(lines[16].substr(25), "found");
}

TEST(Log, LinesFromSeveralThreadsStayWhole) {
    test::TempDir dir;
    Log log(file_sink(dir / "bootstrap.log"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i)
                log("thread " + std::to_string(t) + " " + std::string(100, char('a' + t)));
        });
    for (auto& thread : threads)
        thread.join();
    auto lines = lines_of(dir / "bootstrap.log");
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& line : lines)
        EXPECT_EQ(line.size(), 25 + 9 + 100) << line;
}

TEST(Log, UrlsLoseTheirUserAndPassword) {
    EXPECT_EQ(shown_url("https://downloads.example.org/releases/"),
              "https://downloads.example.org/releases/");
    EXPECT_EQ(shown_url("https://user:secret@downloads.example.org/a@b/"),
              "https://downloads.example.org/a@b/");
    EXPECT_EQ(shown_url("https://token@127.0.0.1:8443/"), "https://127.0.0.1:8443/");
    EXPECT_EQ(shown_url("not a url"), "not a url");
}
