#include "release/pack.hpp"
#include "support/fixtures.hpp"
#include "support/http.hpp"
#include "support/nginx.hpp"
#include "support/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

using namespace ostrelin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string FALLBACK =
    "Serveur de mise à jour indisponible. Ouverture de la version installée.";

std::string message_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

struct Preparation : ::testing::Test {
    test::TempDir dir;
    test::Server server;
    publish::PrivateKey key = publish::PrivateKey::generate();
    fs::path root = dir / "OstrelinFRLauncher";
    std::vector<std::pair<double, std::string>> reports;
    Updater updater{
        root, key.public_hex(),
        [this](double percent, const std::string& text) { reports.emplace_back(percent, text); },
        server.base()};

    // What the preparation wrote down, without the times.
    std::vector<std::string> logged;

    Preparation() {
        updater.timeouts({5s, 5s});
        updater.logging(Log([this](const std::string& line) {
            EXPECT_EQ(line.size() > 25 ? line[24] : '?', ' ') << line;
            logged.push_back(line.substr(25));
        }));
    }

    ::testing::AssertionResult wrote(const std::vector<std::string>& lines) const {
        return test::in_order(logged, lines);
    }

    // Packs a release and puts it on the service as the current one.
    publish::Packed publish(std::int64_t serial, const std::string& version,
                            const std::string& client = "client") {
        std::string name = std::to_string(serial) + "-" + version + "-" + client;
        fs::path source = dir / "source" / name;
        test::write_tree(
            source, {{"OstrelinClient.exe", client}, {"data/notes.txt", "release " + version}});
        auto packed = publish::pack(key, serial, version, source, dir / "out" / name, true);
        server.serve("/stable.json", {test::read_file(packed.document)});
        server.serve("/" + packed.body["archive"].get<std::string>(),
                     {test::read_file(packed.archive)});
        return packed;
    }

    // A release installed and made active, as after its client came up.
    Release active(std::int64_t serial, const std::string& version) {
        publish(serial, version);
        auto [current, previous] = updater.prepare();
        updater.activate(current);
        reports.clear();
        logged.clear();
        mark = server.count();
        return current;
    }

    void damage(const Release& release) {
        test::write_file(updater.folder(release.body) / "data/notes.txt", "damaged");
    }

    // Archive requests since the active release was installed.
    std::size_t downloads() const {
        auto requests = server.requests();
        return std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(mark), requests.end(),
                             [](const test::Received& r) { return r.target != "/stable.json"; });
    }

    std::size_t mark = 0;
};

} // namespace

TEST_F(Preparation, FirstRunInstallsTheOfferedRelease) {
    auto packed = publish(1, "1.0.0");
    auto [current, previous] = updater.prepare();
    EXPECT_EQ(current.body, packed.body);
    EXPECT_EQ(current.envelope, json::parse(test::read_file(packed.document)));
    EXPECT_FALSE(previous.has_value());
    EXPECT_TRUE(updater.checked(current.body));
    EXPECT_EQ(test::read_file(root / "versions/1.0.0/OstrelinClient.exe"), "client");
    // prepare writes neither record.
    EXPECT_FALSE(fs::exists(root / "active.json"));
    EXPECT_FALSE(fs::exists(root / "failed.json"));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().second, "Mise à jour du lanceur…");
    ASSERT_GE(server.count(), 1u);
    EXPECT_FALSE(server.requests()[0].header("Range").has_value());

    const auto bytes = std::to_string(packed.body["bytes"].get<std::uint64_t>());
    EXPECT_TRUE(wrote({"active: none", "stable.json: from " + server.base(),
                       "stable.json: offers serial 1, version 1.0.0",
                       "decision: installing serial 1, version 1.0.0",
                       "download: launcher-1.0.0.zip from offset 0 of " + bytes + " bytes",
                       "download: " + bytes + " bytes received in ",
                       "extract: 2 files, 19 bytes into versions/1.0.0"}));
    EXPECT_EQ(updater.offered(), packed.body);
}

