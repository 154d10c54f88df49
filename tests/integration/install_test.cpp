// The operator's dry run, `ostrelin-release install`, run as a process against
// nginx serving a release made by pack.

#include "platform/utf8.hpp"
#include "release/pack.hpp"
#include "support/fixtures.hpp"
#include "support/nginx.hpp"
#include "support/system.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

using namespace ostrelin;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    // This value stands only until install() fills in the tool's own exit status.
    int status = -1;
    std::string out, err;
};

// Runs the tool to its end and returns its exit status with both output streams. Every call uses
// the same "out" and "err" files in dir, so the text is copied into the Outcome before a later
// call can replace it. Options in extra go between the subcommand and the fixed ones.
Outcome install(const test::TempDir& dir, const std::string& base, const std::string& key,
                const fs::path& root, const std::vector<std::string>& extra = {}) {
    fs::path tool = test::program(test::build_dir() / "tools" / "release" / "ostrelin-release");
    std::vector<std::string> arguments{"install"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.insert(arguments.end(),
                     {"--base", base, "--public-key", key, "--root", platform::utf8(root)});
    int status = test::run(tool, arguments, dir / "out", dir / "err");
    return {status, test::read_output(dir / "out"), test::read_output(dir / "err")};
}

} // namespace

TEST(Install, TriesADeploymentWithoutWritingRecords) {
    test::TempDir dir;
    auto key = publish::PrivateKey::generate();
    test::write_tree(dir / "source",
                     {{"OstrelinClient.exe", std::string(3 << 20, 'c')}, {"data/a.txt", "a"}});
    publish::pack(key, 3, "1.3.0", dir / "source", dir / "site");
    fs::path root = dir / "root";

    // Held by pointer so that the server can be stopped halfway through the test, which the
    // fallback part below depends on.
    auto nginx = std::make_unique<test::Nginx>(dir / "site");
    Outcome first = install(dir, nginx->base(), key.public_hex(), root);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "start: serial 3, version 1.3.0, previous: none\n");
    EXPECT_NE(first.err.find("100% Mise à jour du lanceur…\n"), std::string::npos) << first.err;
    EXPECT_TRUE(fs::exists(root / "versions/1.3.0/OstrelinClient.exe"));
    EXPECT_FALSE(fs::exists(root / "active.json"));
    EXPECT_FALSE(fs::exists(root / "failed.json"));
    // The index and the archive came over the connection that brought "stable.json".
    std::istringstream log(test::read_file(nginx->folder() / "connections.log"));
    // The log is read as pairs of connection and URI, in the order the requests were logged. With
    // too few entries the remaining strings stay empty, and the URI checks fail before two empty
    // connections could pass as equal.
    std::string document_connection, document_uri, index_connection, index_uri,
        archive_connection, archive_uri;
    log >> document_connection >> document_uri >> index_connection >> index_uri >>
        archive_connection >> archive_uri;
    EXPECT_EQ(document_uri, "/stable.json");
    EXPECT_EQ(index_uri, "/launcher-1.3.0.pieces");
    EXPECT_EQ(archive_uri, "/launcher-1.3.0.zip");
    EXPECT_EQ(index_connection, document_connection);
    EXPECT_EQ(archive_connection, document_connection);

    // The tool never activates: a bootstrap would make the release active once
    // its client came up. Do that here to see the fallback.
    Updater updater(root, key.public_hex());
    std::string document = test::read_file(dir / "site/stable.json");
    updater.activate(Release{json::parse(document), metadata(document, key.public_hex())});
    // Copied while the server still exists: the later runs need its address after reset() has
    // destroyed it.
    std::string base = nginx->base();
    nginx.reset();

    Outcome fallback = install(dir, base, key.public_hex(), root);
    ASSERT_EQ(fallback.status, 0) << fallback.err;
    EXPECT_EQ(fallback.out, "start: serial 3, version 1.3.0, the release already installed\n");
    EXPECT_TRUE(fallback.err.starts_with(
        "100% Serveur de mise à jour indisponible. Ouverture de la version installée.\n"
        "not installed: "))
        << fallback.err;

    // The same dead server, but a root with no active release to fall back to: the status is 1 and
    // standard output stays empty.
    Outcome nothing = install(dir, base, key.public_hex(), dir / "empty-root");
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.out, "");
    EXPECT_FALSE(nothing.err.empty());

    // This root holds a release that could start, yet an https base ends with status 2 and not
    // with the fallback's 0.
    Outcome wrong = install(dir, "https://127.0.0.1:1", key.public_hex(), root);
    EXPECT_EQ(wrong.status, 2);

    // --verbose: the lines of a player's "bootstrap.log", which the tool
    // itself never writes.
    Outcome verbose = install(dir, base, key.public_hex(), root, {"--verbose"});
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.out, "start: serial 3, version 1.3.0, the release already installed\n");
    // Each fragment begins with a space, so whatever precedes it on its line is not compared. They
    // are searched for separately, so their order is not checked either.
    for (const char* line :
         {" active: serial 3, version 1.3.0\n", " stable.json: from ",
          " attempt failed: ", " decision: fallback to the installed serial 3, version 1.3.0\n"})
        EXPECT_NE(verbose.err.find(line), std::string::npos) << line << " in " << verbose.err;
    EXPECT_FALSE(fs::exists(root / "bootstrap.log"));
}
