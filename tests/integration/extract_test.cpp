/*
 * Runs Updater::extract on archives made for each test and compares the release folder and the
 * error with what is expected. The body lists the files with their sizes and digests, the archive
 * is written to one fixed path, and extract puts its members under versions/1.2.3. Three kinds of
 * failure are kept apart: an UpdateError when the archive disagrees with the list, a ZipError when
 * it is damaged or cannot be decoded, and a system error when the disk refuses. Tests that run
 * several cases share the archive path and release folder, so they reset what an earlier case
 * would leave behind.
 */
#include "support/fixtures.hpp"
#include "support/zip.hpp"
#include "support/zips.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace ostrelin;
namespace fs = std::filesystem;

namespace {

// Covers nested folders, names and content outside ASCII, NUL bytes and an empty file. The binary
// text needs its length of 9 spelled out, because as a plain C string it would end at its first
// byte.
const test::Tree TREE = {{"OstrelinClient.exe", "client"},
                         {"data/a.txt", "alpha"},
                         {"data/deep/b.bin", std::string("\0\1\2binary", 9)},
                         {"données/ß.txt", "é"},
                         {"empty", ""}};

// The version in folder has to agree with the one in body_of, since extract derives its target
// from the body.
struct Extract : ::testing::Test {
    test::TempDir dir;
    fs::path root = dir / "OstrelinFRLauncher";
    Updater updater{root, std::string(64, '0')};
    fs::path folder = root / "versions" / "1.2.3";
    fs::path archive = dir / "release.zip";

    Json body_of(const test::Tree& tree) { return test::body_for(tree, 5, "1.2.3"); }

    // Runs extract and returns the UpdateError's message, or "" when it succeeds.
    std::string refusal(const Json& body) {
        // An exception not derived from UpdateError passes through and fails the test. Success
        // gives "", which matches none of the expected messages.
        try {
            updater.extract(archive, body);
            return "";
        } catch (const UpdateError& error) {
            return error.what();
        }
    }

    // Counts at every depth. The iterator throws if the folder does not exist, so a count of zero
    // also means that the folder is there.
    std::size_t files_in(const fs::path& where) {
        std::size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(where))
            count += entry.is_regular_file();
        return count;
    }
};

// Takes the member by value and returns it, so a test can damage one field inside the braces of an
// archive's member list.
test::RawMember changed(test::RawMember member,
                        const std::function<void(test::RawMember&)>& change) {
    change(member);
    return member;
}

} // namespace

TEST_F(Extract, InstallsTheListedFiles) {
    // The members are in another order than the list and use different compression methods;
    // neither may matter.
    test::ZipBuilder(archive)
        .add("data/deep/b.bin", TREE.at("data/deep/b.bin"), {.method = test::Method::store})
        .add("OstrelinClient.exe", "client")
        .add("données/ß.txt", "é", {.method = test::Method::bzip2})
        .add("data/a.txt", "alpha")
        .add("empty", "")
        .close();
    const Json body = body_of(TREE);
    EXPECT_EQ(updater.extract(archive, body), folder);
    for (const auto& [path, content] : TREE)
        EXPECT_EQ(test::read_file(folder / test::utf8_path(path)), content) << path;
    EXPECT_TRUE(updater.checked(body));
}

TEST_F(Extract, MatchesNamesAsTheFormatDecodesThem) {
    const test::Tree tree = {{"dir/a.txt", "a"}, {"café.txt", "c"}, {"b.txt", "b"}, {"ü.txt", "u"}};
    // The flag marks this name as UTF-8. Without it the ZIP format reads names as code page 437,
    // where the byte 82 of the next archive member is "é".
    auto utf8 = test::stored("\xc3\xbc.txt", "u");
    utf8.flags = zip::UTF8;
    // A backslash counts as a folder separator, and a name ends at its first NUL: of the 10 bytes
    // "b.txt\0junk" only "b.txt" is compared with the list.
    test::write_raw_zip(archive, {test::stored("dir\\a.txt", "a"), test::stored("caf\x82.txt", "c"),
                                  test::stored(std::string("b.txt\0junk", 10), "b"), utf8});
    const Json body = body_of(tree);
    updater.extract(archive, body);
    EXPECT_TRUE(updater.checked(body));
}