TEST_F(Preparation, ResumedDownloadIsWrittenDownWithItsOffset) {
    auto packed = publish(1, "1.0.0");
    std::string archive = test::read_file(packed.archive);
    fs::create_directories(root / "downloads");
    test::write_file(root / "downloads/launcher-1.0.0.zip.part", archive.substr(0, 100));
    updater.prepare();
    const auto rest = std::to_string(archive.size() - 100);
    EXPECT_TRUE(wrote({"download: launcher-1.0.0.zip from offset 100 of " +
                           std::to_string(archive.size()) + " bytes",
                       "download: " + rest + " bytes received in "}));

    // A download that stops says how far it got.
    logged.clear();
    publish(2, "2.0.0");
    server.serve("/launcher-2.0.0.zip",
                 {.content = std::string(3000, 'z'), .sent = 1000, .ending = test::Ending::reset});
    EXPECT_ANY_THROW(updater.prepare());
    EXPECT_TRUE(wrote({"decision: installing serial 2",
                       "download: launcher-2.0.0.zip from offset 0", "download: stopped, ",
                       "attempt failed: ", "decision: nothing installed to fall back to"}));
}

TEST_F(Preparation, FirstRunWithoutTheServiceFails) {
    EXPECT_THROW(updater.prepare(), http::HttpError); // nothing published: 404
    Updater unreachable(root, key.public_hex(), {}, "https://127.0.0.1:1/");
    unreachable.timeouts({2s, 2s});
    EXPECT_THROW(unreachable.prepare(), http::HttpError);
}

TEST_F(Preparation, NewerSerialReplacesTheActiveRelease) {
    Release five = active(5, "1.5.0");
    auto packed = publish(6, "1.6.0");
    auto [current, previous] = updater.prepare();
    EXPECT_EQ(current.serial(), 6);
    ASSERT_TRUE(previous.has_value());
    EXPECT_EQ(previous->envelope, five.envelope);
    EXPECT_TRUE(updater.checked(packed.body));
}

TEST_F(Preparation, RefusesARollback) {
    Release five = active(5, "1.5.0");
    publish(4, "1.4.0");
    auto [current, previous] = updater.prepare();
    EXPECT_EQ(current.serial(), 5);
    EXPECT_EQ(previous->serial(), 5);
    EXPECT_EQ(reports, (decltype(reports){{100.0, FALLBACK}}));
    EXPECT_EQ(downloads(), 0u);
    EXPECT_TRUE(wrote({"active: serial 5, version 1.5.0", "stable.json: offers serial 4",
                       "decision: rollback refused, active serial 5",
                       "attempt failed: Version plus ancienne refusée",
                       "decision: fallback to the installed serial 5, version 1.5.0"}));

    damage(five);
    EXPECT_EQ(message_of([&] { updater.prepare(); }), "Version plus ancienne refusée");
}

TEST_F(Preparation, SameSerialAndBodyStartsWithoutDownloading) {
    Release five = active(5, "1.5.0");
    std::size_t before = server.count();
    auto [current, previous] = updater.prepare();
    EXPECT_EQ(server.count(), before + 1); // "stable.json" only
    EXPECT_EQ(current.serial(), 5);
    EXPECT_EQ(previous->envelope, five.envelope);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(wrote({"decision: up to date, serial 5, version 1.5.0"}));

    // A damaged folder of the same release is installed again, from the
    // complete archive kept in "downloads".
    damage(five);
    std::tie(current, previous) = updater.prepare();
    EXPECT_TRUE(updater.checked(current.body));
    EXPECT_EQ(downloads(), 0u);
    EXPECT_TRUE(wrote({"decision: same serial repaired, serial 5",
                       "download: launcher-1.5.0.zip already complete"}));
}

TEST_F(Preparation, RefusesAChangedBodyUnderTheSameSerial) {
    Release five = active(5, "1.5.0");
    publish(5, "1.5.0", "other client");
    auto [current, previous] = updater.prepare();
    EXPECT_EQ(current.envelope, five.envelope);
    EXPECT_EQ(reports, (decltype(reports){{100.0, FALLBACK}}));

    damage(five);
    EXPECT_EQ(message_of([&] { updater.prepare(); }),
              "Version publiée modifiée sans nouveau numéro");
}

