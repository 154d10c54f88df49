// The publisher's tool: keygen, pack and verify, through the library and through
// the real executable, with Python's zipfile and openssl as independent readers.

#include "platform/files.hpp"
#include "platform/places.hpp"
#include "platform/utf8.hpp"
#include "release/pack.hpp"
#include "release/site_check.hpp"
#include "release/verify.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/fixtures.hpp"
#include "support/json.hpp"
#include "support/nginx.hpp"
#include "support/server.hpp"
#include "support/tls.hpp"
#include "support/system.hpp"
#include "support/zip.hpp"
#include "support/zips.hpp"
#include "updater/pieces.hpp"
#include "updater/renewal.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <cstdio>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>

using namespace ostrelin;
namespace fs = std::filesystem;

namespace {

const publish::PrivateKey& key() {
    static const publish::PrivateKey k = publish::PrivateKey::generate();
    return k;
}

// Plain and non-ASCII names, nested folders, an empty file, one of several MiB.
test::Tree sample() {
    std::string big;
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i)
        big += "line " + std::to_string(i) + "\n";
    return {{"OstrelinClient.exe", "client"},
            {"data/a.bin", std::string("\0\1\2\3", 4)},
            {"data/big.txt", big},
            {"données/Straße.txt", "é"},
            {"empty", ""},
            {"日本/🎮.dat", "game"},
            {".config/settings.ini", "[x]"}};
}

fs::path tool() {
    return test::program(test::build_dir() / "tools" / "release" / "ostrelin-release");
}

std::string quoted(const std::string& word) {
    std::string text = "'";
    for (char c : word)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

struct Outcome {
    int status;
    std::string out, err;
};

// Runs a command line through the shell in a scratch folder, capturing both streams.
Outcome shell(const std::string& line) {
    test::TempDir capture;
    std::string command = "(" + line + ") >" + quoted((capture / "out").string()) + " 2>" +
                          quoted((capture / "err").string()) + "; echo $? >" +
                          quoted((capture / "status").string());
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot run " + line);
    return {std::stoi(test::read_file(capture / "status")), test::read_file(capture / "out"),
            test::read_file(capture / "err")};
}

Outcome release_tool(const std::vector<std::string>& arguments) {
    test::TempDir capture;
    int status = test::run(tool(), arguments, capture / "out", capture / "err");
    return {status, test::read_output(capture / "out"), test::read_output(capture / "err")};
}

std::size_t lines(const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
}

std::vector<std::string> problems_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const publish::PackError& refused) {
        return refused.problems();
    }
    ADD_FAILURE() << "pack was not refused";
    return {};
}

bool listed(const std::vector<std::string>& problems, const std::string& text) {
    return std::any_of(problems.begin(), problems.end(),
                       [&](const std::string& p) { return p.find(text) != std::string::npos; });
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct Packing : ::testing::Test {
    test::TempDir dir;
    fs::path source = dir / "source";
    fs::path out = dir / "out";

    publish::Packed pack(std::int64_t serial = 1, const std::string& version = "1.0.0",
                         bool force = false) {
        return publish::pack(key(), serial, version, source, out, force);
    }
};

} // namespace

TEST_F(Packing, RoundTripThroughTheBootstrapsChecksAndTheReader) {
    const test::Tree tree = sample();
    test::write_tree(source, tree);
    publish::Packed packed = pack(7, "2.10.3");

    EXPECT_EQ(packed.archive, out / "launcher-2.10.3.zip");
    EXPECT_EQ(packed.document, out / "stable.json");
    EXPECT_EQ(packed.index, out / "launcher-2.10.3.pieces");
    EXPECT_EQ(entries(out), (std::vector<std::string>{"launcher-2.10.3.pieces",
                                                      "launcher-2.10.3.zip", "stable.json"}));

    // The document players fetch verifies and holds exactly the body made.
    Json body = metadata(platform::read(packed.document), key().public_hex());
    EXPECT_TRUE(json::equal(body, packed.body));
    EXPECT_EQ(body["format"], "zr014-release-v1");
    EXPECT_EQ(body["serial"], 7);
    EXPECT_EQ(body["version"], "2.10.3");
    EXPECT_EQ(body["archive"], "launcher-2.10.3.zip");
    EXPECT_EQ(body["bytes"], fs::file_size(packed.archive));
    EXPECT_EQ(body["sha256"], sha(packed.archive));
    EXPECT_EQ(body["pieces"], (Json{{"name", "launcher-2.10.3.pieces"},
                                    {"bytes", fs::file_size(packed.index)},
                                    {"sha256", sha(packed.index)}}));
    // The payload is compact UTF-8 JSON.
    std::string payload =
        base64::decode(json::parse(platform::read(packed.document))["payload"].get<std::string>());
    EXPECT_EQ(payload, body.dump());
    EXPECT_NE(payload.find("Straße"), std::string::npos);

    // Files in the order of their paths' bytes, each with its own digest and size.
    std::vector<std::string> paths;
    for (const auto& file : files(body)) {
        paths.push_back(file.path);
        ASSERT_TRUE(tree.contains(file.path)) << file.path;
        EXPECT_EQ(file.sha256, crypto::sha256_hex(tree.at(file.path)));
        EXPECT_EQ(file.bytes, tree.at(file.path).size());
    }
    EXPECT_EQ(paths.size(), tree.size());
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));

    // The archive holds the same members, in the same order, with nothing else.
    zip::Archive archive(packed.archive);
    ASSERT_EQ(archive.members().size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const zip::Member& member = archive.members()[i];
        EXPECT_EQ(member.name, paths[i]);
        EXPECT_EQ(member.method, zip::DEFLATE) << member.name;
        bool ascii = std::all_of(member.name.begin(), member.name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        EXPECT_EQ((member.flags & zip::UTF8) != 0, !ascii) << member.name;
        EXPECT_FALSE(member.symlink());
        std::string content;
        zip::Stream stream = archive.open(i);
        char block[65536];
        while (std::size_t got = stream.read(block, sizeof block))
            content.append(block, got);
        EXPECT_EQ(content, tree.at(paths[i])) << member.name;
    }

    // And the bootstrap's extraction takes it.
    EXPECT_NO_THROW(publish::verify_archive(packed.archive, body));
    EXPECT_EQ(publish::summary(body), "ok: serial 7, version 2.10.3, 7 files, an archive of " +
                                          std::to_string(fs::file_size(packed.archive)) + " bytes");
}

TEST_F(Packing, LargeMembersArePackedInPiecesThatJoinIntoOneStream) {
    // Pieces are compressed apart and joined: members of exactly one piece,
    // of several with the text running across their edges, and of none.
    std::string text, noise;
    for (int i = 0; noise.size() < (1u << 20); ++i)
        noise += std::to_string(i * 2654435761u % 1000003);
    noise.resize(1u << 20);
    for (int i = 0; text.size() < 5 * (1u << 20) / 2; ++i)
        text += "ligne " + std::to_string(i % 5000) + " du journal\n";
    // Random bytes, as in compressed images or sounds, go in as stored blocks
    // between compressed ones, in the same stream.
    std::mt19937 random(3);
    std::string mixed(3 * (1u << 20) + 1000, '\0');
    for (auto& c : mixed)
        c = static_cast<char>(random());
    std::copy_n(text.begin(), 1u << 20, mixed.begin() + (1u << 20));
    // Bytes that the rolling hash never cuts, ending where a piece of the
    // longest size does.
    const std::string zeros(2 * pieces::CHUNKING.maximum, '\0');
    const test::Tree tree{{"OstrelinClient.exe", noise}, {"journal.txt", text}, {"vide", ""},
                          {"melange.bin", mixed},        {"zeros.bin", zeros}};
    test::write_tree(source, tree);
    publish::Packed packed = pack();

    // Another reader than the bootstrap's takes it, CRC-32 included.
    Outcome tested = shell("unzip -tq " + quoted(packed.archive.string()));
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
    EXPECT_NO_THROW(publish::verify_archive(packed.archive, packed.body));

    // The index cuts them where the rolling hash does, each piece inflating
    // alone (verify_archive checked that).
    const auto listed = files(packed.body);
    const pieces::Index index = pieces::read(platform::read(packed.index), listed,
                                             fs::file_size(packed.archive));
    EXPECT_EQ(index.chunking, pieces::CHUNKING);
    for (std::size_t m = 0; m < listed.size(); ++m) {
        SCOPED_TRACE(listed[m].path);
        const std::string& content = tree.at(listed[m].path);
        std::size_t at = 0;
        for (const auto& piece : index.members[m].pieces) {
            EXPECT_EQ(piece.size, pieces::cut(reinterpret_cast<const unsigned char*>(content.data()) + at,
                                              content.size() - at, pieces::CHUNKING));
            at += piece.size;
        }
        EXPECT_EQ(at, content.size());
        EXPECT_TRUE(index.members[m].deflated);
    }
    EXPECT_GT(index.members[1].pieces.size(), 8u) << "journal.txt";
}

