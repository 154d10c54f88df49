// Updates from pieces: a release installed from what the installed one already
// holds plus single ranges of its archive, against nginx and the
// fault-injecting server. Every case ends with the version folder that a full
// install gives; the bytes fetched come from the servers' own records.

#include "release/pack.hpp"
#include "support/crypto.hpp"
#include "support/fixtures.hpp"
#include "support/nginx.hpp"
#include "support/server.hpp"
#include "updater/pieces.hpp"
#include "updater/pieces/transfer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace ostrelin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t MIB = 1'048'576;

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string out(size, '\0');
    for (auto& byte : out)
        byte = static_cast<char>(random());
    return out;
}

// Text that compresses, as most of a client does.
std::string text(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < size)
        out += "line " + std::to_string(random() % 100000) + " of the client's resources\n";
    out.resize(size);
    return out;
}

const test::Tree FIRST = [] {
    test::Tree tree{{"OstrelinClient.exe", text(300'000, 1)},
                    {"data/big.bin", noise(6 * MIB, 2)},
                    {"data/text.txt", text(2 * MIB, 3)},
                    {"data/empty.dat", ""}};
    for (int i = 0; i < 20; ++i)
        tree["data/small/" + std::to_string(i) + ".txt"] = text(1000 + 100 * i, 10 + i);
    return tree;
}();

test::Tree replaced(test::Tree tree) {
    tree["data/text.txt"] = text(2 * MIB, 99);
    return tree;
}

test::Tree overwritten(test::Tree tree) {
    std::string& big = tree["data/big.bin"];
    big.replace(3 * MIB, 4096, noise(4096, 98));
    return tree;
}

test::Tree inserted(test::Tree tree) {
    tree["data/big.bin"].insert(5000, noise(1000, 97));
    return tree;
}

test::Tree moved(test::Tree tree) {
    tree["assets/moved.bin"] = tree["data/big.bin"];
    tree["assets/text.txt"] = tree["data/text.txt"];
    tree.erase("data/big.bin");
    tree.erase("data/text.txt");
    return tree;
}

test::Tree unrelated(test::Tree tree) {
    test::Tree out;
    unsigned seed = 1000;
    for (const auto& [path, content] : tree)
        out[path] =
            path.ends_with(".bin") ? noise(content.size(), ++seed) : text(content.size(), ++seed);
    return out;
}

// How the service lets the player down.
enum class Host { nginx, ranges_whole, wrong_range };
enum class Index { intact, missing, tampered, truncated, unmatched, piece_altered };

struct Case {
    const char* name;
    test::Tree (*next)(test::Tree);
    Host host = Host::nginx;
    Index index = Index::intact;
    // Release 2 takes the active one's version.
    bool same_version = false;
    // Release 3 is offered to a player who never saw release 2.
    bool skipped = false;
    // Whether the release is expected to come from the whole archive.
    bool whole = false;
    // Most bytes fetched by ranges, as a share of the archive.
    double most = 1.0;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

const Case CASES[] = {
    {"OneFileReplaced", replaced, Host::nginx, Index::intact, false, false, false, 0.45},
    {"OverwrittenInside", overwritten, Host::nginx, Index::intact, false, false, false, 0.1},
    {"InsertedNearTheStart", inserted, Host::nginx, Index::intact, false, false, false, 0.1},
    {"FilesMoved", moved, Host::nginx, Index::intact, false, false, false, 0.1},
    {"NothingInCommon", unrelated, Host::nginx, Index::intact, false, false, false, 1.0},
    {"SameVersion", replaced, Host::nginx, Index::intact, true, false, false, 0.45},
    {"SkippedARelease", overwritten, Host::nginx, Index::intact, false, true, false, 0.45},
    {"RangesAnsweredWhole", replaced, Host::ranges_whole, Index::intact, false, false, true},
    {"WrongContentRange", replaced, Host::wrong_range, Index::intact, false, false, true},
    {"IndexMissing", replaced, Host::nginx, Index::missing, false, false, true},
    {"IndexTampered", replaced, Host::nginx, Index::tampered, false, false, true},
    {"IndexTruncated", replaced, Host::nginx, Index::truncated, false, false, true},
    {"IndexNotMatchingItsArchive", replaced, Host::nginx, Index::unmatched, false, false, true},
    {"PieceNotMatchingItsDigest", replaced, Host::nginx, Index::piece_altered, false, false, true},
    {"SameVersionPieceNotMatchingItsDigest", replaced, Host::nginx, Index::piece_altered, true,
     false, true},
};

// One archive request as a server saw it.
struct Fetch {
    bool ranged = false;
    int status = 0;
    std::uint64_t bytes = 0;
};

// From nginx's access log: the requests of target.
std::vector<Fetch> logged(const fs::path& log, const std::string& target) {
    std::ifstream in(log);
    std::vector<Fetch> out;
    const std::string request = "\"GET " + target + " HTTP/";
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(request);
        if (at == std::string::npos) continue;
        std::istringstream fields(line.substr(line.find('"', at + request.size()) + 1));
        Fetch fetch;
        fields >> fetch.status >> fetch.bytes;
        fetch.ranged = fetch.status == 206;
        out.push_back(fetch);
    }
    return out;
}

std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            out.insert(fs::relative(entry.path(), folder).generic_string());
    return out;
}

struct PieceSite : ::testing::Test {
    test::TempDir dir;
    publish::PrivateKey key = publish::PrivateKey::generate();
    fs::path site = dir / "site", root = dir / "OstrelinFRLauncher";
    std::vector<std::string> lines;

    // Packs a release into out; its body.
    Json release(std::int64_t serial, const std::string& version, const test::Tree& tree,
                 const fs::path& out) {
        const fs::path source = dir / ("source-" + std::to_string(serial));
        test::write_tree(source, tree);
        const publish::Packed packed = publish::pack(key, serial, version, source, out, true, true);
        test::own_second(packed.document);
        return packed.body;
    }

    // Signs body again, its "pieces" naming index, as a publisher who got the
    // index wrong would.
    void republish(Json body, const std::string& index) {
        const std::string name = body["pieces"]["name"].get<std::string>();
        test::write_file(site / name, index);
        body["pieces"]["bytes"] = index.size();
        body["pieces"]["sha256"] = crypto::sha256_hex(index);
        test::write_file(site / "stable.json", test::document(key, body));
        test::own_second(site / "stable.json");
    }

    // Installs what site offers over base, and makes it the active release.
    void first_release(const std::string& base) {
        Updater first = updater(base);
        auto [current, previous] = first.prepare();
        first.activate(current);
    }

    Updater updater(const std::string& base) {
        Updater made(root, key.public_hex(), {}, base);
        made.timeouts({5s, 5s});
        made.logging(Log([this](const std::string& line) { lines.push_back(line); }));
        return made;
    }
};

struct Pieces : PieceSite, ::testing::WithParamInterface<Case> {};

TEST_P(Pieces, EndsWithTheFolderOfAFullInstall) {
    const Case& c = GetParam();
    const test::Tree second = c.next(FIRST);
    release(1, "1.0.0", FIRST, site);
    if (c.skipped) release(2, "2.0.0", second, dir / "unseen");
    const test::Tree offered_tree = c.skipped ? replaced(second) : second;
    const std::int64_t serial = c.skipped ? 3 : 2;
    const std::string version = c.same_version ? "1.0.0" : std::to_string(serial) + ".0.0";

    std::unique_ptr<test::Nginx> nginx;
    std::unique_ptr<test::Server> server;
    auto serve = [&] {
        if (c.host == Host::nginx) {
            if (!nginx) nginx = std::make_unique<test::Nginx>(site);
            return;
        }
        if (!server) server = std::make_unique<test::Server>();
        for (const auto& entry : fs::directory_iterator(site)) {
            const std::string path = "/" + entry.path().filename().string();
            test::Answer answer{test::read_file(entry.path())};
            if (path.ends_with(".zip") && path != "/launcher-1.0.0.zip") {
                if (c.host == Host::ranges_whole) answer.ranges = false;
                if (c.host == Host::wrong_range) {
                    answer.status = 206;
                    answer.content_range.emplace("bytes 0-99/100");
                }
            }
            server->serve(path, answer);
        }
    };
    serve();
    const std::string base = nginx ? nginx->base() : server->base();
    {
        Updater first = updater(base);
        auto [current, previous] = first.prepare();
        first.activate(current);
    }
    const std::string archive = "launcher-" + version + ".zip";
    // The archive's requests, as the server saw them.
    auto fetched = [&](std::size_t starts) {
        std::vector<Fetch> out;
        if (nginx) {
            // nginx writes a request's line once it has sent the answer: the
            // start's last request is the archive's, and its first "stable.json".
            const fs::path access = nginx->folder() / "access.log";
            for (auto until = std::chrono::steady_clock::now() + 5s;
                 std::chrono::steady_clock::now() < until;) {
                out = logged(access, "/" + archive);
                std::this_thread::sleep_for(200ms);
                if (logged(access, "/stable.json").size() >= starts &&
                    out.size() == logged(access, "/" + archive).size())
                    break;
            }
        } else {
            for (const auto& request : server->requests())
                if (request.target == "/" + archive)
                    out.push_back({request.header("Range").has_value()});
        }
        return out;
    };
    const std::size_t mark = c.same_version ? fetched(1).size() : 0;

    const Json body = release(serial, version, offered_tree, site);
    ASSERT_EQ(body["archive"], archive);
    ASSERT_TRUE(pieces::named(body).has_value());
    const std::string index_name = pieces::named(body)->name;
    const std::string index = test::read_file(site / index_name);
    switch (c.index) {
    case Index::intact:
        break;
    case Index::missing:
        fs::remove(site / index_name);
        break;
    case Index::tampered: {
        std::string changed = index;
        changed[changed.size() / 2] ^= 1;
        test::write_file(site / index_name, changed);
        break;
    }
    case Index::truncated:
        test::write_file(site / index_name, index.substr(0, index.size() - 1));
        break;
    case Index::unmatched:
    case Index::piece_altered: {
        const std::vector<ReleaseFile> listed = files(body);
        pieces::Index read = pieces::read(index, listed, body["bytes"].get<std::uint64_t>());
        // The last piece of the file that changed: no installed file holds it.
        auto member = std::find_if(listed.begin(), listed.end(), [](const ReleaseFile& f) {
            return f.path == "data/text.txt" || f.path == "assets/text.txt";
        });
        auto& changed = read.members[static_cast<std::size_t>(member - listed.begin())];
        if (c.index == Index::piece_altered) {
            changed.pieces.back().sha256[0] ^= 1;
        } else {
            // The member one byte early, into its own local header.
            --changed.offset;
            for (auto& piece : changed.pieces)
                --piece.offset;
        }
        republish(body, pieces::write(read, listed));
        break;
    }
    }
    serve();
    lines.clear();
    // Release 1's complete archive has the new one's name: a full install
    // would resume it and fail this start, as it does without an index.
    if (c.same_version) fs::remove_all(root / "downloads");

    Updater second_start = updater(base);
    auto [current, previous] = second_start.prepare();
    std::string log;
    for (const auto& line : lines)
        log += line + "\n";
    SCOPED_TRACE(log);
    EXPECT_EQ(current.body, metadata(test::read_file(site / "stable.json"), key.public_hex()));
    ASSERT_TRUE(previous.has_value());
    EXPECT_EQ(previous->serial(), 1);
    EXPECT_TRUE(second_start.checked(current.body));

    // What a full install leaves: the offered files, and in the same folder
    // the active release's others as they were.
    const fs::path folder = root / "versions" / version;
    std::set<std::string> expected;
    for (const auto& [path, content] : offered_tree) {
        expected.insert(path);
        EXPECT_TRUE(test::read_file(folder / path) == content) << path;
    }
    if (c.same_version) {
        for (const auto& [path, content] : FIRST) {
            if (expected.insert(path).second) {
                EXPECT_TRUE(test::read_file(folder / path) == content) << path;
            }
        }
    }
    EXPECT_EQ(listing(folder), expected);
    for (const auto& entry : listing(root / "downloads"))
        EXPECT_FALSE(entry.ends_with(".assembly")) << entry;

    std::vector<Fetch> fetches = fetched(2);
    fetches.erase(fetches.begin(), fetches.begin() + static_cast<std::ptrdiff_t>(mark));
    const std::uint64_t bytes = body["bytes"].get<std::uint64_t>();
    std::uint64_t ranged = 0;
    std::size_t ranges = 0, whole = 0;
    for (const auto& fetch : fetches) {
        if (fetch.ranged) {
            ranged += fetch.bytes;
            ++ranges;
        } else {
            ++whole;
        }
    }
    std::cout << c.name << ": archive " << bytes << " bytes, fetched by " << ranges << " ranges "
              << ranged << " bytes ("
              << 100.0 * static_cast<double>(ranged) / static_cast<double>(bytes) << "%), whole "
              << whole << std::endl;
    if (c.host == Host::ranges_whole) {
        // The whole archive that came for a range is the download: not asked again.
        EXPECT_EQ(fetches.size(), 1u);
        EXPECT_NE(log.find("kept as its download"), std::string::npos);
    } else if (c.whole) {
        EXPECT_EQ(whole, 1u);
    } else {
        EXPECT_EQ(whole, 0u);
        EXPECT_LE(static_cast<double>(ranged), c.most * static_cast<double>(bytes));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Pieces, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// With nothing installed every file is fetched and written at its place as
// its pieces come. A piece that does not match its digest, deep in a file
// of many, stops the threads writing and leaves the release to the full
// download in the same start; a range answered with the whole archive is that
// download.
TEST_F(PieceSite, FirstInstallFallsBackToTheWholeArchive) {
    for (const bool altered : {true, false}) {
        SCOPED_TRACE(altered ? "a piece altered" : "ranges answered whole");
        fs::remove_all(site);
        fs::remove_all(root);
        lines.clear();
        const Json body = release(1, "1.0.0", FIRST, site);
        const std::string index_name = pieces::named(body)->name;
        if (altered) {
            const std::vector<ReleaseFile> listed = files(body);
            pieces::Index read = pieces::read(test::read_file(site / index_name), listed,
                                              body["bytes"].get<std::uint64_t>());
            auto big = std::find_if(listed.begin(), listed.end(),
                                    [](const ReleaseFile& f) { return f.path == "data/big.bin"; });
            auto& member = read.members[static_cast<std::size_t>(big - listed.begin())];
            ASSERT_GT(member.pieces.size(), 4u);
            member.pieces[member.pieces.size() / 2].sha256[0] ^= 1;
            republish(body, pieces::write(read, listed));
        }
        std::unique_ptr<test::Nginx> nginx;
        test::Server server;
        if (altered) {
            nginx = std::make_unique<test::Nginx>(site);
        } else {
            for (const auto& entry : fs::directory_iterator(site)) {
                test::Answer answer{test::read_file(entry.path())};
                answer.ranges = entry.path().extension() != ".zip";
                server.serve("/" + entry.path().filename().string(), answer);
            }
        }

        Updater first = updater(nginx ? nginx->base() : server.base());
        auto [current, previous] = first.prepare();
        EXPECT_FALSE(previous);
        EXPECT_TRUE(first.checked(current.body));
        std::string log;
        for (const auto& line : lines)
            log += line + "\n";
        EXPECT_NE(log.find(altered ? "pieces: a fetched piece does not match its digest; "
                                     "installing from the whole archive"
                                   : "pieces: a range was answered with the whole archive, kept "
                                     "as its download"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("extract: "), std::string::npos) << log;
        EXPECT_EQ(listing(root / "versions" / "1.0.0").size(), FIRST.size());
    }
}

} // namespace

namespace {

// Many small files, a quarter of them changed, spread over the release: an
// update of many ranges, all in flight at once (the gaps are worth a request
// even when a loaded machine makes loopback's round trip tens of ms).
const test::Tree MANY = [] {
    test::Tree tree{{"OstrelinClient.exe", text(50'000, 5)}};
    for (int i = 0; i < 48; ++i)
        tree["data/f/" + std::to_string(100 + i) + ".bin"] = noise(30'000, 500 + i);
    return tree;
}();

test::Tree scattered(test::Tree tree) {
    for (int i = 1; i < 48; i += 4)
        tree["data/f/" + std::to_string(100 + i) + ".bin"] = noise(30'000, 900 + i);
    return tree;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

// What goes wrong with one ranged request, the third, while the others are in flight.
struct Fault {
    const char* name;
    test::Answer answer;
};

std::ostream& operator<<(std::ostream& out, const Fault& fault) {
    return out << fault.name;
}

const Fault FAULTS[] = {
    {"Reset", {.sent = 100, .ending = test::Ending::reset}},
    {"WholeArchive", {.ranges = false}},
    {"ShortAnswer", {.sent = 10, .ending = test::Ending::cut}},
    {"WrongContentRange", {.content_range = "bytes 0-0/1"}},
    {"Unanswered", {.unanswered = true}},
    {"NotFound", {.status = 404}},
};

struct InFlight : PieceSite, ::testing::WithParamInterface<Fault> {

    void expect_installed(const Json& body) {
        const fs::path folder = root / "versions" / body["version"].get<std::string>();
        std::set<std::string> expected;
        for (const auto& [path, content] : scattered(MANY)) {
            expected.insert(path);
            EXPECT_TRUE(test::read_file(folder / path) == content) << path;
        }
        EXPECT_EQ(listing(folder), expected);
        for (const auto& entry : listing(root / "downloads"))
            EXPECT_FALSE(entry.ends_with(".assembly")) << entry;
    }
};

void serve_site(test::Server& server, const fs::path& site, const std::string& archive,
                const std::optional<test::Answer::Fault>& fault) {
    for (const auto& entry : fs::directory_iterator(site)) {
        const std::string path = "/" + entry.path().filename().string();
        test::Answer answer{test::read_file(entry.path())};
        if (fault && path == "/" + archive)
            answer.fault = std::make_shared<const test::Answer::Fault>(*fault);
        server.serve(path, answer);
    }
}

// Over HTTP/1.1, the test server's: a fault in one request among many in flight
// ends with the folder of a full install, by pieces or by the whole archive.
TEST_P(InFlight, AFaultAmongManyRequestsEndsWithTheFolderOfAFullInstall) {
    test::Server server;
    release(1, "1.0.0", MANY, site);
    serve_site(server, site, "", std::nullopt);
    first_release(server.base());
    const Json body = release(2, "2.0.0", scattered(MANY), site);
    const std::string archive = body["archive"].get<std::string>();
    serve_site(server, site, archive, test::Answer::Fault{2, 1, GetParam().answer});
    lines.clear();

    Updater second = updater(server.base());
    auto [current, previous] = second.prepare();
    SCOPED_TRACE(joined(lines));
    EXPECT_EQ(current.serial(), 2);
    EXPECT_TRUE(second.checked(current.body));
    expect_installed(body);
    // The faulty answer was among them.
    std::size_t ranged = 0;
    for (const auto& request : server.requests())
        if (request.target == "/" + archive && request.header("Range")) ++ranged;
    EXPECT_GE(ranged, 3u);
}

INSTANTIATE_TEST_SUITE_P(Faults, InFlight, ::testing::ValuesIn(FAULTS),
                         [](const auto& info) { return std::string(info.param.name); });

// nginx over HTTP/2: the ranges go as streams of one connection, each a 206.
// Both builds' libcurl speak HTTP/2: without it, every update's ranges would
// wait on a few HTTP/1.1 connections.
TEST_F(PieceSite, ManyRangesGoAsStreamsOfOneConnection) {
    ASSERT_TRUE(http::multiplexes());
    test::Nginx nginx(site);
    release(1, "1.0.0", MANY, site);
    first_release(nginx.base());
    const Json body = release(2, "2.0.0", scattered(MANY), site);
    const std::string archive = body["archive"].get<std::string>();
    lines.clear();
    Updater second = updater(nginx.base());
    auto [current, previous] = second.prepare();
    SCOPED_TRACE(joined(lines));
    EXPECT_EQ(current.serial(), 2);
    const fs::path folder = root / "versions" / "2.0.0";
    for (const auto& [path, content] : scattered(MANY))
        EXPECT_TRUE(test::read_file(folder / path) == content) << path;
    EXPECT_NE(joined(lines).find(std::to_string(pieces::STREAMS) + " requests at once"),
              std::string::npos);

    std::this_thread::sleep_for(300ms);
    std::ifstream log(nginx.folder() / "access.log");
    std::size_t streams = 0;
    for (std::string line; std::getline(log, line);)
        if (line.find("\"GET /" + archive + " HTTP/2.0\" 206") != std::string::npos) ++streams;
    EXPECT_EQ(streams, 12u);
}

// A server that drops every ranged request without an answer, but serves the
// whole archive to a plain request: with a release installed, the first start
// falls back to it and the next installs by the whole archive; with nothing
// installed, the first start does.
TEST_F(PieceSite, RangesDroppedEveryTimeLeadToTheWholeArchive) {
    const test::Answer::Fault dropped{0, SIZE_MAX, {.unanswered = true}};
    {
        test::Server server;
        const Json body = release(1, "1.0.0", MANY, site);
        serve_site(server, site, body["archive"].get<std::string>(), dropped);
        Updater first = updater(server.base());
        auto [current, previous] = first.prepare();
        SCOPED_TRACE(joined(lines));
        EXPECT_FALSE(previous);
        EXPECT_TRUE(first.checked(current.body));
        EXPECT_NE(joined(lines).find("nothing installed to fall back to; installing from the "
                                     "whole archive"),
                  std::string::npos);
        first.activate(current);
    }
    test::Server server;
    const Json body = release(2, "2.0.0", scattered(MANY), site);
    serve_site(server, site, body["archive"].get<std::string>(), dropped);
    lines.clear();
    {
        Updater start = updater(server.base());
        auto [current, previous] = start.prepare();
        SCOPED_TRACE(joined(lines));
        EXPECT_EQ(current.serial(), 1);
        EXPECT_NE(joined(lines).find("decision: fallback to the installed"), std::string::npos);
    }
    lines.clear();
    Updater start = updater(server.base());
    auto [current, previous] = start.prepare();
    SCOPED_TRACE(joined(lines));
    EXPECT_EQ(current.serial(), 2);
    EXPECT_TRUE(start.checked(current.body));
    EXPECT_NE(joined(lines).find("failed so at the last start too; installing from the whole "
                                 "archive"),
              std::string::npos);
}

} // namespace
