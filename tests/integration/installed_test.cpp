/*
 * Exercises what an Updater keeps on disk, with no server involved: the check of a version folder
 * against its release body, and the records "active.json" and "failed.json". Each test gets its
 * own temporary root and a body describing TREE as serial 5, version 1.2.3, but the files
 * themselves exist only after install(). Tests of the records sign a body with the shared key
 * through release_of() and hand the result to activate() or fail(). What activate() wrote is
 * verified again when local() reads it, so a test can damage the file in between.
 */
#include "support/crypto.hpp"
#include "support/fixtures.hpp"
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace ostrelin;
namespace fs = std::filesystem;

namespace {

// Generated on first use and then shared by the whole process, so that a document signed in
// release_of() verifies against the public key each fixture gives its updater.
const publish::PrivateKey& key() {
    static const publish::PrivateKey k = publish::PrivateKey::generate();
    return k;
}

const test::Tree TREE = {
    {"OstrelinClient.exe", "client"}, {"data/a.bin", "alpha"}, {"données/ß.txt", "é"}};

// The same signed text is used twice: parsed as it stands for the envelope, and verified by
// metadata() for the rest of the Release.
Release release_of(const Json& body) {
    std::string doc = test::document(key(), body);
    return Release{json::parse(doc), metadata(doc, key().public_hex())};
}

// The order of the members matters: root is built from dir, and updater and folder from root. In
// reverse, the updater is destroyed before the temporary folder.
struct Installed : ::testing::Test {
    test::TempDir dir;
    fs::path root = dir / "OstrelinFRLauncher";
    Updater updater{root, key().public_hex()};
    Json body = test::body_for(TREE, 5, "1.2.3");
    fs::path folder = root / "versions" / "1.2.3";

    // Writes the listed files but no active record; checked() needs only the body and the folder.
    void install() { test::write_tree(folder, TREE); }
};

} // namespace

TEST_F(Installed, ConstructionCreatesTheRoot) {
    EXPECT_TRUE(fs::is_directory(root));
    Updater again(root, key().public_hex()); // an existing root is fine
    // Other tests damage files through the fixture's own folder path, so it has to be the one the
    // updater derives from the body.
    EXPECT_EQ(updater.folder(body), folder);
}