TEST_F(Preparation, SkipsTheReleaseThatLastFailed) {
    Release five = active(5, "1.5.0");
    publish(6, "1.6.0");
    test::write_file(root / "failed.json", R"({"serial": 6})");
    auto [current, previous] = updater.prepare();
    EXPECT_EQ(current.envelope, five.envelope);
    EXPECT_EQ(previous->envelope, five.envelope);
    EXPECT_TRUE(reports.empty()); // not a fallback
    EXPECT_EQ(downloads(), 0u);
    EXPECT_TRUE(wrote({"decision: skipped the failed release, serial 6; starting serial 5"}));

    // With the installed release damaged, the failed one is tried again.
    damage(five);
    std::tie(current, previous) = updater.prepare();
    EXPECT_EQ(current.serial(), 6);
    EXPECT_EQ(previous->serial(), 5);

    // A record without "serial", or with another one, skips nothing.
    for (const char* record : {R"({"serial": 4})", R"({"other": 6})", R"({"serial": "6"})"}) {
        test::write_file(root / "failed.json", record);
        EXPECT_EQ(updater.prepare().first.serial(), 6) << record;
    }
}

TEST_F(Preparation, FallsBackOnlyToAnIntactRelease) {
    Release five = active(5, "1.5.0");
    server.serve("/stable.json", {"", 503});
    auto [current, previous] = updater.prepare();
    EXPECT_EQ(current.envelope, five.envelope);
    EXPECT_EQ(reports, (decltype(reports){{100.0, FALLBACK}}));
    // The fallback, with the technical cause that the player's box never shows.
    EXPECT_TRUE(wrote({"active: serial 5", "attempt failed: ",
                       "decision: fallback to the installed serial 5, version 1.5.0"}));
    EXPECT_NE(logged[2].find("503"), std::string::npos) << logged[2];
    EXPECT_FALSE(updater.offered());

    damage(five);
    EXPECT_THROW(updater.prepare(), http::HttpError);
}

TEST_F(Preparation, ATrickledDocumentEndsAtTheDeadlineAndFallsBack) {
    Release five = active(5, "1.5.0");
    auto six = publish(6, "1.6.0");
    // A byte every 100 ms keeps the read time-out from ever passing.
    server.serve("/stable.json",
                 {.content = test::read_file(six.document), .trickle = 100ms});
    updater.timeouts({.archive = 5s, .document = 5s, .document_deadline = 1500ms});
    auto [current, previous] = updater.prepare();
    EXPECT_EQ(current.envelope, five.envelope);
    EXPECT_EQ(reports, (decltype(reports){{100.0, FALLBACK}}));
    EXPECT_EQ(downloads(), 0u);
}

TEST_F(Preparation, FallbackPassesOnAnErrorOfTheCheck) {
    Release five = active(5, "1.5.0");
    server.serve("/stable.json", {"", 503});
    fs::path notes = updater.folder(five.body) / "data/notes.txt";
    // A link loop in place of a listed file cannot even be resolved.
    fs::remove(notes);
    fs::create_symlink(notes, notes);
    EXPECT_THROW(updater.prepare(), fs::filesystem_error);

    // The installed release is checked while "stable.json" is fetched; an
    // install needs no answer from it, so its error stays out of the way.
    publish(6, "1.6.0");
    auto [current, previous] = updater.prepare();
    EXPECT_EQ(current.serial(), 6);
    EXPECT_EQ(previous->serial(), 5);
}

TEST_F(Preparation, AnActiveRecordThatNoLongerVerifiesCountsAsNone) {
    // As after a deployment changed its key: the offered release is installed
    // as on a first start, from a document that is verified as always.
    active(5, "1.5.0");
    Json record = json::parse(test::read_file(root / "active.json"));
    record["signature"] = publish::envelope(key, "something else")["signature"];
    test::write_file(root / "active.json", record.dump());
    publish(6, "1.6.0");
    auto [current, previous] = updater.prepare();
    EXPECT_EQ(current.serial(), 6);
    EXPECT_FALSE(previous);
    EXPECT_TRUE(wrote({"active record ignored, it does not verify: ", "active: none",
                       "decision: installing serial 6"}));

    // One that cannot be read at all stops the start before any request.
    fs::remove(root / "active.json");
    fs::create_directories(root / "active.json" / "x");
    std::size_t before = server.count();
    EXPECT_THROW(updater.prepare(), fs::filesystem_error);
    EXPECT_EQ(server.count(), before);
}