TEST_F(Extract, OverwritesListedFilesAndLeavesOthersAlone) {
    // The old file is longer than the five bytes of "alpha", so overwriting without truncating
    // would leave its tail behind.
    test::write_tree(folder,
                     {{"data/a.txt", "old content, longer than the new"}, {"keep.txt", "mine"}});
    test::write_zip(archive, TREE);
    updater.extract(archive, body_of(TREE));
    EXPECT_EQ(test::read_file(folder / "data/a.txt"), "alpha");
    EXPECT_EQ(test::read_file(folder / "keep.txt"), "mine");
}

// The names in the archive have to match the list exactly, once each and in the same case. A
// directory entry counts as a surplus name too.
TEST_F(Extract, RefusesContentOtherThanTheList) {
    const test::Tree tree = {{"a.txt", "a"}, {"dir/b.txt", "b"}};
    struct Case {
        const char* name;
        std::function<void()> build;
    };
    const Case cases[] = {
        {"a directory entry besides the files",
         [&] {
             test::ZipBuilder(archive)
                 .add("a.txt", "a")
                 .directory("dir/")
                 .add("dir/b.txt", "b")
                 .close();
         }},
        {"a listed file missing", [&] { test::ZipBuilder(archive).add("a.txt", "a").close(); }},
        {"a name in other case",
         [&] { test::ZipBuilder(archive).add("A.txt", "a").add("dir/b.txt", "b").close(); }},
        {"an unlisted file",
         [&] {
             test::ZipBuilder(archive)
                 .add("a.txt", "a")
                 .add("dir/b.txt", "b")
                 .add("c.txt", "c")
                 .close();
         }},
        {"a duplicate in place of a listed file",
         [&] {
             test::write_raw_zip(archive, {test::stored("a.txt", "a"), test::stored("a.txt", "a")});
         }},
        {"a duplicate besides the listed files",
         [&] {
             test::write_raw_zip(archive,
                                 {test::stored("a.txt", "a"), test::stored("dir/b.txt", "b"),
                                  test::stored("a.txt", "a")});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "versions");
        c.build();
        EXPECT_EQ(refusal(body_of(tree)), "Contenu de mise à jour inattendu");
        // Nothing is written, not even the listed members, so the names are compared before the
        // first file is created.
        EXPECT_EQ(files_in(folder), 0u);
    }
}

TEST_F(Extract, RefusesLinksEscapesAndWrongSizes) {
    const test::Tree tree = {{"a.txt", "hello"}, {"dir/b.txt", "b"}};
    const fs::path outside = dir / "outside";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        // In the link cases this is where the data would land if the link were followed.
        fs::path untouched; // the file that must not be written
    };
    const Case cases[] = {
        {"a member stored as a symbolic link",
         [&] {
             // Octal 0120000 is the Unix file type of a symbolic link, so this member claims to be
             // a link whose target is "hello".
             test::ZipBuilder(archive)
                 .add("a.txt", "hello", {.mode = 0120777})
                 .add("dir/b.txt", "b")
                 .close();
         },
         folder / "a.txt"},
        {"a symbolic link at the target's place, pointing outside",
         [&] {
             test::write_zip(archive, tree);
             fs::create_directories(folder);
             fs::create_symlink(outside / "secret.txt", folder / "a.txt");
         },
         outside / "secret.txt"},
        {"a symbolic link at the target's place, pointing inside the folder",
         [&] {
             // The link stays within the release folder, yet it is refused as well: writing
             // through it would overwrite another file.
             test::write_zip(archive, tree);
             test::write_file(folder / "other.txt", "keep");
             fs::create_symlink(folder / "other.txt", folder / "a.txt");
         },
         folder / "other.txt"},
        {"a folder link that leads outside",
         [&] {
             test::write_zip(archive, tree);
             fs::create_directories(folder);
             // Here the link is a parent folder and not the target itself, so looking at the last
             // part of the path alone would miss it.
             fs::create_directory_symlink(outside, folder / "dir");
         },
         outside / "b.txt"},
        {"a recorded size other than the listed one",
         [&] { test::ZipBuilder(archive).add("a.txt", "hello!").add("dir/b.txt", "b").close(); },
         folder / "a.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "versions");
        fs::remove_all(outside);
        test::write_tree(outside, {{"secret.txt", "keep"}});
        c.prepare();
        // A file that is absent reads as "(none)", so one comparison covers both files that must
        // not appear and files that must not change.
        const auto before = fs::exists(c.untouched) ? test::read_file(c.untouched) : "(none)";
        EXPECT_EQ(refusal(body_of(tree)), "Fichier de mise à jour refusé");
        EXPECT_EQ(fs::exists(c.untouched) ? test::read_file(c.untouched) : "(none)", before);
        EXPECT_EQ(test::read_file(outside / "secret.txt"), "keep");
    }
}

TEST_F(Extract, WritesDataWithAnotherDigestThenRefusesIt) {
    // "jello" has the listed length and a correct checksum within the archive, so only the digest
    // from the list can tell it from "hello".
    test::write_zip(archive, {{"a.txt", "jello"}});
    EXPECT_EQ(refusal(body_of({{"a.txt", "hello"}})), "Fichier de mise à jour altéré");
    // The digest is compared after writing, so the altered file stays in the folder and its
    // presence alone does not mean that the release is complete.
    EXPECT_EQ(test::read_file(folder / "a.txt"), "jello");
}

TEST_F(Extract, TheFirstFailingMemberInArchiveOrderDecides) {
    // Members are written side by side; whichever finishes first, the member
    // that comes first in the archive gives the error.
    test::Tree tree = {{"OstrelinClient.exe", "client"}};
    // Starting at 100 keeps all numbers at three digits, so name order is number order and f110
    // comes before f130 in the archive.
    for (int i = 0; i < 40; ++i)
        tree["data/f" + std::to_string(100 + i)] = std::string(2000 + i, 'a' + i % 26);
    Json body = body_of(tree);
    auto layout = [&](const std::string& altered, const std::string& linked) {
        test::ZipBuilder builder(archive);
        for (const auto& [name, content] : tree) {
            // The replacement has the same length, so it passes the size check and fails only on
            // its digest after being written. The linked member can be refused without unpacking,
            // and so tends to fail sooner.
            if (name == altered)
                builder.add(name, std::string(content.size(), '!'));
            else if (name == linked)
                builder.add(name, content, {.mode = 0120777});
            else
                builder.add(name, content);
        }
        builder.close();
    };
    // Repeated because the order in which the members finish may change from run to run; a single
    // pass could succeed by luck.
    for (int round = 0; round < 10; ++round) {
        fs::remove(archive);
        layout("data/f110", "data/f130");
        EXPECT_EQ(refusal(body), "Fichier de mise à jour altéré");
        fs::remove(archive);
        layout("data/f130", "data/f110");
        EXPECT_EQ(refusal(body), "Fichier de mise à jour refusé");
    }
}

TEST_F(Extract, DamagedMembersFailAsArchiveErrors) {
    // The data still has the listed size and digest, but one flipped bit in the recorded CRC is
    // enough to fail, and as a ZipError, not as an altered file.
    test::write_raw_zip(archive,
                        {changed(test::deflated("a.txt", "hello"), [](auto& m) { m.crc ^= 1; })});
    EXPECT_THROW(updater.extract(archive, body_of({{"a.txt", "hello"}})), zip::ZipError);

    test::write_file(archive, "not an archive");
    EXPECT_THROW(updater.extract(archive, body_of({{"a.txt", "hello"}})), zip::ZipError);
}

TEST_F(Extract, BombIsRefusedWithLittleWritten) {
    // Recorded as 100 bytes, inflates to 64 MiB.
    test::write_raw_zip(archive, {{.name = "a.bin",
                                   .data = test::deflate_zeros(std::uint64_t{64} << 20),
                                   .method = zip::DEFLATE,
                                   .crc = 0,
                                   .size = 100}});
    // The list also says 100 bytes, so the size check passes and the surplus is noticed only while
    // inflating.
    EXPECT_THROW(updater.extract(archive, body_of({{"a.bin", std::string(100, '\0')}})),
                 zip::ZipError);
    // Output stops at the recorded size instead of being measured after all 64 MiB are on disk.
    EXPECT_LE(fs::file_size(folder / "a.bin"), 100u);
}

TEST_F(Extract, UnreadableMemberLeavesAnExistingTargetUntouched) {
    const std::function<void(test::RawMember&)> changes[] = {
        [](auto& m) { m.method = 14; },             // LZMA
        [](auto& m) { m.flags |= zip::ENCRYPTED; }, // encrypted
    };
    for (const auto& change : changes) {
        // Written anew for each change. Old and new content differ but have the same length, so
        // only reading the file shows whether it was touched.
        test::write_file(folder / "a.txt", "old!!");
        test::write_raw_zip(archive, {changed(test::stored("a.txt", "new!!"), change)});
        EXPECT_THROW(updater.extract(archive, body_of({{"a.txt", "new!!"}})), zip::ZipError);
        // An unsupported method or an encrypted member has to be noticed before the target is
        // opened for writing, since opening would already truncate it.
        EXPECT_EQ(test::read_file(folder / "a.txt"), "old!!");
    }
}

TEST_F(Extract, FileAndPathBeneathItFailOnTheFileSystem) {
    // The list and the archive agree here, so the name check passes; the clash shows only when
    // "data" would have to be a file and a folder at once.
    const test::Tree tree = {{"data", "x"}, {"data/x.bin", "y"}};
    for (bool file_first : {true, false}) {
        SCOPED_TRACE(file_first ? "file first" : "path beneath first");
        fs::remove_all(root / "versions");
        test::ZipBuilder builder(archive);
        if (file_first)
            builder.add("data", "x").add("data/x.bin", "y");
        else
            builder.add("data/x.bin", "y").add("data", "x");
        builder.close();
        EXPECT_THROW(updater.extract(archive, body_of(tree)), std::system_error);
    }
}

// 400 days back is far outside the 24 hours allowed below, so a time taken from the archive cannot
// pass for a fresh one. Likewise the mode 755 would show as an execute bit.
TEST_F(Extract, AppliesNeitherModesNorTimes) {
    const auto past =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - 400 * 86400;
    test::ZipBuilder(archive)
        .add("OstrelinClient.exe", "client", {.mode = 0100755, .mtime = past})
        .close();
    updater.extract(archive, body_of({{"OstrelinClient.exe", "client"}}));
    const fs::path client = folder / "OstrelinClient.exe";
    EXPECT_EQ(fs::status(client).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_GT(fs::last_write_time(client),
              fs::file_time_type::clock::now() - std::chrono::hours(24));
}

TEST_F(Extract, ClosesTheArchiveOnEveryPath) {
    // Linux lists a process's open descriptors in /proc/self/fd.
    auto open_files = [] {
        // Iterating the folder opens a descriptor of its own, which is included in both counts and
        // so cancels out.
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    const auto before = open_files();
    const test::Tree tree = {{"a.txt", "hello"}};
    test::write_zip(archive, tree);
    updater.extract(archive, body_of(tree));
    // The calls from here on fail at successive stages: the names, the size, the digest and
    // finally the archive's own checksum. Each has to close the archive although it leaves by an
    // exception.
    EXPECT_EQ(refusal(body_of({{"b.txt", "hello"}})), "Contenu de mise à jour inattendu");
    EXPECT_EQ(refusal(body_of({{"a.txt", "hello!"}})), "Fichier de mise à jour refusé");
    EXPECT_EQ(refusal(body_of({{"a.txt", "jello"}})), "Fichier de mise à jour altéré");
    test::write_raw_zip(archive,
                        {changed(test::stored("a.txt", "hello"), [](auto& m) { m.crc ^= 1; })});
    EXPECT_THROW(updater.extract(archive, body_of(tree)), zip::ZipError);
    EXPECT_EQ(open_files(), before);
}