TEST_F(Installed, ShaIsTheFileDigest) {
    test::write_file(dir / "f", "abc");
    EXPECT_EQ(sha(dir / "f"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 9,437,191 bytes: two full blocks of 4,194,304 and a last, partial one of 1,048,583.
    std::string big(9 * 1024 * 1024 + 7, 'x'); // spans several 4 MiB blocks
    test::write_file(dir / "big", big);
    EXPECT_EQ(sha(dir / "big"), crypto::sha256_hex(big));
    EXPECT_THROW(sha(dir / "missing"), fs::filesystem_error);
}

TEST_F(Installed, CheckedFindsEveryKindOfDamage) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        bool intact;
    };
    // "alpha!" has six bytes where five are listed, so its size already gives it away. "alphA"
    // keeps the five bytes, and only the digest can tell.
    const Case cases[] = {
        {"untouched", [] {}, true},
        {"extra unlisted file", [&] { test::write_file(folder / "extra.txt", "x"); }, true},
        {"one byte longer", [&] { test::write_file(folder / "data/a.bin", "alpha!"); }, false},
        {"other digest", [&] { test::write_file(folder / "data/a.bin", "alphA"); }, false},
        {"missing", [&] { fs::remove(folder / "data/a.bin"); }, false},
        {"replaced by a folder",
         [&] {
             fs::remove(folder / "data/a.bin");
             fs::create_directory(folder / "data/a.bin");
         },
         false},
        {"replaced by a link to an identical file",
         [&] {
             // The link leads to the very bytes that are listed, so size and digest would both
             // match. The extra file "copy" does no harm, as unlisted files are allowed.
             test::write_file(folder / "copy", "alpha");
             fs::remove(folder / "data/a.bin");
             fs::create_symlink(folder / "copy", folder / "data/a.bin");
         },
         false},
        {"parent folder is a link that escapes",
         [&] {
             // The file outside also has the listed content, which leaves its location as the only
             // reason to fail.
             test::write_tree(dir / "outside", {{"a.bin", "alpha"}});
             fs::remove_all(folder / "data");
             fs::create_directory_symlink(dir / "outside", folder / "data");
         },
         false},
        {"no version folder", [&] { fs::remove_all(folder); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh tree. "outside" lies beyond the root and has to be
        // removed separately.
        fs::remove_all(root / "versions");
        fs::remove_all(dir / "outside");
        install();
        c.damage();
        EXPECT_EQ(updater.checked(body), c.intact);
    }
}

TEST_F(Installed, CheckedAnswersAsAPassInListOrder) {
    // The files are read side by side, yet the first listed entry that is
    // damaged or unreadable decides: a name the system refuses to look up is
    // an error, a damaged file before it makes the answer false.
    install();
    test::write_file(folder / "data/a.bin", "alphA");
    // A name of 300 characters exceeds the usual limit of 255 for one path component, so the
    // lookup fails with an error instead of reporting a missing file.
    Json unreadable = {{"path", std::string(300, 'x')},
                       {"sha256", std::string(64, '0')},
                       {"bytes", 1}};
    Json damaged_first = body, unreadable_first = body;
    damaged_first["files"].push_back(unreadable);
    auto& list = unreadable_first["files"];
    list.insert(list.begin(), unreadable);
    // Repeated because the timing of parallel reads varies, and a single round could give the
    // right answer by luck.
    for (int round = 0; round < 20; ++round) {
        EXPECT_FALSE(updater.checked(damaged_first));
        EXPECT_THROW(updater.checked(unreadable_first), fs::filesystem_error);
    }
}

TEST_F(Installed, CheckedFollowsLinksInsideTheFolder) {
    // A link whose target stays inside the version folder is not an escape,
    // but a listed file that is itself a link still fails.
    install();
    fs::rename(folder / "data", folder / "real-data");
    // A relative target is resolved from the folder that holds the link, so this leads to
    // "real-data" beside it.
    fs::create_directory_symlink("real-data", folder / "data");
    EXPECT_TRUE(updater.checked(body));
}

TEST_F(Installed, InsideComparesWholeComponentsWithoutCase) {
    fs::create_directories(root / "versions" / "1.2.3");
    fs::create_directories(root / "versions" / "1.2.30");
    const fs::path base = root / "versions" / "1.2.3";
    EXPECT_TRUE(inside(base, base / "a" / "b"));
    EXPECT_TRUE(inside(base, base));
    // As plain text "1.2.30" begins with "1.2.3", so comparing characters instead of components
    // would accept this path.
    EXPECT_FALSE(inside(base, root / "versions" / "1.2.30" / "a"));
    EXPECT_FALSE(inside(base, root / "versions"));
    // Spelled out, base / "sibling" / "x" lies below base; it is outside only once the link is
    // resolved to 1.2.30.
    fs::create_directory_symlink(root / "versions" / "1.2.30", base / "sibling");
    EXPECT_FALSE(inside(base, base / "sibling" / "x"));
    // Paths are compared as Windows compares them.
    EXPECT_TRUE(inside(root / "VERSIONS" / "1.2.3", base / "x"));
}

TEST_F(Installed, LocalReadsTheActiveRecord) {
    EXPECT_FALSE(updater.local().has_value());

    Release release = release_of(body);
    // Added after signing and outside the payload, so the signature still holds, and the record
    // must bring the member back unchanged.
    release.envelope["note"] = "carried along";
    updater.activate(release);
    auto active = updater.local();
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->envelope, release.envelope);
    EXPECT_EQ(active->body, body);
    EXPECT_EQ(active->serial(), 5);
}

TEST_F(Installed, LocalFailsOnARecordThatNoLongerVerifies) {
    updater.activate(release_of(body));
    std::string text = test::read_file(root / "active.json");

    Json edited = json::parse(text);
    Json tampered_body = body;
    tampered_body["serial"] = 6;
    // The new payload is well formed and says serial 6, but the signature beside it is still the
    // one made for serial 5.
    edited["payload"] = publish::envelope(key(), publish::payload(tampered_body))["payload"];
    test::write_file(root / "active.json", edited.dump());
    EXPECT_THROW(updater.local(), crypto::SignatureError);

    test::write_file(root / "active.json", "\xEF\xBB\xBF" + text);
    EXPECT_THROW(updater.local(), Json::parse_error);
    test::write_file(root / "active.json", text.substr(0, text.size() / 2));
    EXPECT_THROW(updater.local(), Json::parse_error);
    // Here the record is put back intact, so the key is all that differs.
    Updater other_key(root, publish::PrivateKey::generate().public_hex());
    test::write_file(root / "active.json", text);
    EXPECT_THROW(other_key.local(), crypto::SignatureError);
}

TEST_F(Installed, ActivateReplacesTheRecordWhole) {
    test::write_file(root / "active.tmp", "left over from a crash");
    Release first = release_of(body);
    first.envelope["comment"] = "Ré";
    updater.activate(first);
    std::string written = test::read_file(root / "active.json");
    EXPECT_EQ(written, json::write(first.envelope));
    EXPECT_NE(written.find(R"(, "comment": "R\u00e9"})"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "active.tmp"));
    updater.activate(first);
    EXPECT_EQ(test::read_file(root / "active.json"), written);

    Release second = release_of(test::body_for(TREE, 6, "1.2.4"));
    updater.activate(second);
    EXPECT_EQ(updater.local()->serial(), 6);
}

TEST_F(Installed, ActivateWritesOnlyARecordThatDiffers) {
    // A hard link to the record shows whether it was replaced: a new version
    // is a new file, renamed over the old one.
    Release release = release_of(body);
    updater.activate(release);
    // The second name keeps the first file alive: had any of the repeated calls renamed a new file
    // into place, the two names would no longer be equivalent.
    fs::create_hard_link(root / "active.json", dir / "seen");
    for (int i = 0; i < 20; ++i)
        updater.activate(release);
    EXPECT_TRUE(fs::equivalent(root / "active.json", dir / "seen"));

    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"missing", [&] { fs::remove(root / "active.json"); }},
        {"damaged", [&] { test::write_file(root / "active.json", "{\"payload\""); }},
        {"another release",
         [&] { updater.activate(release_of(test::body_for(TREE, 6, "1.2.4"))); }},
        {"a folder in its place",
         [&] {
             fs::remove(root / "active.json");
             fs::create_directory(root / "active.json");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        // After the failure the same updater must succeed once the folder is gone, so a failed
        // write may not be remembered as done.
        if (fs::is_directory(root / "active.json")) {
            // Cannot be replaced: the error is passed on, to be tried again.
            EXPECT_THROW(updater.activate(release), fs::filesystem_error);
            fs::remove(root / "active.json");
        }
        updater.activate(release);
        EXPECT_EQ(test::read_file(root / "active.json"), json::write(release.envelope));
    }
}

TEST_F(Installed, FailRecordsTheSerialDurably) {
    test::write_file(root / "failed.tmp", "left over from a crash");
    updater.fail(release_of(test::body_for(TREE, 12, "1.2.3")));
    EXPECT_EQ(test::read_file(root / "failed.json"), R"({"serial": 12})");
    EXPECT_FALSE(fs::exists(root / "failed.tmp"));
    // The lower serial 7 replaces 12: the record holds the latest failure, not the highest.
    updater.fail(release_of(test::body_for(TREE, 7, "1.2.3")));
    EXPECT_EQ(test::read_file(root / "failed.json"), R"({"serial": 7})");
}

TEST_F(Installed, WritesPassOnFileSystemErrors) {
    // The two folders block different steps: this one stands where the finished record belongs,
    // the one at "active.tmp" where the temporary file is written.
    fs::create_directory(root / "failed.json");
    EXPECT_THROW(updater.fail(release_of(body)), fs::filesystem_error);
    fs::create_directory(root / "active.tmp");
    EXPECT_THROW(updater.activate(release_of(body)), fs::filesystem_error);
}