TEST_F(Preparation, AKeyRotationIsFollowedThenTheOlderKeyRefused) {
    active(1, "1.0.0");
    // The deployment hands its signing over to the next key.
    publish::PrivateKey next = publish::PrivateKey::generate();
    const fs::path source = dir / "source" / "rotated", out = dir / "out" / "rotated";
    test::write_tree(source, {{"OstrelinClient.exe", "client 2"}});
    publish::rotate(key, next.public_hex(), out);
    publish::Packed rotated = publish::pack(next, 2, "2.0.0", source, out);
    server.serve("/stable.json", {test::read_file(rotated.document)});
    server.serve("/launcher-2.0.0.zip", {test::read_file(rotated.archive)});
    auto [current, previous] = updater.prepare();
    ASSERT_EQ(current.serial(), 2);
    EXPECT_FALSE(fs::exists(root / "release-key.json")) << "recorded once it is active";
    updater.activate(current);
    EXPECT_EQ(updater.data().release_key(), next.public_hex());

    // The old key, leaked say, no longer signs for this player.
    publish(3, "3.0.0");
    logged.clear();
    std::tie(current, previous) = updater.prepare();
    EXPECT_EQ(current.serial(), 2);
    EXPECT_TRUE(wrote(
        {"active: serial 2", "attempt failed: ", "decision: fallback to the installed serial 2"}));

    // A repaired installation knows only the configured key: the chain that
    // the document carries still leads it to the new one.
    server.serve("/stable.json", {test::read_file(rotated.document)});
    fs::remove(root / "release-key.json");
    fs::remove(root / "active.json");
    std::tie(current, previous) = updater.prepare();
    EXPECT_EQ(current.serial(), 2);
}

TEST_F(Preparation, ADamagedFailedRecordCountsAsNone) {
    for (const char* record : {"", "not json", "[6]", "{\"serial\": "}) {
        SCOPED_TRACE(record);
        fs::remove_all(root);
        fs::create_directories(root);
        publish(1, "1.0.0");
        test::write_file(root / "failed.json", record);
        EXPECT_EQ(updater.prepare().first.serial(), 1);
        EXPECT_TRUE(wrote({"failed record ignored: "}));

        fs::remove(root / "failed.json");
        active(1, "1.0.0");
        publish(2, "2.0.0");
        test::write_file(root / "failed.json", record);
        reports.clear();
        auto [current, previous] = updater.prepare();
        EXPECT_EQ(current.serial(), 2);
        EXPECT_EQ(previous->serial(), 1);
        EXPECT_EQ(reports.back().second, "Mise à jour du lanceur…");
    }
}

TEST_F(Preparation, ReadsAtMostOneMebibyteOfTheDocument) {
    auto packed = publish(1, "1.0.0");
    std::string document = test::read_file(packed.document);

    // A whole document followed by white space passes however long the answer.
    server.serve("/stable.json", {document + std::string(2 << 20, ' ')});
    EXPECT_EQ(updater.prepare().first.serial(), 1);

    // A document longer than the limit is cut and fails to parse.
    Json padded = json::parse(document);
    padded["padding"] = std::string(1 << 20, 'x');
    server.serve("/stable.json", {padded.dump()});
    EXPECT_THROW(updater.prepare(), Json::parse_error);
}

TEST_F(Preparation, ReadsADocumentInUtf16) {
    auto packed = publish(1, "1.0.0");
    std::string utf8 = test::read_file(packed.document), utf16 = "\xFF\xFE";
    for (char c : utf8)
        utf16 += std::string{c, '\0'};
    server.serve("/stable.json", {utf16});
    auto [current, previous] = updater.prepare();
    EXPECT_EQ(current.body, packed.body);
    updater.activate(current);
    EXPECT_EQ(updater.local()->body, packed.body);
}