TEST_F(Packing, TheClientMayBeWrittenInAnyCase) {
    test::write_tree(source, {{"ostrelinCLIENT.EXE", "x"}});
    EXPECT_EQ(pack().body["files"][0]["path"], "ostrelinCLIENT.EXE");
}

TEST_F(Packing, RefusesWhatPlayersWouldRefuseAndListsEveryPath) {
    struct Case {
        const char* name;
        test::Tree tree;
        std::function<void(const fs::path&)> extra;
        std::vector<std::string> expected;
    };
    const std::string client = "OstrelinClient.exe";
    const Case cases[] = {
        {"backslash",
         {{client, ""}, {"a\\b.txt", ""}},
         {},
         {"a\\b.txt: Chemin de mise à jour invalide"}},
        {"colon", {{client, ""}, {"c:d", ""}}, {}, {"c:d: Chemin de mise à jour invalide"}},
        {"reserved names",
         {{client, ""}, {"CON", ""}, {"sub/nul.tar.gz", ""}, {"Com9.log", ""}, {"COM0", ""}},
         {},
         {"CON: Nom de fichier Windows invalide", "sub/nul.tar.gz: Nom de fichier Windows invalide",
          "Com9.log: Nom de fichier Windows invalide"}},
        {"trailing dot and space, forbidden characters",
         {{client, ""}, {"dir./x", ""}, {"y ", ""}, {"what?", ""}},
         {},
         {"dir./x: Nom de fichier Windows invalide", "y : Nom de fichier Windows invalide",
          "what?: Nom de fichier Windows invalide"}},
        {"case-folded duplicates",
         {{client, ""},
          {"Data/A.bin", "1"},
          {"data/a.bin", "2"},
          {"Straße.txt", ""},
          {"STRASSE.TXT", ""}},
         {},
         {"Fichier de mise à jour invalide (the same name as Data/A.bin once case is folded)",
          "Fichier de mise à jour invalide (the same name as STRASSE.TXT once case is folded)"}},
        {"names that Windows makes one file",
         {{client, ""}, {"data/i.txt", "1"}, {"data/ı.txt", "2"}},
         {},
         {"Fichier de mise à jour invalide (the same name as data/i.txt on Windows)"}},
        {"client only in a subfolder",
         {{"bin/OstrelinClient.exe", ""}},
         {},
         {"Lanceur absent de la mise à jour (no OstrelinClient.exe at the top of"}},
        {"links to a file and to a folder",
         {{client, ""}, {"real/x", ""}},
         [](const fs::path& s) {
             fs::create_symlink("real/x", s / "file-link");
             fs::create_directory_symlink("real", s / "folder-link");
             fs::create_symlink("missing", s / "dangling");
         },
         {"file-link: a symbolic link", "folder-link: a symbolic link",
          "dangling: a symbolic link"}},
        {"a named pipe",
         {{client, ""}},
         [](const fs::path& s) {
             ASSERT_EQ(shell("mkfifo " + quoted((s / "pipe").string())).status, 0);
         },
         {"pipe: not a regular file"}},
        {"a file larger than a release may be",
         {{client, ""}},
         [](const fs::path& s) {
             test::write_file(s / "huge.bin", "");
             fs::resize_file(s / "huge.bin", MAX_RELEASE + 1); // sparse: nothing is read
         },
         {"huge.bin: Fichier de mise à jour invalide (838860801 bytes; a file may have at most "
          "838860800)"}},
        {"a name that is not UTF-8",
         {{client, ""}, {"bad\xff.bin", ""}},
         {},
         {"bad\xff.bin: the name is not valid UTF-8"}},
        {"an empty tree",
         {},
         [](const fs::path& s) { fs::create_directories(s / "only/folders"); },
         {"Liste de fichiers invalide (no files to pack)", "Lanceur absent de la mise à jour"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(source);
        fs::create_directories(source);
        test::write_tree(source, c.tree);
        if (c.extra) c.extra(source);
        auto problems = problems_of([&] { pack(); });
        for (const auto& text : c.expected)
            EXPECT_TRUE(listed(problems, text)) << text;
        EXPECT_EQ(problems.size(), c.expected.size());
        EXPECT_TRUE(entries(out).empty()) << "nothing is written for a refused tree";
    }
}

TEST_F(Packing, RefusesASourceThatHoldsAPrivateKey) {
    // Its own signing key, with comments before the PEM block that make it too
    // long to be read as a key file; and keys of other kinds.
    std::string long_key = std::string(70'000, '#') + "\n" + key().pem();
    auto block = [&](const std::string& label) {
        return "-----BEGIN " + label + "-----\nMIGHAgEAMBMGByqGSM49AgEG\n-----END " + label +
               "-----\n";
    };
    test::write_tree(source, {{"OstrelinClient.exe", "client"},
                              {"keys/release.key", long_key},
                              {"data/release-copy.pem", key().pem()},
                              {"certs/server.key", block("EC PRIVATE KEY")},
                              {"certs/bundle.pem", block("CERTIFICATE") + block("RSA PRIVATE KEY")},
                              {"certs/encrypted.pem", block("ENCRYPTED PRIVATE KEY")},
                              {"certs/ca.pem", block("CERTIFICATE")},
                              {"certs/public.pem", block("PUBLIC KEY")},
                              {"notes.txt", "-----BEGIN PRIVATE KEY----- is how a key file starts"}});
    const fs::path key_file = source / "keys/release.key";
    Outcome run = release_tool({"pack", "--key", key_file.string(), "--serial", "1", "--version",
                                "1.0.0", source.string(), out.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "certs/bundle.pem: a PEM private key; keep it out of the release\n"
              "certs/encrypted.pem: a PEM private key; keep it out of the release\n"
              "certs/server.key: a PEM private key; keep it out of the release\n"
              "data/release-copy.pem: a PEM private key; keep it out of the release\n"
              "keys/release.key: the private key that signs this release (--key); keep it out "
              "of the release\n");
    EXPECT_TRUE(entries(out).empty());
}

TEST_F(Packing, AtMostThreeThousandFiles) {
    test::Tree tree{{"OstrelinClient.exe", ""}};
    for (int i = 1; i < 3000; ++i)
        tree["f/" + std::to_string(i)] = std::to_string(i);
    test::write_tree(source, tree);
    EXPECT_EQ(pack().body["files"].size(), 3000u);

    test::write_file(source / "one-more", "");
    auto problems = problems_of([&] { pack(2); });
    EXPECT_EQ(problems,
              (std::vector<std::string>{
                  "Liste de fichiers invalide (3001 files; a release may have at most 3000)"}));
}

TEST_F(Packing, RefusesASerialNotAboveThePublishedOneUnlessForced) {
    test::write_tree(source, {{"OstrelinClient.exe", "1"}});
    pack(5, "1.0.0");
    const std::string published = platform::read(out / "stable.json");

    for (std::int64_t serial : {5, 4}) {
        auto problems = problems_of([&] { pack(serial, "1.0.1"); });
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_TRUE(listed(problems, "holds serial 5")) << problems[0];
        EXPECT_EQ(platform::read(out / "stable.json"), published);
        EXPECT_EQ(entries(out), (std::vector<std::string>{"launcher-1.0.0.pieces",
                                                          "launcher-1.0.0.zip", "stable.json"}));
    }
    // Problems of the tree and of the serial come together.
    test::write_file(source / "CON", "");
    auto problems = problems_of([&] { pack(3); });
    EXPECT_EQ(problems.size(), 2u);
    fs::remove(source / "CON");

    EXPECT_EQ(pack(6, "1.0.1").body["serial"], 6);
    EXPECT_EQ(pack(2, "1.0.2", true).body["serial"], 2);
    EXPECT_EQ(metadata(platform::read(out / "stable.json"), key().public_hex())["serial"], 2);

    // A document whose serial cannot be read is not replaced without --force either.
    test::write_file(out / "stable.json", "{not json");
    EXPECT_TRUE(listed(problems_of([&] { pack(9); }), "cannot read the serial"));
    EXPECT_EQ(pack(9, "1.0.3", true).body["serial"], 9);
}

TEST_F(Packing, RefusesThePublishedVersionWithOtherFilesUnlessAllowed) {
    test::write_tree(source, {{"OstrelinClient.exe", "1"}, {"data/a", "a"}});
    pack(1, "1.0.0");
    // The same files signed again under a new serial are the same release.
    EXPECT_EQ(pack(2, "1.0.0").body["serial"], 2);
    const std::string published = platform::read(out / "stable.json");
    const std::string archive = platform::read(out / "launcher-1.0.0.zip");

    test::write_file(source / "data" / "a", "b");
    auto problems = problems_of([&] { pack(3, "1.0.0"); });
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(listed(problems, "serial 2 published version 1.0.0 with other files")) << problems[0];
    EXPECT_EQ(platform::read(out / "stable.json"), published);
    EXPECT_EQ(platform::read(out / "launcher-1.0.0.zip"), archive);
    EXPECT_EQ(entries(out), (std::vector<std::string>{"launcher-1.0.0.pieces",
                                                      "launcher-1.0.0.zip", "stable.json"}));

    EXPECT_EQ(pack(3, "1.0.1").body["version"], "1.0.1");
    test::write_file(source / "data" / "a", "c");
    // Allowed, but not over the archive already made: caches keep its old bytes.
    problems = problems_of([&] { publish::pack(key(), 4, "1.0.1", source, out, false, true); });
    EXPECT_TRUE(listed(problems, "launcher-1.0.1.zip: already there with other bytes"));
    fs::remove(out / "launcher-1.0.1.zip");
    fs::remove(out / "launcher-1.0.1.pieces");
    EXPECT_EQ(publish::pack(key(), 4, "1.0.1", source, out, false, true).body["serial"], 4);
}

TEST_F(Packing, AnInterruptedRunLeavesThePublishedReleaseAlone) {
    test::write_tree(source, {{"OstrelinClient.exe", "1"}});
    pack(1, "1.0.0");
    const std::string published = platform::read(out / "stable.json");
    const std::string archive = platform::read(out / "launcher-1.0.0.zip");
    const std::string index = platform::read(out / "launcher-1.0.0.pieces");

    test::write_tree(source, {{"OstrelinClient.exe", "2"}, {"more.bin", std::string(300000, 'm')}});
    for (auto stage :
         {publish::PackProgress::Stage::packing, publish::PackProgress::Stage::checking}) {
        auto interrupt = [&](const publish::PackProgress& progress) {
            if (progress.stage == stage && progress.bytes > 0)
                throw std::runtime_error("interrupted");
        };
        EXPECT_THROW(publish::pack(key(), 2, "1.0.0", source, out, false, false, interrupt),
                     std::runtime_error);
        EXPECT_EQ(entries(out), (std::vector<std::string>{"launcher-1.0.0.pieces",
                                                          "launcher-1.0.0.zip", "stable.json"}));
        EXPECT_EQ(platform::read(out / "stable.json"), published);
        EXPECT_EQ(platform::read(out / "launcher-1.0.0.zip"), archive);
        EXPECT_EQ(platform::read(out / "launcher-1.0.0.pieces"), index);
    }
}

TEST(Versions, OnlyOneSpellingOfEachVersionIsPacked) {
    // Players compare versions as numbers: 1.2.3 and 01.2.3 would be one
    // version in two folders.
    const std::pair<const char*, bool> cases[] = {
        {"1.2.3", true},   {"0.0.0", true},   {"10.200.3000", true}, {"1.0.30", true},
        {"01.2.3", false}, {"1.2.03", false}, {"1.00.3", false},     {"1.2.3.", false},
        {"00.1.1", false}, {"1.2", false},
    };
    for (const auto& [version, accepted] : cases)
        EXPECT_EQ(publish::publishable_version(version), accepted) << version;
}

// What passed before and broke every player: each refused before anything is
// written, with what to do instead.
TEST(ReleaseTool, PackRefusesWhatWouldBreakEveryPlayer) {
    const publish::PrivateKey other = publish::PrivateKey::generate();
    // A minimal Windows program: "MZ", the PE header's offset, "PE\0\0".
    std::string windows(256, '\0');
    windows.replace(0, 2, "MZ");
    windows[0x3c] = static_cast<char>(0x80);
    windows.replace(0x80, 4, std::string("PE\0\0", 4));

    struct Case {
        const char* name;
        // Run before the pack under test, in dir, with source and out.
        std::function<void(const fs::path& dir)> before;
        std::vector<std::string> arguments; // after "pack --key KEY --serial 2 --version V"
        std::string key = "key.pem";
        std::string version = "1.1.0";
        int status = 1;
        std::string err; // a part of the error output
        bool warns = false;
    };
    const auto packed_first = [](const fs::path& dir) {
        publish::pack(key(), 1, "1.0.0", dir / "source", dir / "out");
    };
    const Case cases[] = {
        {"a key that did not sign the published release", packed_first, {}, "other.pem", "1.1.0", 1,
         "stable.json: signed with another key than"},
        {"the way out is named", packed_first, {}, "other.pem", "1.1.0", 1,
         "run 'ostrelin-release rotate --key OLD_KEY_FILE --new " + other.public_hex()},
        {"the deployment's key is not the signing one", {}, {"--public-key", other.public_hex()},
         "key.pem", "1.1.0", 1, "--public-key " + other.public_hex() + " is not the key of"},
        {"the deployment's key leads to the signing one through the chain",
         [&](const fs::path& dir) { publish::rotate(other, key().public_hex(), dir / "out"); },
         {"--public-key", other.public_hex()}, "key.pem", "1.1.0", 0, ""},
        {"the chain does not start at the deployment's key",
         [&](const fs::path& dir) {
             publish::rotate(publish::PrivateKey::generate(), key().public_hex(), dir / "out");
         },
         {"--public-key", other.public_hex()}, "key.pem", "1.1.0", 1, "does not lead from it to"},
        {"an archive of the same name with other bytes",
         [&](const fs::path& dir) {
             packed_first(dir);
             test::write_file(dir / "source" / "more.txt", "more");
         },
         {"--same-version"}, "key.pem", "1.0.0", 1,
         "launcher-1.0.0.zip: already there with other bytes"},
        {"the same archive again", packed_first, {}, "key.pem", "1.0.0", 0, ""},
        {"OUT_DIR is SOURCE_DIR", {}, {"=source"}, "key.pem", "1.1.0", 1,
         "OUT_DIR is inside SOURCE_DIR"},
        {"OUT_DIR inside SOURCE_DIR", {}, {"=source/out"}, "key.pem", "1.1.0", 1,
         "OUT_DIR is inside SOURCE_DIR"},
        {"SOURCE_DIR inside OUT_DIR",
         [](const fs::path& dir) {
             fs::create_directories(dir / "out");
             fs::rename(dir / "source", dir / "out" / "source");
         },
         {"=out/source", "=out"}, "key.pem", "1.1.0", 1, "SOURCE_DIR is inside OUT_DIR"},
        {"a client that is not a Windows program",
         [](const fs::path& dir) { test::write_file(dir / "source" / "OstrelinClient.exe", "#!/bin/sh\n"); },
         {}, "key.pem", "1.1.0", 0, "warning: OstrelinClient.exe: not a Windows program", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::write_tree(dir / "source", {{"OstrelinClient.exe", windows}});
        test::write_file(dir / "key.pem", key().pem());
        test::write_file(dir / "other.pem", other.pem());
        if (c.before) c.before(dir.path());
        std::vector<std::string> arguments{"pack", "--key", (dir / c.key).string(), "--serial",
                                           "2", "--version", c.version};
        std::vector<std::string> folders;
        for (const auto& argument : c.arguments)
            if (argument.starts_with("="))
                folders.push_back((dir / argument.substr(1)).string());
            else
                arguments.push_back(argument);
        if (folders.empty()) folders.push_back((dir / "out").string());
        if (folders.size() == 1) folders.insert(folders.begin(), (dir / "source").string());
        arguments.insert(arguments.end(), folders.begin(), folders.end());
        const fs::path out = folders[1];
        std::map<std::string, std::string> before;
        for (const auto& name : entries(out))
            if (fs::is_regular_file(out / name)) before[name] = test::read_file(out / name);

        Outcome run = release_tool(arguments);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("warning:") != std::string::npos, c.warns) << run.err;
        if (c.status != 0) {
            std::map<std::string, std::string> after;
            for (const auto& name : entries(out))
                if (fs::is_regular_file(out / name)) after[name] = test::read_file(out / name);
            EXPECT_EQ(after, before) << "a refused pack changes nothing";
        }
    }
}

// An interrupted pack takes its temporary files with it.
TEST(ReleaseTool, AnInterruptedPackLeavesNoTemporaryFile) {
    test::TempDir dir;
    test::write_file(dir / "key.pem", key().pem());
    ASSERT_EQ(shell("mkdir -p " + quoted((dir / "source").string()) + " && head -c 48000000 "
                    "/dev/urandom >" + quoted((dir / "source/OstrelinClient.exe").string()))
                  .status,
              0);
    const fs::path out = dir / "out";
    for (const char* signal : {"INT", "TERM"}) {
        SCOPED_TRACE(signal);
        // Stopped once its archive is being written, within ten seconds:
        // while libzip writes its own temporary file and once that is ours
        // (".tmp" then ends the name), together a fraction of a second.
        const std::string command =
            quoted(tool().string()) + " pack --key " + quoted((dir / "key.pem").string()) +
            " --serial 1 --version 1.0.0 " + quoted((dir / "source").string()) + " " +
            quoted(out.string()) + " & pid=$!; for i in $(seq 1000); do ls -a " +
            quoted(out.string()) + " 2>/dev/null | grep -q '[.]tmp' && break; sleep 0.01; done; "
            "kill -" + signal + " $pid; wait $pid; echo status $?";
        Outcome run = shell(command);
        EXPECT_EQ(run.out, "status 130\n") << run.err;
        EXPECT_NE(run.err.find("interrupted; nothing was published"), std::string::npos) << run.err;
        EXPECT_EQ(entries(out), std::vector<std::string>{});
    }
}

// One that was killed leaves them to the next pack, which removes those that
// no pack is writing any more.
TEST(ReleaseTool, APackRemovesWhatKilledPacksLeft) {
    test::TempDir dir;
    test::write_tree(dir / "source", {{"OstrelinClient.exe", "client"}});
    test::write_file(dir / "key.pem", key().pem());
    const fs::path out = dir / "out";
    fs::create_directories(out);
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const char* name : {".launcher-0.9.0.zip.1.tmp", ".stable.json.2.tmp", ".launcher-0.9.0.pieces.3.tmp",
                             ".other.tmp", ".launcher-0.9.1.zip.4.tmp"}) {
        test::write_file(out / name, "left");
        if (std::string(name) != ".launcher-0.9.1.zip.4.tmp") fs::last_write_time(out / name, old);
    }
    Outcome packed = release_tool({"pack", "--key", (dir / "key.pem").string(), "--serial", "1",
                                   "--version", "1.0.0", (dir / "source").string(), out.string()});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(entries(out), (std::vector<std::string>{".launcher-0.9.1.zip.4.tmp", ".other.tmp",
                                                      "launcher-1.0.0.pieces", "launcher-1.0.0.zip",
                                                      "stable.json"}));
}

TEST(ReleaseTool, KeygenPackVerifyAndIndependentReaders) {
    test::TempDir dir;
    test::write_tree(dir / "source", sample());

    Outcome made = release_tool({"keygen", (dir / "key.pem").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string public_key = made.out.substr(0, made.out.find('\n'));
    EXPECT_EQ(made.out, public_key + "\n");
    EXPECT_EQ(public_key.size(), 64u);
    EXPECT_TRUE(std::all_of(public_key.begin(), public_key.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));
    EXPECT_EQ(fs::status(dir / "key.pem").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string pem = test::read_file(dir / "key.pem");
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8";
    EXPECT_EQ(publish::PrivateKey::load(dir / "key.pem").public_hex(), public_key);

    Outcome packed =
        release_tool({"pack", "--key", (dir / "key.pem").string(), "--serial", "3",
                      "--version=1.4.12", (dir / "source").string(), (dir / "out").string()});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_NE(packed.out.find("launcher-1.4.12.zip"), std::string::npos);
    // The three files to upload, the document that names the others last.
    EXPECT_NE(packed.out.find("wrote " + (dir / "out" / "launcher-1.4.12.pieces").string()),
              std::string::npos) << packed.out;
    EXPECT_NE(packed.out.find("next: upload launcher-1.4.12.zip, then launcher-1.4.12.pieces, "
                              "then stable.json last"),
              std::string::npos) << packed.out;
    const fs::path archive = dir / "out" / "launcher-1.4.12.zip";
    const fs::path document = dir / "out" / "stable.json";

    Outcome verified = release_tool(
        {"verify", "--public-key", public_key, "--archive", archive.string(), document.string()});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out, "ok: serial 3, version 1.4.12, 7 files, an archive of " +
                                std::to_string(fs::file_size(archive)) + " bytes\n");

    // openssl checks the signature over the exact payload bytes with the public key as PEM.
    Json envelope = json::parse(platform::read(document));
    test::write_file(dir / "payload", base64::decode(envelope["payload"].get<std::string>()));
    test::write_file(dir / "signature", base64::decode(envelope["signature"].get<std::string>()));
    const std::string spki = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    std::string raw;
    for (std::size_t i = 0; i < 64; i += 2)
        raw.push_back(static_cast<char>(std::stoi(public_key.substr(i, 2), nullptr, 16)));
    test::write_file(dir / "public.pem", "-----BEGIN PUBLIC KEY-----\n" +
                                             base64::encode(spki + raw) +
                                             "\n-----END PUBLIC KEY-----\n");
    std::string openssl = "openssl pkeyutl -verify -pubin -inkey " +
                          quoted((dir / "public.pem").string()) + " -rawin -in " +
                          quoted((dir / "payload").string()) + " -sigfile " +
                          quoted((dir / "signature").string());
    Outcome checked = shell(openssl);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    test::write_file(dir / "payload", base64::decode(envelope["payload"].get<std::string>()) + " ");
    EXPECT_NE(shell(openssl).status, 0) << "openssl must refuse other bytes";

    // Python's zipfile reads every member, its flags and its content.
    test::write_file(dir / "read.py", R"(
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    raw = open(sys.argv[1], "rb").read()
    data = lambda i: i.header_offset + 30 + int.from_bytes(raw[i.header_offset + 26:i.header_offset + 28], "little") \
        + int.from_bytes(raw[i.header_offset + 28:i.header_offset + 30], "little")
    print(json.dumps([{"path": i.filename, "utf8": bool(i.flag_bits & 0x800),
                       "method": i.compress_type, "dir": i.is_dir(), "bytes": i.file_size,
                       "data": data(i), "compressed": i.compress_size,
                       "sha256": hashlib.sha256(z.read(i)).hexdigest()} for i in z.infolist()]))
)");
    Outcome python =
        shell("python3 " + quoted((dir / "read.py").string()) + " " + quoted(archive.string()));
    ASSERT_EQ(python.status, 0) << python.err;
    Json members = json::parse(python.out);
    Json body = metadata(platform::read(document), public_key);
    ASSERT_EQ(members.size(), body["files"].size());
    // The piece index places each member's data where Python finds it.
    const pieces::Index index = pieces::read(platform::read(dir / "out" / "launcher-1.4.12.pieces"),
                                             files(body), fs::file_size(archive));
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Json& file = body["files"][i];
        std::string path = file["path"];
        SCOPED_TRACE(path);
        EXPECT_EQ(members[i]["path"], path);
        EXPECT_EQ(members[i]["sha256"], file["sha256"]);
        EXPECT_EQ(members[i]["bytes"], file["bytes"]);
        EXPECT_EQ(members[i]["method"], 8);
        EXPECT_EQ(members[i]["data"], index.members[i].offset);
        std::uint64_t compressed = 0;
        for (const auto& piece : index.members[i].pieces)
            compressed += piece.length;
        EXPECT_EQ(members[i]["compressed"], compressed);
        EXPECT_EQ(members[i]["dir"], false);
        bool ascii = std::all_of(path.begin(), path.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        EXPECT_EQ(members[i]["utf8"], !ascii);
    }
}

// Publishers' folders are named in any script: the tool takes and reports
// them whole.
TEST(ReleaseTool, PathsInAnyScript) {
    test::TempDir dir;
    const fs::path folder = dir / test::utf8_path("données 日本");
    test::write_tree(folder / "source", {{"OstrelinClient.exe", "client"}});
    const std::string key = platform::utf8(folder / "key.pem");
    Outcome made = release_tool({"keygen", key});
    ASSERT_EQ(made.status, 0) << made.err;
    Outcome packed = release_tool({"pack", "--key", key, "--serial", "1", "--version", "1.0.0",
                                   platform::utf8(folder / "source"),
                                   platform::utf8(folder / "out")});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_NE(packed.out.find(platform::utf8(folder / "out" / "launcher-1.0.0.zip")),
              std::string::npos)
        << packed.out;
    EXPECT_TRUE(fs::exists(folder / "out" / "stable.json"));
}

TEST(ReleaseTool, KeygenNeverReplacesAFile) {
    test::TempDir dir;
    test::write_file(dir / "key.pem", "precious");
    fs::create_symlink(dir / "elsewhere.pem", dir / "link.pem");
    for (const char* name : {"key.pem", "link.pem"}) {
        SCOPED_TRACE(name);
        Outcome run = release_tool({"keygen", (dir / name).string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(lines(run.err), 1u) << run.err;
    }
    EXPECT_EQ(test::read_file(dir / "key.pem"), "precious");
    EXPECT_FALSE(fs::exists(dir / "elsewhere.pem")) << "the link is not followed";
}

TEST(ReleaseTool, PackReportsEveryProblemAndExitsOne) {
    test::TempDir dir;
    test::write_tree(dir / "source",
                     {{"bin/OstrelinClient.exe", ""}, {"AUX.txt", ""}, {"a\\b", ""}});
    test::write_file(dir / "key.pem", key().pem());
    Outcome run =
        release_tool({"pack", "--key", (dir / "key.pem").string(), "--serial", "1", "--version",
                      "1.0.0", (dir / "source").string(), (dir / "out").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("AUX.txt: Nom de fichier Windows invalide\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("a\\b: Chemin de mise à jour invalide\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Lanceur absent de la mise à jour"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// The later bootstrap of the build: a Linux program here, a Windows one under Wine.
TEST(ReleaseTool, PackCarriesABootstrapProgramWithTheVersionItStates) {
    test::TempDir dir;
    const fs::path program =
        test::program(test::build_dir() / "src" / "bootstrap" / "ostrelin-bootstrap-next");
    const std::string system(platform::system_name());
    const std::string path = "bootstrap/" + platform::utf8(program.filename());
    test::write_tree(dir / "source", {{"OstrelinClient.exe", "client"}});
    test::write_file(dir / "key.pem", key().pem());
    auto pack = [&](const fs::path& carried, const char* serial) {
        return release_tool({"pack", "--key", (dir / "key.pem").string(), "--serial", serial,
                             "--version", std::string("1.0.") + serial, "--bootstrap",
                             carried.string(), (dir / "source").string(), (dir / "out").string()});
    };

    Outcome packed = pack(program, "1");
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_NE(packed.out.find("carries the " + system + " bootstrap 99.0.0 as " + path),
              std::string::npos)
        << packed.out;
    const Json body = metadata(test::read_file(dir / "out" / "stable.json"), key().public_hex());
    EXPECT_EQ(body.at("bootstrap"), (Json{{system, {{"path", path}, {"version", "99.0.0"}}}}));
    const auto found = carried(body, system);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->file.sha256, crypto::sha256_hex(test::read_file(program)));
    Outcome verified = release_tool({"verify", "--public-key", key().public_hex(), "--archive",
                                     (dir / "out" / "launcher-1.0.1.zip").string(),
                                     (dir / "out" / "stable.json").string()});
    EXPECT_EQ(verified.status, 0) << verified.err;

    // What is no program, and a source that has a file where it goes.
    test::write_file(dir / "notes.txt", "not a program");
    Outcome refused = pack(dir / "notes.txt", "2");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("neither a Windows nor a Linux program"), std::string::npos)
        << refused.err;
    test::write_file(dir / "source" / test::utf8_path(path), "taken");
    refused = pack(program, "2");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(path + ": the source has a file where the bootstrap program goes"),
              std::string::npos)
        << refused.err;
}

TEST(ReleaseTool, VerifyRefusesTamperedOrForeignReleases) {
    test::TempDir dir;
    const test::Tree tree = {{"OstrelinClient.exe", "client"}, {"data/x.bin", "data"}};
    test::write_tree(dir / "source", tree);
    publish::Packed packed = publish::pack(key(), 4, "1.0.0", dir / "source", dir / "out");
    const Json envelope = json::parse(platform::read(packed.document));
    const std::string public_key = key().public_hex();

    // Flips one Base64 character, keeping the text valid Base64.
    auto flipped = [](std::string text, std::size_t at) {
        text[at] = text[at] == 'A' ? 'B' : 'A';
        return text;
    };
    Json payload = envelope, signature = envelope;
    payload["payload"] = flipped(envelope["payload"], 10);
    signature["signature"] = flipped(envelope["signature"], 10);
    test::write_file(dir / "payload.json", payload.dump());
    test::write_file(dir / "signature.json", signature.dump());
    // Correctly signed, but not a body players accept.
    Json head = packed.body;
    head["format"] = "zr014-release-v2";
    test::write_file(dir / "head.json", test::document(key(), head));
    // An archive that matches the document's digest but not its listed file.
    test::write_zip(dir / "other.zip", {{"OstrelinClient.exe", "client"}, {"data/x.bin", "DATA"}});
    Json altered =
        test::body_for(tree, 5, "1.0.0", sha(dir / "other.zip"), fs::file_size(dir / "other.zip"));
    test::write_file(dir / "altered.json", test::document(key(), altered));
    std::string bytes = platform::read(packed.archive);
    bytes[bytes.size() / 2] ^= 1;
    test::write_file(dir / "damaged.zip", bytes);

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string message; // exact, or empty for the signature layer's own text
    };
    const std::string other_key = publish::PrivateKey::generate().public_hex();
    const std::string document = packed.document.string();
    const Case cases[] = {
        {"tampered payload", {"--public-key", public_key, (dir / "payload.json").string()}, ""},
        {"tampered signature", {"--public-key", public_key, (dir / "signature.json").string()}, ""},
        {"another key", {"--public-key", other_key, document}, ""},
        {"a body players refuse",
         {"--public-key", public_key, (dir / "head.json").string()},
         "Version de mise à jour invalide"},
        {"a damaged archive",
         {"--public-key", public_key, "--archive", (dir / "damaged.zip").string(), document},
         "La mise à jour est incomplète ou altérée"},
        {"an archive whose file differs from the list",
         {"--public-key", public_key, "--archive", (dir / "other.zip").string(),
          (dir / "altered.json").string()},
         "Fichier de mise à jour altéré"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"verify"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        Outcome run = release_tool(arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(lines(run.err), 1u) << run.err;
        if (!c.message.empty())
            EXPECT_NE(run.err.find(": refused: \"" + c.message + "\", as players' bootstraps refuse it\n"),
                      std::string::npos)
                << run.err;
        else
            EXPECT_NE(run.err.find(": refused: "), std::string::npos) << run.err;
    }
    EXPECT_EQ(release_tool({"verify", "--public-key", public_key, document}).status, 0);
}

TEST(ReleaseTool, VerifyRefusesATamperedIndexNamingTheMemberAndThePiece) {
    test::TempDir dir;
    std::string text;
    for (int i = 0; text.size() < 3 * (1u << 20) / 2; ++i)
        text += "ligne " + std::to_string(i * 7919 % 100003) + " du journal\n";
    test::write_tree(dir / "source", {{"OstrelinClient.exe", "client"}, {"journal.txt", text}});
    const publish::Packed packed = publish::pack(key(), 1, "1.0.0", dir / "source", dir / "out");
    const std::string public_key = key().public_hex();
    const auto listed = files(packed.body);
    const std::string good = platform::read(packed.index);
    const pieces::Index index = pieces::read(good, listed, fs::file_size(packed.archive));
    ASSERT_EQ(listed[1].path, "journal.txt");
    ASSERT_GT(index.members[1].pieces.size(), 3u);

    // Index bytes, signed into the document as pack would sign them, or not.
    auto changed = [&](const std::function<void(pieces::Index&)>& change) {
        pieces::Index copy = index;
        change(copy);
        return pieces::write(copy, listed);
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool signed_anew;
        std::string message; // the start of the line after the index's name
    };
    const Case cases[] = {
        {"one piece's digest",
         changed([](pieces::Index& i) { i.members[1].pieces[2].sha256[0] ^= 1; }), true,
         "journal.txt: piece 3: its bytes are not the ones its digest names"},
        {"two lengths, the member's total kept",
         changed([](pieces::Index& i) {
             auto& p = i.members[1].pieces;
             p[0].length += 1;
             p[1].offset += 1;
             p[1].length -= 1;
         }),
         true, "journal.txt: piece 1: "},
        {"a length", changed([](pieces::Index& i) { i.members[1].pieces.back().length += 1; }),
         true, "journal.txt: its pieces hold "},
        {"a member's offset",
         changed([](pieces::Index& i) {
             i.members[1].offset += 1;
             for (auto& p : i.members[1].pieces)
                 p.offset += 1;
         }),
         true, "journal.txt: its data starts at byte "},
        {"a truncated file", good.substr(0, good.size() - 10), false,
         std::to_string(good.size() - 10) + " bytes, not the " + std::to_string(good.size())},
        {"a truncated file signed anew", good.substr(0, good.size() - 10), true,
         "piece index: ends inside a digest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(packed.index, c.bytes);
        Json body = packed.body;
        if (c.signed_anew)
            body["pieces"] = {{"name", "launcher-1.0.0.pieces"},
                              {"bytes", c.bytes.size()},
                              {"sha256", crypto::sha256_hex(c.bytes)}};
        test::write_file(packed.document, test::document(key(), body));
        Outcome run = release_tool({"verify", "--public-key", public_key, "--archive",
                                    packed.archive.string(), packed.document.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(lines(run.err), 1u) << run.err;
        EXPECT_TRUE(run.err.starts_with("launcher-1.0.0.pieces: " + c.message)) << run.err;
    }
    fs::remove(packed.index);
    Outcome missing = release_tool({"verify", "--public-key", public_key, "--archive",
                                    packed.archive.string(), packed.document.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("launcher-1.0.0.pieces: cannot be read")) << missing.err;

    test::write_file(packed.index, good);
    test::write_file(packed.document, test::document(key(), packed.body));
    Outcome accepted = release_tool({"verify", "--public-key", public_key, "--archive",
                                     packed.archive.string(), packed.document.string()});
    EXPECT_EQ(accepted.status, 0) << accepted.err;
}

TEST(ReleaseTool, RefusesKeysThatAnyoneCanSignForInOneLine) {
    test::TempDir dir;
    test::write_tree(dir / "source", {{"OstrelinClient.exe", "client"}});
    publish::Packed packed = publish::pack(key(), 1, "1.0.0", dir / "source", dir / "out");
    for (const std::string& unusable :
         {std::string(64, '0'), "01" + std::string(62, '0'), "ed" + std::string(60, 'f') + "7f"}) {
        SCOPED_TRACE(unusable);
        for (const auto& arguments :
             {std::vector<std::string>{"verify", "--public-key", unusable,
                                       packed.document.string()},
              std::vector<std::string>{"install", "--base", "https://127.0.0.1:9/",
                                       "--public-key", unusable, "--root",
                                       (dir / "root").string()}}) {
            Outcome run = release_tool(arguments);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(lines(run.err), 1u) << run.err;
            EXPECT_TRUE(run.err.starts_with("--public-key: unusable Ed25519 public key")) << run.err;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "root"));
}

TEST(ReleaseTool, CheckConfigAcceptsWhatTheBootstrapStartsWith) {
    test::TempDir dir;
    const std::string good = key().public_hex();
    struct Case {
        const char* name;
        std::string text;
        std::string reason; // a part of the one-line reason; empty when accepted
    };
    struct Config {
        const char* name;
        std::string text;
        std::string reason;  // a part of the one-line reason; empty when accepted
        std::string warning; // a part of a warning line, when one is expected
    };
    auto with_base = [&](const std::string& base) {
        return R"({"public_key": ")" + good + R"(", "downloads_base": ")" + base + R"("})";
    };
    const Config cases[] = {
        {"a real key and a base", with_base("https://h/d/"), "", ""},
        {"a base with a port and an address", with_base("https://127.0.0.1:8443/"), "", ""},
        {"the placeholder", R"({"public_key": ")" + std::string(64, '0') + R"("})",
         "unusable Ed25519 public key", ""},
        {"no key", R"({"downloads_base": ""})", "no \"public_key\"", ""},
        {"not JSON", "public_key = x", "not valid JSON (parse error", ""},
        {"a byte-order mark", "\xEF\xBB\xBF{\"public_key\": \"" + good + "\"}",
         "not valid JSON (parse error", ""},
        // Every player would fail to fetch from these.
        {"a base without its final slash", with_base("https://host"),
         "does not end with \"/\"", ""},
        {"plain http", with_base("http://host/d/"), "is not an https URL", ""},
        {"a reserved host", with_base("https://cdn.example/d/"), "a reserved name", ""},
        {"a reserved domain", with_base("https://downloads.example.com/"), "a reserved name", ""},
        {"the built-in placeholder base", with_base(""),
         "no \"downloads_base\", and the built-in download base", ""},
        {"a misspelt member",
         R"({"public_key": ")" + good + R"(", "downlods_base": "https://h/d/"})",
         "the built-in download base",
         "\"downlods_base\" is not a setting of the bootstrap, which ignores it and uses the "
         "built-in download base"},
        {"an unknown member beside a base",
         R"({"public_key": ")" + good + R"(", "downloads_base": "https://h/d/", "note": 1})", "",
         "\"note\" is not a setting of the bootstrap, which ignores it\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "bootstrap-config.json";
        test::write_file(file, c.text);
        Outcome run = release_tool({"check-config", file.string()});
        std::string err = run.err;
        if (!c.warning.empty()) {
            const std::string line = err.substr(0, err.find('\n') + 1);
            EXPECT_TRUE(line.starts_with("warning: " + file.string() + ": ")) << err;
            EXPECT_NE(line.find(c.warning), std::string::npos) << err;
            err.erase(0, line.size());
        }
        if (c.reason.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(run.out.starts_with("ok: public key " + good)) << run.out;
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(lines(err), 1u) << run.err;
            EXPECT_TRUE(err.starts_with(file.string() + ": ")) << run.err;
            EXPECT_NE(err.find(c.reason), std::string::npos) << run.err;
            EXPECT_EQ(err.find("json.exception"), std::string::npos) << run.err;
        }
    }
    Outcome missing = release_tool({"check-config", (dir / "missing.json").string()});
    EXPECT_EQ(missing.status, 1);
    // The system's own words for a missing file, after the file's name alone.
    EXPECT_TRUE(missing.err.starts_with((dir / "missing.json").string() + ": ")) << missing.err;
    EXPECT_EQ(lines(missing.err), 1u) << missing.err;
    EXPECT_EQ(missing.err.find("filesystem error"), std::string::npos) << missing.err;
    // The configuration that the sources ship holds the placeholder.
    Outcome shipped = release_tool(
        {"check-config", (test::build_dir() / "src" / "bootstrap" / "bootstrap-config.json").string()});
    EXPECT_EQ(shipped.status, 1);
    EXPECT_NE(shipped.err.find("unusable Ed25519 public key"), std::string::npos) << shipped.err;
}

TEST(ReleaseTool, HelpAndWrongUse) {
    for (const std::vector<std::string>& help : {std::vector<std::string>{"--help"},
                                                 {"-h"},
                                                 {"keygen", "--help"},
                                                 {"pack", "--help"},
                                                 {"verify", "-h"},
                                                 {"pack", "--key", "k", "--help"}}) {
        Outcome run = release_tool(help);
        EXPECT_EQ(run.status, 0) << help[0];
        EXPECT_TRUE(run.out.starts_with("Usage: ostrelin-release")) << run.out;
        EXPECT_EQ(run.err, "");
    }

    struct Case {
        std::vector<std::string> arguments;
        std::string reason;
    };
    const std::vector<std::string> pack = {"pack", "--key",     "k.pem", "--serial",
                                           "1",    "--version", "1.0.0"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = pack;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const Case cases[] = {
        {{}, "missing command"},
        {{"publish"}, "unknown command 'publish'"},
        {{"keygen"}, "missing PRIVATE_KEY_FILE"},
        {{"keygen", "a", "b"}, "unexpected argument 'b'"},
        {{"keygen", "--force", "a"}, "unknown option --force"},
        {with({"src"}), "missing OUT_DIR"},
        {{"pack", "--serial", "1", "--version", "1.0.0", "s", "o"}, "missing --key"},
        {{"pack", "--key", "k", "--version", "1.0.0", "s", "o"}, "missing --serial"},
        {{"pack", "--key", "k", "--serial", "0", "--version", "1.0.0", "s", "o"},
         "--serial must be"},
        {{"pack", "--key", "k", "--serial", "-3", "--version", "1.0.0", "s", "o"},
         "--serial must be"},
        {{"pack", "--key", "k", "--serial", "1x", "--version", "1.0.0", "s", "o"},
         "--serial must be"},
        {{"pack", "--key", "k", "--serial", "99999999999999999999", "--version", "1.0.0", "s", "o"},
         "--serial must be"},
        {{"pack", "--key", "k", "--serial", "1", "--version", "1.2", "s", "o"},
         "--version must be"},
        {{"pack", "--key", "k", "--serial", "1", "--version", "1.2.3.4", "s", "o"},
         "--version must be"},
        {{"pack", "--key", "k", "--serial", "1", "--version", "١.٢.٣", "s", "o"},
         "--version must be"},
        {{"pack", "--key", "k", "--serial", "1", "--version", "01.2.3", "s", "o"},
         "without leading zeros"},
        {{"pack", "--key", "k", "--serial", "1", "--version", "1.2.03", "s", "o"},
         "without leading zeros"},
        {with({"--serial", "2", "s", "o"}), "--serial given more than once"},
        {with({"--force=yes", "s", "o"}), "--force takes no value"},
        {{"pack", "s", "o", "--key"}, "--key needs a value"},
        {{"verify", "doc.json"}, "missing --public-key"},
        {{"verify", "--public-key", "ab"}, "missing STABLE_JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Outcome run = release_tool(c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(lines(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    }
}

TEST(ReleaseTool, RotateHandsSigningToTheNextKeyAndPackCarriesTheChain) {
    test::TempDir dir;
    test::write_tree(dir / "source", {{"OstrelinClient.exe", "client"}});
    const fs::path out = dir / "out";
    std::vector<std::string> hex;
    for (const char* name : {"k0.pem", "k1.pem", "k2.pem"}) {
        Outcome made = release_tool({"keygen", (dir / name).string()});
        ASSERT_EQ(made.status, 0) << made.err;
        hex.push_back(made.out.substr(0, 64));
    }
    auto pack = [&](const char* key, const char* serial) {
        return release_tool({"pack", "--key", (dir / key).string(), "--serial", serial, "--version",
                             std::string("1.0.") + serial, (dir / "source").string(),
                             out.string()});
    };
    auto rotate = [&](const char* key, const std::string& next) {
        return release_tool({"rotate", "--key", (dir / key).string(), "--new", next, out.string()});
    };
    auto verify = [&](const std::string& public_key) {
        return release_tool({"verify", "--public-key", public_key, (out / "stable.json").string()});
    };
    ASSERT_EQ(pack("k0.pem", "1").status, 0);
    EXPECT_FALSE(json::parse(platform::read(out / "stable.json")).contains("keys"));
    EXPECT_EQ(lines(verify(hex[0]).out), 1u) << "no chain, nothing more shown";

    // To a public key: the new private key need not be on this machine.
    Outcome rotated = rotate("k0.pem", hex[1]);
    ASSERT_EQ(rotated.status, 0) << rotated.err;
    EXPECT_NE(rotated.out.find("key chain: " + hex[0] + " -> " + hex[1] + "\n"), std::string::npos)
        << rotated.out;

    Outcome old = pack("k0.pem", "2");
    EXPECT_EQ(old.status, 1);
    EXPECT_NE(old.err.find("its last key is " + hex[1]), std::string::npos) << old.err;
    ASSERT_EQ(pack("k1.pem", "2").status, 0);
    const Json chain = json::parse(platform::read(out / "keys.json"));
    EXPECT_EQ(chain["anchor"], hex[0]);
    EXPECT_EQ(json::parse(platform::read(out / "stable.json"))["keys"], chain["keys"]);
    Outcome shown = verify(hex[0]);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(shown.out.ends_with("\nkey chain: " + hex[0] + " -> " + hex[1] + "\n"))
        << shown.out;
    EXPECT_EQ(verify(hex[2]).status, 1) << "a key outside the chain";

    struct Refusal {
        const char* key;
        std::string next;
        std::string reason;
    };
    const Refusal refusals[] = {
        {"k0.pem", hex[2], "its last key is " + hex[1]},
        {"k1.pem", hex[0], "already names " + hex[0]},
        {"k1.pem", (dir / "missing.pem").string(), "missing.pem"},
    };
    for (const auto& r : refusals) {
        Outcome run = rotate(r.key, r.next);
        EXPECT_EQ(run.status, 1) << r.reason;
        EXPECT_NE(run.err.find(r.reason), std::string::npos) << run.err;
    }
    EXPECT_EQ(json::parse(platform::read(out / "keys.json")), chain) << "refusals change nothing";

    // To a private key file, onto the existing chain.
    ASSERT_EQ(rotate("k1.pem", (dir / "k2.pem").string()).status, 0);
    ASSERT_EQ(pack("k2.pem", "3").status, 0);
    EXPECT_TRUE(verify(hex[0]).out.ends_with(hex[0] + " -> " + hex[1] + " -> " + hex[2] + "\n"));
    EXPECT_TRUE(verify(hex[1]).out.ends_with(": " + hex[1] + " -> " + hex[2] + "\n"));

    Outcome help = release_tool({"rotate", "--help"});
    EXPECT_TRUE(help.out.starts_with("Usage: ostrelin-release rotate")) << help.out;
    EXPECT_EQ(release_tool({"rotate", "--key", "k.pem", out.string()}).status, 2);
}

namespace {

// A release of a few MiB, and a second one that changes one file of it, as
// pack made them in one folder; players installed the first.
struct DryRun : ::testing::Test {
    test::TempDir dir;
    fs::path site = dir / "site";
    fs::path root = dir / "root";

    static std::string text(int seed, std::size_t size) {
        std::string bytes;
        for (int i = 0; bytes.size() < size; ++i)
            bytes += "ligne " + std::to_string((i * 7919 + seed) % 100003) + "\n";
        bytes.resize(size);
        return bytes;
    }

    static test::Tree tree(int version) {
        return {{"OstrelinClient.exe", text(1, 1 << 20)},
                {"data/a.txt", text(2, 3 << 20)},
                {"data/b.txt", text(3 + version, 2 << 20)}};
    }

    publish::Packed publish(std::int64_t serial, const std::string& version) {
        const fs::path source = dir / ("source-" + version);
        test::write_tree(source, tree(static_cast<int>(serial)));
        publish::Packed packed = publish::pack(key(), serial, version, source, site);
        test::own_second(packed.document);
        return packed;
    }

    Outcome install(const std::string& base, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"install", "--base", base, "--public-key",
                                           key().public_hex(), "--root", root.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return release_tool(arguments);
    }
};

struct Fetched {
    unsigned long long bytes = 0, requests = 0, archive = 0, size = 0;
};

// The summary line "fetched B bytes in R requests, A of them from the archive's S".
Fetched fetched(const std::string& out) {
    Fetched f;
    const auto at = out.find("fetched ");
    if (at != std::string::npos)
        std::sscanf(out.c_str() + at, "fetched %llu bytes in %llu request%*[s], %llu of them from the archive's %llu",
                    &f.bytes, &f.requests, &f.archive, &f.size);
    return f;
}

} // namespace

TEST_F(DryRun, ASecondRunShowsTheUpdateThatPlayersGet) {
    test::Nginx nginx(site);
    publish(1, "1.0.0");
    Outcome installed = install(nginx.base(), {"--activate", "--quiet"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.err.find("Mise à jour du lanceur…"), std::string::npos) << "--quiet";
    EXPECT_TRUE(installed.err.starts_with("fetched ")) << installed.err;
    EXPECT_TRUE(fs::exists(root / "active.json")) << "as once the client came up";

    const publish::Packed packed = publish(2, "1.1.0");
    Outcome updated = install(nginx.base(), {"--activate"});
    ASSERT_EQ(updated.status, 0) << updated.err;
    EXPECT_TRUE(updated.out.starts_with("start: serial 2, version 1.1.0, previous: serial 1\n"))
        << updated.out;
    // Only what changed came, as the requests sent show.
    EXPECT_EQ(lines(updated.out), 1u) << updated.out;
    const Fetched update = fetched(updated.err);
    EXPECT_EQ(update.size, packed.body["bytes"].get<std::uint64_t>()) << updated.err;
    EXPECT_GT(update.archive, 0u) << updated.err;
    EXPECT_LT(update.archive, update.size / 2) << updated.err;
    EXPECT_GE(update.requests, 3u) << "the document, the index and pieces";
    EXPECT_GE(update.bytes, update.archive);
    EXPECT_NE(updated.err.find("\npieces: "), std::string::npos) << updated.err;
    EXPECT_EQ(updated.err.find("warning:"), std::string::npos) << updated.err;

    Outcome again = install(nginx.base());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "start: serial 2, version 1.1.0, the release already installed\n");
    EXPECT_NE(again.err.find("fetched "), std::string::npos) << again.err;
    EXPECT_EQ(fetched(again.err).archive, 0u) << again.err;
}

TEST_F(DryRun, WarnsOfTheHostingMistakesThatCostPlayersMost) {
    {
        test::Nginx nginx(site);
        publish(1, "1.0.0");
        ASSERT_EQ(install(nginx.base(), {"--activate", "--quiet"}).status, 0);
    }
    const fs::path installed = dir / "installed";
    fs::copy(root, installed, fs::copy_options::recursive);
    const publish::Packed packed = publish(2, "1.1.0");
    const std::string archive = "/" + packed.archive.filename().string();
    const std::string index = "/" + packed.index.filename().string();

    struct Case {
        const char* name;
        test::Answer archive, index;
        int status; // players fall back to the installed release
        std::string warning;
    };
    test::Answer whole{test::read_file(packed.archive)};
    whole.ranges = false;
    const test::Answer missing{"", 404};
    // The test server honours open ranges only: pieces come whole.
    const Case cases[] = {
        {"a missing index", {test::read_file(packed.archive)}, missing, 0,
         "launcher-1.1.0.pieces: the piece index is missing (404)"},
        {"ranges answered with the whole file", whole, {test::read_file(packed.index)}, 0,
         "launcher-1.1.0.zip: a range was answered with the whole file (200, not 206)"},
        // Players then start the release they have.
        {"a missing archive", missing, {test::read_file(packed.index)}, 0,
         "launcher-1.1.0.zip: the archive is missing (404)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::copy(installed, root, fs::copy_options::recursive);
        test::Server server;
        server.serve("/stable.json", {test::read_file(packed.document)});
        server.serve(archive, c.archive);
        server.serve(index, c.index);
        Outcome run = install(server.base(), {"--quiet"});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find("warning: " + server.base() + c.warning), std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("warning:"), run.err.rfind("warning:")) << "each mistake once: " << run.err;
    }
}

TEST_F(DryRun, TrustsTheAuthorityGiven) {
    test::Nginx nginx(site);
    publish(1, "1.0.0");
    const std::string ca = platform::utf8(test::certificates().ca);
    test::set_variable("SSL_CERT_FILE", nullptr);
    Outcome untrusted = install(nginx.base());
    Outcome trusted = install(nginx.base(), {"--ca", ca});
    test::set_variable("SSL_CERT_FILE", ca.c_str());
    EXPECT_EQ(untrusted.status, 1) << untrusted.out;
    EXPECT_EQ(trusted.status, 0) << trusted.err;
    EXPECT_TRUE(trusted.out.starts_with("start: serial 1, version 1.0.0, previous: none\n"))
        << trusted.out;
}

TEST(ReleaseTool, VersionHelpAndPublicKeys) {
    Outcome version = release_tool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("ostrelin-release ")) << version.out;
    EXPECT_EQ(lines(version.out), 1u);
    for (const char* command : {"pack", "install", "check-config", "public-key"}) {
        Outcome help = release_tool({"help", command});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_EQ(help.out, release_tool({command, "--help"}).out) << command;
    }
    EXPECT_EQ(release_tool({"help", "publish"}).status, 2);

    test::TempDir dir;
    test::write_file(dir / "key.pem", key().pem());
    Outcome shown = release_tool({"public-key", (dir / "key.pem").string()});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, key().public_hex() + "\n");

    // Each refused in its own words, before any file is opened.
    const std::string hex = key().public_hex();
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const Case cases[] = {
        {{"verify", "--public-key", hex.substr(1), (dir / "stable.json").string()},
         "--public-key: a public key has 64 hexadecimal digits, this one has 63\n"},
        {{"verify", "--public-key", hex + "0", (dir / "stable.json").string()},
         "--public-key: a public key has 64 hexadecimal digits, this one has 65\n"},
        {{"rotate", "--key", (dir / "key.pem").string(), "--new", hex.substr(2), (dir / "out").string()},
         "--new: a public key has 64 hexadecimal digits, this one has 62\n"},
        // The system's own words for a missing file follow its name.
        {{"public-key", (dir / "missing.pem").string()}, (dir / "missing.pem").string() + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        Outcome run = release_tool(c.arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
        EXPECT_EQ(lines(run.err), 1u) << run.err;
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(CheckSite, StableJsonMayNotBeCachedForLong) {
    const std::pair<std::optional<std::string>, publish::Finding::Verdict> cases[] = {
        {"no-cache", publish::Finding::Verdict::ok},
        {"no-store, private", publish::Finding::Verdict::ok},
        {"public, max-age=60", publish::Finding::Verdict::ok},
        {"max-age=300", publish::Finding::Verdict::ok},
        {"max-age=301", publish::Finding::Verdict::warning},
        {"public, max-age=31536000, immutable", publish::Finding::Verdict::warning},
        {"max-age=60, s-maxage=86400", publish::Finding::Verdict::warning},
        {"s-maxage=30, max-age=86400", publish::Finding::Verdict::ok},
        {"public", publish::Finding::Verdict::warning},
        {"no-cachex", publish::Finding::Verdict::warning},
        {std::nullopt, publish::Finding::Verdict::warning},
    };
    for (const auto& [value, verdict] : cases)
        EXPECT_EQ(publish::document_caching("u", value).verdict, verdict) << value.value_or("none");
}

namespace {

// A release pack made, for check-site to find on a server.
struct Site : ::testing::Test {
    test::TempDir dir;
    publish::Packed packed;

    void SetUp() override {
        std::string text;
        for (int i = 0; text.size() < (1u << 20); ++i)
            text += "ligne " + std::to_string(i) + "\n";
        test::write_tree(dir / "source", {{"OstrelinClient.exe", "client"}, {"data/a.txt", text}});
        packed = publish::pack(key(), 1, "1.0.0", dir / "source", dir / "site");
    }

    Outcome check(const std::string& base, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"check-site", "--base", base, "--public-key",
                                           key().public_hex()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return release_tool(arguments);
    }
};

// The lines of an output that start with a verdict.
std::vector<std::string> verdicts(const std::string& out, const std::string& verdict) {
    std::vector<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(verdict + ": ")) found.push_back(line);
    return found;
}

} // namespace

TEST_F(Site, NginxWithTheRecommendedConfigurationIsAllOk) {
    test::Nginx nginx(dir / "site",
                      "location = /stable.json { add_header Cache-Control \"no-cache\" always; }\n"
                      "location ~ \\.(zip|pieces)$ { add_header Cache-Control \"public, "
                      "max-age=31536000, immutable\" always; }\n");
    Outcome run = check(nginx.base());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(verdicts(run.out, "warning"), std::vector<std::string>{}) << run.out;
    EXPECT_EQ(verdicts(run.out, "failure"), std::vector<std::string>{}) << run.out;
    const std::string base = nginx.base();
    for (const std::string& line :
         {"ok: " + base + "stable.json: serial 1, version 1.0.0",
          "ok: " + base + "stable.json: Cache-Control: no-cache",
          "ok: " + base + "stable.json: validators, and 304",
          "ok: " + base + "launcher-1.0.0.zip: the archive, " +
              std::to_string(packed.body["bytes"].get<std::uint64_t>()) + " bytes as signed",
          "ok: " + base + "launcher-1.0.0.zip: Cache-Control: public, max-age=31536000, immutable",
          "ok: " + base + "launcher-1.0.0.pieces: the piece index"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;

    // Without the cache headers: a warning for "stable.json" only.
    test::Nginx plain(dir / "site");
    Outcome bare = check(plain.base());
    EXPECT_EQ(bare.status, 0) << bare.out;
    EXPECT_EQ(verdicts(bare.out, "warning"),
              std::vector<std::string>{"warning: " + plain.base() +
                                       "stable.json: no Cache-Control; caches may keep an old "
                                       "release for as long as they choose: send Cache-Control: "
                                       "no-cache"});
}

TEST_F(Site, EachFaultIsNamedWithItsURL) {
    const std::string document = test::read_file(packed.document);
    const std::string archive = test::read_file(packed.archive);
    const std::string index = test::read_file(packed.index);
    const std::string size = std::to_string(archive.size());
    const std::string middle = std::to_string(archive.size() / 2);
    struct Case {
        const char* name;
        std::function<void(test::Server&)> serve; // beside the correct files
        std::string line;                          // the start of the line expected
        bool fails;
    };
    test::Answer whole{archive};
    whole.ranges = false;
    const Case cases[] = {
        {"no validators", {}, "warning: @stable.json: no ETag or Last-Modified", false},
        {"no 304 to validators",
         [&](test::Server& s) { s.serve("/stable.json", {.content = document, .headers = {{"ETag", "\"1\""}}}); },
         "warning: @stable.json: a request with its validators was answered 200, not 304", false},
        {"cached for a day",
         [&](test::Server& s) {
             s.serve("/stable.json", {.content = document, .headers = {{"Cache-Control", "max-age=86400"}}});
         },
         "warning: @stable.json: Cache-Control: max-age=86400; players may be offered an old "
         "release for 86400 s",
         false},
        {"ranges answered whole", [&](test::Server& s) { s.serve("/launcher-1.0.0.zip", whole); },
         "warning: @launcher-1.0.0.zip: a range (bytes=" + middle + "-" + middle +
             ") was answered 200 with the whole file",
         false},
        {"a wrong Content-Range",
         [&](test::Server& s) {
             test::Answer wrong{archive};
             wrong.status = 206;
             wrong.content_range = "bytes " + middle + "-" + middle + "/*";
             s.serve("/launcher-1.0.0.zip", wrong);
         },
         "failure: @launcher-1.0.0.zip: a range (bytes=" + middle + "-" + middle +
             ") was answered 206 with Content-Range: bytes " + middle + "-" + middle + "/*, not bytes " +
             middle + "-" + middle + "/" + size,
         true},
        {"another archive",
         [&](test::Server& s) {
             test::Answer other{archive + "x"};
             other.status = 206;
             other.content_range = "bytes " + middle + "-" + middle + "/" + std::to_string(archive.size() + 1);
             s.serve("/launcher-1.0.0.zip", other);
         },
         "failure: @launcher-1.0.0.zip: the archive has " + std::to_string(archive.size() + 1) +
             " bytes, the release names " + size,
         true},
        {"a missing archive", [&](test::Server& s) { s.serve("/launcher-1.0.0.zip", {"", 404}); },
         "failure: @launcher-1.0.0.zip: the archive: answered 404", true},
        {"a missing index", [&](test::Server& s) { s.serve("/launcher-1.0.0.pieces", {"", 404}); },
         "warning: @launcher-1.0.0.pieces: the piece index: answered 404", false},
        {"another index",
         [&](test::Server& s) { s.serve("/launcher-1.0.0.pieces", {index + "x"}); },
         "failure: @launcher-1.0.0.pieces: the piece index is not the one the release names", true},
        {"a missing document", [&](test::Server& s) { s.serve("/stable.json", {"", 404}); },
         "failure: @stable.json: \"stable.json\": answered 404", true},
        {"a document of another key",
         [&](test::Server& s) {
             s.serve("/stable.json", {test::document(publish::PrivateKey::generate(), packed.body)});
         },
         "failure: @stable.json: refused: ", true},
        {"a redirect to http",
         [&](test::Server& s) {
             s.redirect("/stable.json", "http://127.0.0.1:" + std::to_string(s.port()) + "/stable.json");
         },
         "a redirect that leaves https is refused by players: redirect to https only", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Server server;
        server.serve("/stable.json", {document});
        test::Answer ranged{archive};
        server.serve("/launcher-1.0.0.zip", ranged);
        server.serve("/launcher-1.0.0.pieces", {index});
        if (c.serve) c.serve(server);
        Outcome run = check(server.base());
        std::string line = c.line;
        if (line.find('@') != std::string::npos) line.replace(line.find('@'), 1, server.base());
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out << run.err;
        EXPECT_EQ(run.status, c.fails ? 1 : 0) << run.out;
    }

    // A certificate for another host.
    test::Server elsewhere(test::certificates().elsewhere());
    elsewhere.serve("/stable.json", {document});
    Outcome run = check(elsewhere.base());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("serve a certificate valid for this host"), std::string::npos) << run.out;
}
