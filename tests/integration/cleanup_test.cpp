// The data root's clean-up with real folders, archives and links.

#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace ostrelin;
namespace fs = std::filesystem;

namespace {

// Members are built in this order and destroyed in reverse: root needs dir, and updater, whose log
// writes into logged, has to go before logged does.
struct Cleanup : ::testing::Test {
    test::TempDir dir;
    fs::path root = dir / "OstrelinFRLauncher";
    std::vector<std::string> logged;
    Updater updater{root, std::string(64, '0')};

    Cleanup() {
        // Cuts the first 25 characters off a log line, so the tests compare only the text behind
        // them; a shorter line would make substr throw.
        updater.logging(
            Log([this](const std::string& line) { logged.push_back(line.substr(25)); }));
    }

    // A release installed as extraction leaves it: its folder and its
    // complete archive.
    Json install(std::int64_t serial, const std::string& version) {
        test::Tree tree{{"OstrelinClient.exe", "client " + version}, {"data/a.txt", version}};
        Json body = test::body_for(tree, serial, version);
        body["archive"] = "launcher-" + version + ".zip";
        test::write_tree(updater.folder(body), tree);
        test::write_file(root / "downloads" / ("launcher-" + version + ".zip.part"), "zip");
        return body;
    }

    // Looks at one level only, and the set makes comparisons independent of the order in which the
    // system lists entries. A missing folder throws.
    std::set<std::string> names(const fs::path& folder) const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder))
            out.insert(entry.path().filename().string());
        return out;
    }
};

} // namespace

TEST_F(Cleanup, KeepsTheTwoFoldersAndTheOfferedArchive) {
    Json one = install(1, "1.0.0"), two = install(2, "2.0.0"), three = install(3, "3.0.0");
    test::write_file(root / "downloads" / "launcher-0.9.0.zip.part", "partial");
    // The arguments are the started release, another release whose folder stays, and the offer.
    // Folders follow the first two and archives only the third, so 2.0.0 keeps its folder but
    // loses its archive.
    updater.clean(three, two, three);
    EXPECT_EQ(names(root / "versions"), (std::set<std::string>{"2.0.0", "3.0.0"}));
    EXPECT_EQ(names(root / "downloads"), (std::set<std::string>{"launcher-3.0.0.zip.part"}));
    EXPECT_TRUE(updater.checked(two));
    EXPECT_TRUE(updater.checked(three));
    // The four are the folder of 1.0.0 and the archives of 0.9.0, 1.0.0 and 2.0.0.
    EXPECT_EQ(logged.back(), "clean-up: done, 4 deleted");

    // Nothing more to do the next time.
    updater.clean(three, two, three);
    EXPECT_EQ(logged.back(), "clean-up: done, 0 deleted");

    // Started the failed release's predecessor, with the offered one skipped:
    // the archive of the offer stays, to be tried again.
    updater.clean(two, two, three);
    // 3.0.0 is now only the offer, which protects its archive but not its folder.
    EXPECT_EQ(names(root / "versions"), (std::set<std::string>{"2.0.0"}));
    EXPECT_EQ(names(root / "downloads"), (std::set<std::string>{"launcher-3.0.0.zip.part"}));
}

TEST_F(Cleanup, APartialArchiveOfTheOfferedReleaseSurvives) {
    Json one = install(1, "1.0.0");
    Json two = test::body_for({{"OstrelinClient.exe", "c"}}, 2, "2.0.0");
    two["archive"] = "launcher-2.0.0.zip";
    test::write_file(root / "downloads" / "launcher-2.0.0.zip.part", "the first blocks");
    // Release 2 is offered but not installed, so only its partial archive exists. The archive of
    // 1.0.0 goes although that release is the one started.
    updater.clean(one, std::nullopt, two);
    EXPECT_EQ(test::read_file(root / "downloads" / "launcher-2.0.0.zip.part"), "the first blocks");
    EXPECT_EQ(names(root / "downloads"), (std::set<std::string>{"launcher-2.0.0.zip.part"}));
    EXPECT_EQ(names(root / "versions"), (std::set<std::string>{"1.0.0"}));
}

TEST_F(Cleanup, LinksAreDeletedNeverFollowed) {
    Json one = install(1, "1.0.0"), two = install(2, "2.0.0");
    test::write_tree(dir / "outside", {{"precious.txt", "keep"}, {"deep/more.txt", "keep too"}});
    // Inside an old folder, as the old folder itself, and as an old archive.
    fs::create_directory_symlink(dir / "outside", root / "versions" / "1.0.0" / "data" / "escape");
    fs::create_symlink(dir / "outside" / "precious.txt", root / "versions" / "1.0.0" / "file-link");
    fs::create_directory_symlink(dir / "outside", root / "versions" / "0.5.0");
    fs::create_symlink(dir / "outside" / "precious.txt",
                       root / "downloads" / "launcher-0.5.0.zip.part");
    updater.clean(two, std::nullopt, two);
    EXPECT_EQ(names(root / "versions"), (std::set<std::string>{"2.0.0"}));
    EXPECT_EQ(names(root / "downloads"), (std::set<std::string>{"launcher-2.0.0.zip.part"}));
    EXPECT_EQ(test::read_file(dir / "outside" / "precious.txt"), "keep");
    // The file one level further down shows that the deletion did not descend through either
    // folder link.
    EXPECT_EQ(test::read_file(dir / "outside" / "deep" / "more.txt"), "keep too");

    // A "versions" that is itself a link is left alone, whatever it holds.
    fs::rename(root / "versions", dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", root / "versions");
    // Had the link been followed, keeping 1.0.0 alone would have deleted the folder 2.0.0, so the
    // survival of 2.0.0 is the proof.
    updater.clean(one, std::nullopt, one);
    EXPECT_EQ(names(dir / "elsewhere"), (std::set<std::string>{"2.0.0"}));
    EXPECT_TRUE(fs::is_symlink(root / "versions"));
}

TEST_F(Cleanup, AFailureStopsWithTheErrorAndTheNextCallGoesOn) {
    Json one = install(1, "1.0.0"), two = install(2, "2.0.0");
    fs::remove_all(root / "downloads");
    test::write_file(root / "downloads", "a file where the folder should be");
    EXPECT_THROW(updater.clean(two, std::nullopt, two), fs::filesystem_error);
    // 1.0.0 is gone although the call threw: old versions are deleted before the downloads cause
    // the error.
    EXPECT_EQ(names(root / "versions"), (std::set<std::string>{"2.0.0"}));
    fs::remove(root / "downloads");
    // There is no downloads folder at all now, which is not an error, and the failed call already
    // removed 1.0.0, so nothing is left to count.
    updater.clean(two, std::nullopt, two);
    EXPECT_EQ(logged.back(), "clean-up: done, 0 deleted");
}