TEST_F(Preparation, AServerThatIgnoresTheValidatorsIsAskedAsBefore) {
    auto packed = publish(1, "1.0.0");
    const std::string document = test::read_file(packed.document);
    const std::string modified = "Wed, 16 Dec 2026 19:20:13 GMT";
    server.serve("/stable.json", {.content = document,
                                  .headers = {{"ETag", "\"one\""}, {"Last-Modified", modified}}});
    updater.activate(updater.prepare().first);
    ASSERT_TRUE(updater.data().kept());
    EXPECT_EQ(*updater.data().kept(),
              (Kept{server.url("stable.json"), document, "\"one\"", modified}));
    const auto written = fs::last_write_time(updater.data().kept_document());

    // 200 and the whole document again: the start goes on as without a copy,
    // and the same answer is not written again.
    mark = server.count();
    auto [current, previous] = updater.prepare();
    EXPECT_EQ(current.serial(), 1);
    EXPECT_EQ(downloads(), 0u);
    const test::Received asked = server.requests().back();
    EXPECT_EQ(asked.header("If-None-Match"), "\"one\"");
    EXPECT_EQ(asked.header("If-Modified-Since"), modified);
    EXPECT_EQ(fs::last_write_time(updater.data().kept_document()), written);

    // A document that does not verify is never kept.
    Json forged = json::parse(document);
    forged["signature"] = publish::envelope(key, "something else")["signature"];
    server.serve("/stable.json", {.content = forged.dump(), .headers = {{"ETag", "\"two\""}}});
    reports.clear();
    EXPECT_EQ(updater.prepare().first.serial(), 1);
    EXPECT_EQ(reports, (decltype(reports){{100.0, FALLBACK}}));
    EXPECT_EQ(updater.data().kept()->etag, "\"one\"");
}

namespace {

// Status and body bytes of an answer, from nginx's access log.
using Answers = std::vector<std::pair<int, std::uint64_t>>;

// Starts against nginx, which answers "If-None-Match" and "If-Modified-Since"
// for static files by itself.
// The base is used as configured; the log says why a base without its final
// "/" fails.
TEST(PreparationBase, ABaseWithoutItsFinalSlashIsNamedInTheLog) {
    test::TempDir dir;
    test::Server server;
    const std::string base = server.base().substr(0, server.base().size() - 1);
    Updater updater(dir / "root", publish::PrivateKey::generate().public_hex(), {}, base);
    updater.timeouts({5s, 5s});
    std::vector<std::string> logged;
    updater.logging(Log([&](const std::string& line) { logged.push_back(line.substr(25)); }));
    EXPECT_ANY_THROW(updater.prepare());
    EXPECT_TRUE(test::in_order(logged, {"stable.json: from " + base,
                                        "stable.json: the download base does not end with \"/\", "
                                        "and file names are appended to it as they stand"}));
}

struct KeptDocument : ::testing::Test {
    test::TempDir dir;
    test::Nginx nginx{dir / "site"};
    publish::PrivateKey key = publish::PrivateKey::generate();
    Updater updater{dir / "OstrelinFRLauncher", key.public_hex(), {}, nginx.base()};
    std::vector<std::string> logged;
    std::size_t seen = 0; // lines of the access log already taken

    KeptDocument() {
        updater.logging(Log([this](const std::string& line) { logged.push_back(line.substr(25)); }));
    }

    // The document now on the service.
    std::string publish(std::int64_t serial, const std::string& version) {
        const fs::path source = dir / "source" / version;
        test::write_tree(source, {{"OstrelinClient.exe", "client " + version}});
        const fs::path document =
            publish::pack(key, serial, version, source, dir / "site", true).document;
        test::own_second(document);
        return test::read_file(document);
    }

    // One start whose client comes up: the serial it starts.
    std::int64_t start() {
        logged.clear();
        const Release current = updater.prepare().first;
        updater.activate(current);
        return current.serial();
    }

