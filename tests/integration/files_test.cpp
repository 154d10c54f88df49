// The platform's file functions on real folders, on Linux and under Wine:
// creating folder chains (from several threads at once), listing, renaming,
// examining with and without following links, sizes and seeks, writes that
// refuse links and special files, and all of it on names longer than
// Windows' MAX_PATH.

#include "platform/files.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace ostrelin {
namespace {

using platform::Entry;
using test::TempDir;
using test::utf8_path;

std::set<fs::path> names(const std::vector<fs::path>& entries) {
    std::set<fs::path> out;
    for (const auto& entry : entries)
        out.insert(entry.filename());
    return out;
}

// A folder below base whose name, as Windows writes it, passes 300 characters.
fs::path deep(const fs::path& base) {
    fs::path folder = base;
    while (folder.native().size() < 300)
        folder /= std::string(40, 'p');
    return folder;
}

TEST(Files, CreateFoldersMakesTheMissingChainAndAcceptsAFolderThere) {
    TempDir dir;
    const fs::path folder = dir / "a" / utf8_path("données") / "c";
    platform::create_folders(folder);
    EXPECT_EQ(platform::examine(folder).kind, Entry::Kind::folder);
    platform::create_folders(folder); // already there
    platform::create_folders(dir / "a" / "second/");
    EXPECT_EQ(platform::examine(dir / "a" / "second").kind, Entry::Kind::folder);

    // A file in the way, as the folder itself or above it.
    platform::write(dir / "file", "x");
    EXPECT_THROW(platform::create_folders(dir / "file"), fs::filesystem_error);
    EXPECT_THROW(platform::create_folders(dir / "file" / "below"), fs::filesystem_error);
    EXPECT_EQ(platform::read(dir / "file"), "x");
}

TEST(Files, CreateFoldersFromSeveralThreadsAtOnce) {
    // Extraction creates the folders of its files on every core: chains that
    // share their upper part must all come out whole, with no error.
    TempDir dir;
    for (int round = 0; round < 20; ++round) {
        const fs::path base = dir / std::to_string(round);
        std::vector<std::thread> threads;
        std::vector<std::string> errors(8);
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                try {
                    platform::create_folders(base / "shared" / "deeper" / std::to_string(i % 3));
                } catch (const std::exception& failure) {
                    errors[i] = failure.what();
                }
            });
        for (auto& thread : threads)
            thread.join();
        for (const auto& error : errors)
            EXPECT_EQ(error, "");
        EXPECT_EQ(names(platform::list(base / "shared" / "deeper")),
                  (std::set<fs::path>{"0", "1", "2"}));
    }
}

TEST(Files, ListNamesEveryEntryOnce) {
    TempDir dir;
    platform::create_folders(dir / "folder" / "inner");
    platform::write(dir / "folder" / "a.txt", "a");
    platform::write(dir / "folder" / utf8_path("Straße.txt"), "b");
    const auto entries = platform::list(dir / "folder");
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(names(entries), (std::set<fs::path>{"a.txt", utf8_path("Straße.txt"), "inner"}));
    for (const auto& entry : entries)
        EXPECT_EQ(entry.parent_path(), dir / "folder");
    EXPECT_TRUE(platform::list(dir / "folder" / "inner").empty());
    EXPECT_THROW(platform::list(dir / "missing"), fs::filesystem_error);
    EXPECT_THROW(platform::list(dir / "folder" / "a.txt"), fs::filesystem_error);
}

TEST(Files, RenameReplacesTheTargetInOneStep) {
    TempDir dir;
    platform::write(dir / "bootstrap.log", "new");
    platform::write(dir / "bootstrap.log.1", "old");
    platform::rename(dir / "bootstrap.log", dir / "bootstrap.log.1");
    EXPECT_EQ(platform::read(dir / "bootstrap.log.1"), "new");
    EXPECT_EQ(platform::examine(dir / "bootstrap.log").kind, Entry::Kind::missing);
    try {
        platform::rename(dir / "bootstrap.log", dir / "elsewhere");
        ADD_FAILURE() << "renamed a missing file";
    } catch (const fs::filesystem_error& failure) {
        EXPECT_EQ(failure.path1(), dir / "bootstrap.log");
        EXPECT_EQ(failure.path2(), dir / "elsewhere");
    }
}