    // nginx's answers to "stable.json" since the last look. nginx logs a
    // request once it has sent the answer, so the client may be first: the
    // log is read once it has had a new line and then been still a while.
    Answers answers() {
        const fs::path log = nginx.folder() / "access.log";
        std::uintmax_t size = fs::file_size(log);
        for (int still = 0, round = 0; round < 200 && (still < 5 || lines(log) <= seen); ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::uintmax_t now = fs::file_size(log);
            still = now == size ? still + 1 : 0;
            size = now;
        }
        std::ifstream in(log);
        Answers out;
        std::size_t line = 0;
        // ... "GET /stable.json HTTP/1.1" 304 0 ...
        for (std::string text; std::getline(in, text); ++line) {
            const auto at = text.find("\"GET /stable.json HTTP/");
            if (line < seen || at == std::string::npos) continue;
            std::istringstream fields(text.substr(text.find('"', at + 1) + 1));
            int status = 0;
            std::uint64_t bytes = 0;
            fields >> status >> bytes;
            out.emplace_back(status, bytes);
        }
        seen = line;
        return out;
    }

    ::testing::AssertionResult wrote(const std::vector<std::string>& lines) const {
        return test::in_order(logged, lines);
    }

    static std::size_t lines(const fs::path& file) {
        std::ifstream in(file);
        return static_cast<std::size_t>(
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    }
};

} // namespace

TEST_F(KeptDocument, AnUpToDateStartReceivesNoBody) {
    const std::string one = publish(1, "1.0.0");
    EXPECT_EQ(start(), 1);
    EXPECT_EQ(answers(), (Answers{{200, one.size()}}));
    ASSERT_TRUE(updater.data().kept());
    EXPECT_EQ(updater.data().kept()->document, one);

    EXPECT_EQ(start(), 1);
    EXPECT_EQ(answers(), (Answers{{304, 0}}));
    EXPECT_TRUE(wrote({"stable.json: not modified, the kept copy is used",
                       "stable.json: offers serial 1, version 1.0.0",
                       "decision: up to date, serial 1"}));

    // A new document comes whole and replaces the copy.
    const std::string two = publish(2, "2.0.0");
    EXPECT_EQ(start(), 2);
    EXPECT_EQ(answers(), (Answers{{200, two.size()}}));
    EXPECT_EQ(updater.data().kept()->document, two);
    EXPECT_EQ(start(), 2);
    EXPECT_EQ(answers(), (Answers{{304, 0}}));
}

TEST_F(KeptDocument, ADamagedCopyCostsOneWholeFetchInTheSameStart) {
    const std::string document = publish(1, "1.0.0");
    EXPECT_EQ(start(), 1);
    const DataRoot& data = updater.data();
    const struct {
        const char* name;
        std::function<void()> damage;
        Answers answers;
    } cases[] = {
        {"cut", [&] { fs::resize_file(data.kept_document(), document.size() / 2); },
         {{200, document.size()}}},
        // The record matches, so nginx answers 304 and the copy fails only
        // its verification.
        {"changed under its validators",
         [&] {
             Kept copy = *data.kept();
             const auto name = copy.document.find("\"signature\"");
             char& first = copy.document[copy.document.find('"', name + 11) + 1];
             first = first == 'A' ? 'B' : 'A';
             data.keep(copy);
         },
         {{304, 0}, {200, document.size()}}},
        {"lost", [&] { fs::remove(data.kept_document()); }, {{200, document.size()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answers();
        c.damage();
        EXPECT_EQ(start(), 1);
        EXPECT_EQ(answers(), c.answers);
        EXPECT_TRUE(wrote({"stable.json: kept copy ignored: ", "decision: up to date, serial 1"}));
        EXPECT_EQ(data.kept()->document, document);
        EXPECT_EQ(start(), 1);
        EXPECT_EQ(answers(), (Answers{{304, 0}}));
    }

    // A copy that cannot even be written changes nothing but the cost.
    fs::remove(data.kept_document());
    fs::create_directories(data.kept_document() / "in the way");
    EXPECT_EQ(start(), 1);
    EXPECT_EQ(answers(), (Answers{{200, document.size()}}));
    EXPECT_TRUE(wrote({"stable.json: kept copy ignored: ", "stable.json: not kept: ",
                       "decision: up to date, serial 1"}));
}