TEST(Files, ExamineTellsKindsAndSizes) {
    TempDir dir;
    platform::write(dir / "file", "12345");
    platform::create_folders(dir / "folder");
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow);
        const Entry file = platform::examine(dir / "file", follow);
        EXPECT_EQ(file.kind, Entry::Kind::regular);
        EXPECT_EQ(file.size, 5u);
        EXPECT_EQ(platform::examine(dir / "folder", follow).kind, Entry::Kind::folder);
        EXPECT_EQ(platform::examine(dir / "missing", follow).kind, Entry::Kind::missing);
        EXPECT_EQ(platform::examine(dir / "missing" / "below", follow).kind,
                  Entry::Kind::missing);
    }
}

// Left out under Wine, where std::filesystem makes no links.
TEST(Files, ExamineFollowsLinksOnlyWhenAsked) {
    TempDir dir;
    platform::write(dir / "file", "12345");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_directory_symlink(dir.path(), dir / "folder-link");
    EXPECT_EQ(platform::examine(dir / "link").kind, Entry::Kind::link);
    EXPECT_EQ(platform::examine(dir / "link", true).kind, Entry::Kind::regular);
    EXPECT_EQ(platform::examine(dir / "link", true).size, 5u);
    EXPECT_EQ(platform::examine(dir / "dangling").kind, Entry::Kind::link);
    EXPECT_EQ(platform::examine(dir / "dangling", true).kind, Entry::Kind::missing);
    EXPECT_EQ(platform::examine(dir / "folder-link", true).kind, Entry::Kind::folder);
    // Listed as links, not entered.
    EXPECT_EQ(names(platform::list(dir.path())),
              (std::set<fs::path>{"file", "link", "dangling", "folder-link"}));
}

TEST(Files, FileKnowsItsSizeAndSeeks) {
    TempDir dir;
    platform::write(dir / "data", "0123456789");
    platform::File file(dir / "data", platform::File::Mode::read);
    EXPECT_EQ(file.size(), 10u);
    char block[16] = {};
    file.seek(6);
    ASSERT_EQ(file.read(block, sizeof block), 4u);
    EXPECT_EQ(std::string(block, 4), "6789");
    file.seek(2);
    ASSERT_EQ(file.read(block, 3), 3u);
    EXPECT_EQ(std::string(block, 3), "234");
    file.seek(20);
    EXPECT_EQ(file.read(block, sizeof block), 0u);

    platform::File appended(dir / "data", platform::File::Mode::append);
    appended.write("ab", 2);
    EXPECT_EQ(appended.size(), 12u);
}

TEST(Files, TruncatingLeavesOnlyTheNewContentAndLargeWritesComeBackWhole) {
    TempDir dir;
    platform::write(dir / "data", "0123456789");
    platform::write(dir / "data", "ab");
    EXPECT_EQ(platform::read(dir / "data"), "ab");

    // Written in several pieces and a remainder.
    std::string large(3 * 262'144 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 + i / 251);
    platform::write(dir / "large", large);
    EXPECT_EQ(platform::read(dir / "large"), large);
    platform::File appended(dir / "large", platform::File::Mode::append);
    appended.write(large.data(), large.size());
    appended.close();
    EXPECT_EQ(platform::read(dir / "large"), large + large);
}

// The error of opening path in mode, from another thread, so that an open that
// blocks (a FIFO without a reader) fails the test instead of holding it.
std::error_code opening(const fs::path& path, platform::File::Mode mode) {
    std::packaged_task<std::error_code()> task([path, mode] {
        try {
            platform::File file(path, mode);
            return std::error_code();
        } catch (const fs::filesystem_error& failure) {
            EXPECT_EQ(failure.path1(), path);
            return failure.code();
        }
    });
    auto result = task.get_future();
    std::thread(std::move(task)).detach();
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return std::make_error_code(std::errc::timed_out);
    return result.get();
}

// Opened for writing, a link planted at the name is not followed, and nothing
// but a regular file is written: neither what a link leads to nor a special
// file, and an open that would wait for a FIFO's reader does not wait.
// Windows' links and junctions are in tests/windows.
TEST(Files, WritesOpenNoLinkAndNothingButARegularFile) {
    TempDir dir;
    platform::write(dir / "outside", "keep");
    fs::create_symlink(dir / "outside", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_directory_symlink(dir.path(), dir / "folder-link");
    platform::create_folders(dir / "folder");
    ASSERT_EQ(std::system(("mkfifo '" + (dir / "fifo").string() + "'").c_str()), 0);

    struct Case {
        fs::path path;
        std::errc error;
    };
    const Case cases[] = {
        {dir / "link", std::errc::too_many_symbolic_link_levels},
        {dir / "dangling", std::errc::too_many_symbolic_link_levels},
        {dir / "folder-link", std::errc::too_many_symbolic_link_levels},
        {dir / "folder", std::errc::is_a_directory},
        {dir / "fifo", std::errc::no_such_device_or_address},
        {"/dev/null", std::errc::no_such_device_or_address},
    };
    for (auto mode : {platform::File::Mode::truncate, platform::File::Mode::append}) {
        for (const auto& [path, error] : cases)
            EXPECT_EQ(opening(path, mode), std::make_error_code(error)) << path;
        // A FIFO with a reader opens without waiting, and is refused all the same.
        std::fstream reader(dir / "fifo", std::ios::in | std::ios::out);
        ASSERT_TRUE(reader.is_open());
        EXPECT_EQ(opening(dir / "fifo", mode),
                  std::make_error_code(std::errc::no_such_device_or_address));
    }
    // Whole-file writes and the temporary of a replacement open the same way.
    EXPECT_THROW(platform::write(dir / "link", "new"), fs::filesystem_error);
    EXPECT_THROW(platform::replace(dir / "record", dir / "link", "new"), fs::filesystem_error);

    EXPECT_EQ(platform::read(dir / "outside"), "keep");
    EXPECT_EQ(fs::read_symlink(dir / "link"), dir / "outside");
    EXPECT_EQ(fs::read_symlink(dir / "dangling"), dir / "nowhere");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "record")));
    // Reading still follows links: records and configuration may be reached through one.
    EXPECT_EQ(platform::read(dir / "link"), "keep");
}

TEST(Files, EveryFunctionWorksOnNamesPastMaxPath) {
    TempDir dir;
    const fs::path folder = deep(dir.path());
    ASSERT_GT(folder.native().size(), 300u);
    platform::create_folders(folder / "inner");
    EXPECT_EQ(platform::examine(folder, true).kind, Entry::Kind::folder);

    const fs::path file = folder / "inner" / "file.txt";
    platform::write(file, "content");
    EXPECT_EQ(platform::read(file), "content");
    EXPECT_EQ(platform::examine(file).size, 7u);
    platform::replace(folder / "record.json", folder / "record.tmp", "{}");
    EXPECT_EQ(platform::read(folder / "record.json"), "{}");
    platform::rename(file, folder / "renamed.txt");
    EXPECT_EQ(names(platform::list(folder)),
              (std::set<fs::path>{"inner", "record.json", "renamed.txt"}));
    {
        platform::File opened(folder / "renamed.txt", platform::File::Mode::read);
        EXPECT_EQ(opened.size(), 7u);
    }
    EXPECT_EQ(platform::real(folder / "inner" / ".." / "renamed.txt").filename(), "renamed.txt");
    EXPECT_FALSE(platform::link(folder / "renamed.txt"));

    platform::remove_tree(dir / std::string(40, 'p'));
    EXPECT_EQ(platform::examine(dir / std::string(40, 'p')).kind, Entry::Kind::missing);
}

} // namespace
} // namespace ostrelin
