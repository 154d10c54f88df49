// Updater::download against the fault-injecting HTTPS server and nginx on 127.0.0.1.

#include "support/crypto.hpp"
#include "support/fixtures.hpp"
#include "support/http.hpp"
#include "support/nginx.hpp"
#include "support/server.hpp"
#include "support/system.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <system_error>

using namespace ostrelin;
using namespace std::chrono_literals;
using test::Answer;
using test::Ending;
namespace fs = std::filesystem;

namespace {

// The expected percentages and kept sizes below rest on download working in blocks of this size;
// another block size there means recalculating them.
constexpr std::size_t MiB = 1'048'576;
const std::string ARCHIVE = "launcher-1.0.0.zip";
const std::string TEXT = "Mise à jour du lanceur…";

// Fills the string from a xorshift generator, so the same seed gives the same bytes on every run
// and a shorter result is a prefix of a longer one. A block written twice or at the wrong offset
// therefore shows up in a comparison.
std::string content(std::size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    // A xorshift state of zero would stay zero for good and give only NUL bytes. The seeds used
    // here all start from a nonzero state, and since the multiplier is odd, different seeds start
    // from different states.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// A local server, a data root and an updater that takes its archives from that server. The updater
// comes last because it needs the server's base address when built and because its progress
// callback writes into reports, which must outlive it.
struct Download : ::testing::Test {
    test::TempDir dir;
    test::Server server;
    fs::path root = dir / "OstrelinFRLauncher";
    fs::path part = root / "downloads" / (ARCHIVE + ".part");
    std::vector<std::pair<double, std::string>> reports;
    Updater updater{
        root, std::string(64, '0'),
        [this](double percent, const std::string& text) { reports.emplace_back(percent, text); },
        server.base()};

    // Long enough for a first TLS connection of a loaded machine under Wine; a stall
    // still ends in a few seconds.
    Download() { updater.timeouts(Timeouts{.archive = 3000ms, .document = 3000ms}); }

    // A body naming the archive with file's size and digest.
    static Json body(const std::string& file) {
        // The digest and size describe the file passed in, not what the server will send, so a
        // test creates a mismatch by serving something else. The one-file tree plays no part in a
        // download.
        return test::body_for({{"OstrelinClient.exe", "x"}}, 1, "1.0.0", crypto::sha256_hex(file),
                              file.size());
    }

    // Leaves the bytes at the place where download looks for the remains of an earlier run.
    void partial(std::string_view bytes) { test::write_file(part, bytes); }

    // Also checks the text of each report on the way, so a test that compares percentages covers
    // the message too.
    std::vector<double> percents() const {
        std::vector<double> out;
        for (const auto& [percent, text] : reports) {
            EXPECT_EQ(text, TEXT);
            out.push_back(percent);
        }
        return out;
    }

    // Gives nullopt both when no request has arrived and when the last one had no Range header; a
    // test that must tell these apart checks the number of requests as well.
    std::optional<std::string> last_range() const {
        auto requests = server.requests();
        return requests.empty() ? std::nullopt : requests.back().header("Range");
    }

    // Runs download and returns the UpdateError's message ("" when none).
    std::string refusal(const Json& b) {
        // Only an UpdateError is caught. An exception of an unrelated type, such as a network
        // error where a refusal was expected, leaves this function and fails the test.
        try {
            updater.download(b);
        } catch (const UpdateError& error) {
            return error.what();
        }
        // Without this a missing error would look like one with an empty message.
        ADD_FAILURE() << "no UpdateError";
        return {};
    }
};

} // namespace

TEST_F(Download, FetchesTheWholeArchiveInBlocks) {
    const std::string file = content(2 * MiB + MiB / 2);
    server.serve("/" + ARCHIVE, Answer{.content = file});

    EXPECT_EQ(updater.download(body(file)), part);
    EXPECT_EQ(test::read_file(part), file);
    ASSERT_EQ(server.count(), 1u);
    EXPECT_EQ(last_range(), std::nullopt);
    // The size, the digest and the byte ranges all refer to the archive's own bytes, so the server
    // is asked not to apply a content coding.
    EXPECT_EQ(server.requests()[0].header("Accept-Encoding"), "identity");
    // One report follows each block: 1 of 2.5 MiB is 40 %, 2 of 2.5 MiB is 80 %, and the last half
    // block completes the file.
    EXPECT_EQ(percents(), (std::vector<double>{40.0, 80.0, 100.0}));
}

TEST_F(Download, AnExistingPartialArchiveDecidesTheStart) {
    const std::string file = content(900);
    struct Case {
        const char* name;
        std::optional<std::string> partial;
        // The number of requests the case may cause: a complete file with the right digest needs
        // none, and the others need one.
        std::size_t requests;
        std::optional<std::string> range;
    };
    const Case cases[] = {
        {"none", std::nullopt, 1, std::nullopt},
        {"empty", "", 1, std::nullopt},
        {"complete with the right digest", file, 0, std::nullopt},
        {"complete-sized with a wrong digest", content(900, 2), 1, std::nullopt},
        {"larger than the archive", file + "x", 1, std::nullopt},
        {"a part", file.substr(0, 300), 1, "bytes=300-"},
    };
    server.serve("/" + ARCHIVE, Answer{.content = file});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before has left a complete archive here, which would turn "none" into a
        // download without any request.
        fs::remove(part);
        if (c.partial) partial(*c.partial);
        const std::size_t before = server.count();

        EXPECT_EQ(updater.download(body(file)), part);
        EXPECT_EQ(test::read_file(part), file);
        EXPECT_EQ(server.count() - before, c.requests);
        // A case without a request has no Range of its own; last_range would return the one of the
        // case before.
        if (c.requests) {
            EXPECT_EQ(last_range(), c.range);
        }
    }
}

TEST_F(Download, APartialArchiveThatIsNotAFileIsRefusedAndNeverFollowed) {
    const std::string file = content(900);
    server.serve("/" + ARCHIVE, Answer{.content = file});
    const fs::path outside = dir / "outside";
    struct Case {
        const char* what;
        std::function<void()> make;
        // The code tells a refused folder from a refused link. For a link it is ELOOP, which POSIX
        // open also gives for a symbolic link under O_NOFOLLOW.
        std::errc error;
    };
    const Case cases[] = {
        {"a folder", [&] { fs::create_directories(part); }, std::errc::is_a_directory},
        {"a link to a file outside",
         [&] {
             // The target holds the right first 300 bytes, so a download that followed the link
             // would find a resumable file and append to it. The last check of the test shows that
             // it did not grow.
             test::write_file(outside, file.substr(0, 300));
             fs::create_symlink(outside, part);
         },
         std::errc::too_many_symbolic_link_levels},
        {"a link to nothing", [&] { fs::create_symlink(dir / "nowhere", part); },
         std::errc::too_many_symbolic_link_levels},
    };
    fs::create_directories(part.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        try {
            updater.download(body(file));
            ADD_FAILURE() << "accepted";
        } catch (const fs::filesystem_error& refused) {
            EXPECT_EQ(refused.code(), std::make_error_code(c.error));
        }
        // The refusal comes before any request, so a bad partial file costs no transfer.
        EXPECT_EQ(server.count(), 0u);
        // Opening a dangling link for writing would create its target, which this rules out.
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
        // Asks about the entry itself; a plain exists would follow the dangling link and report
        // that nothing is there.
        EXPECT_TRUE(fs::exists(fs::symlink_status(part)));
        // Removes the link and not its target, or the empty folder, so that the next case can
        // create its own entry under the same name.
        fs::remove(part);
    }
    EXPECT_EQ(test::read_file(outside), file.substr(0, 300));
}

TEST_F(Download, AFreshTransferTakesAnySuccessfulStatus) {
    const std::string file = content(900);
    // With no partial file there is no Range to be answered, so the odd Content-Range sent along
    // is ignored, even with 206. The size and digest still decide about the result.
    for (int status : {200, 203, 206}) {
        SCOPED_TRACE(status);
        fs::remove(part);
        server.serve("/" + ARCHIVE,
                     Answer{.content = file, .status = status, .content_range = "bytes 5-9/*"});
        EXPECT_EQ(updater.download(body(file)), part);
        EXPECT_EQ(test::read_file(part), file);
    }
}

TEST_F(Download, ResumedProgressStartsFromTheOffsetsShare) {
    const std::string file = content(2 * MiB + MiB / 2);
    server.serve("/" + ARCHIVE, Answer{.content = file});
    partial(file.substr(0, MiB / 2));

    updater.download(body(file));
    EXPECT_EQ(last_range(), "bytes=524288-");
    EXPECT_EQ(test::read_file(part), file);
    // Half a MiB of 2.5 is already there. The first new block brings it to 1.5 MiB, which is 60 %,
    // and the second to the full size.
    EXPECT_EQ(percents(), (std::vector<double>{60.0, 100.0}));
}

TEST_F(Download, TheRangeIsCarriedThroughRedirects) {
    const std::string file = content(900);
    server.redirect("/" + ARCHIVE, "/mirror/a", 302);
    server.redirect("/mirror/a", server.url("/mirror/b"), 307);
    server.serve("/mirror/b", Answer{.content = file});
    partial(file.substr(0, 300));

    updater.download(body(file));
    EXPECT_EQ(test::read_file(part), file);
    auto requests = server.requests();
    // One request for each of the two redirects and one for the file. The Range has to be on the
    // last, since only that one is answered with content.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests.back().target, "/mirror/b");
    EXPECT_EQ(requests.back().header("Range"), "bytes=300-");
}

TEST_F(Download, ARefusedResumptionDeletesThePartialArchive) {
    const std::string file = content(900);
    const Json b = body(file);
    struct Case {
        const char* name;
        Answer answer;
    };
    // With 300 of 900 bytes on disk, the one accepted answer is status 206 whose first
    // Content-Range is exactly "bytes 300-899/900": start at the offset, end at size minus one,
    // then the full size. Each case departs from this in one point.
    const Case cases[] = {
        {"200 with the whole file", {.content = file, .ranges = false}},
        {"200 with the right Content-Range", {.content = file, .status = 200}},
        {"no Content-Range", {.content = file, .content_range = ""}},
        {"unknown total", {.content = file, .content_range = "bytes 300-899/*"}},
        {"another total", {.content = file, .content_range = "bytes 300-899/901"}},
        {"another start", {.content = file, .content_range = "bytes 0-899/900"}},
        {"another end", {.content = file, .content_range = "bytes 300-898/900"}},
        {"leading zero", {.content = file, .content_range = "bytes 300-899/0900"}},
        {"capital unit", {.content = file, .content_range = "Bytes 300-899/900"}},
        {"two spaces", {.content = file, .content_range = "bytes  300-899/900"}},
        {"trailing blank", {.content = file, .content_range = "bytes 300-899/900 "}},
        {"the right value second",
         {.content = file,
          .content_range = "bytes 0-899/900",
          .headers = {{"Content-Range", "bytes 300-899/900"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        server.serve("/" + ARCHIVE, c.answer);
        // Written anew for each case, since the refusal before has deleted it; without it the
        // request would have no Range and the answer would be accepted.
        partial(file.substr(0, 300));

        EXPECT_EQ(refusal(b), "Reprise de téléchargement refusée");
        EXPECT_FALSE(fs::exists(part));
        // No progress at all means the headers were judged before any block of the body was taken.
        EXPECT_TRUE(reports.empty());
    }

    // The next run starts afresh.
    server.serve("/" + ARCHIVE, Answer{.content = file});
    updater.download(b);
    // No Range is sent because the refusal left nothing to resume from, so a server that cannot
    // resume does not block the update for good.
    EXPECT_EQ(last_range(), std::nullopt);
    EXPECT_EQ(test::read_file(part), file);
}

TEST_F(Download, TheContentRangeHeaderIsFoundWithoutRegardToCaseOrLeadingBlanks) {
    const std::string file = content(900);
    // The good value comes first, under an oddly written name and behind a blank and a tab; the
    // wrong one after it is ignored. This is the reverse of the case "the right value second", so
    // the first header decides.
    server.serve("/" + ARCHIVE, Answer{.content = file,
                                       .content_range = "",
                                       .headers = {{"content-RANGE", " \t bytes 300-899/900"},
                                                   {"Content-Range", "bytes 0-899/900"}}});
    partial(file.substr(0, 300));
    updater.download(body(file));
    EXPECT_EQ(test::read_file(part), file);
}

TEST_F(Download, AnOverflowingBlockIsNeverWritten) {
    struct Case {
        const char* name;
        std::size_t announced;
        std::size_t served;
        std::vector<double> reports;
    };
    const Case cases[] = {
        {"one byte too many", 900, 901, {}},
        {"a third block beyond 2.5 MiB", 2 * MiB + MiB / 2, 3 * MiB, {40.0, 80.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        const std::string file = content(c.served);
        // The digest belongs to the beginning of what is served, so the surplus is the only thing
        // wrong.
        const Json b = body(file.substr(0, c.announced));
        server.serve("/" + ARCHIVE, Answer{.content = file});
        EXPECT_EQ(refusal(b), "Téléchargement trop volumineux");
        // The blocks that did fit are deleted too, unlike after an interruption.
        EXPECT_FALSE(fs::exists(part));
        EXPECT_EQ(percents(), c.reports);
    }
}

TEST_F(Download, AFinishedBodyThatFailsTheFinalCheckIsDeleted) {
    const std::string file = content(2 * MiB + 1000);
    struct Case {
        const char* name;
        Answer answer;
        std::optional<std::string> partial;
    };
    // Each of these transfers ends in a regular way as far as HTTP and TLS can tell, so only the
    // size and digest reveal the fault. With no announced length, a proper closing alert marks a
    // normal end; the same early end without the alert counts as an interruption in the next test.
    const Case cases[] = {
        {"a shorter file", {.content = file.substr(0, 2 * MiB + 10)}, std::nullopt},
        {"announced shorter", {.content = file, .content_length = MiB + 5}, std::nullopt},
        {"closed early with the closing alert",
         {.content = file, .unannounced = true, .sent = MiB + 5},
         std::nullopt},
        {"other bytes", {.content = content(file.size(), 3)}, std::nullopt},
        {"resumed from another release's archive", {.content = file}, content(300, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(part);
        if (c.partial) partial(*c.partial);
        server.serve("/" + ARCHIVE, c.answer);
        EXPECT_EQ(refusal(body(file)), "La mise à jour est incomplète ou altérée");
        // Keeping the file would make the next run build on bytes already known to be wrong.
        EXPECT_FALSE(fs::exists(part));
    }
}

// An interrupted transfer keeps its whole blocks, and the next run resumes
// from them.
TEST_F(Download, AnInterruptionKeepsTheWholeBlocks) {
    const std::string file = content(3 * MiB + 500);
    const Json b = body(file);
    struct Case {
        const char* name;
        Answer answer;
    };
    // Two whole blocks and half of a third: the half is dropped, so 2 MiB are expected on disk.
    const std::size_t sent = 2 * MiB + MiB / 2;
    const Case cases[] = {
        {"closed before the announced length", {.content = file, .sent = sent}},
        {"cut without the closing alert", {.content = file, .sent = sent, .ending = Ending::cut}},
        {"cut, no length announced",
         {.content = file, .unannounced = true, .sent = sent, .ending = Ending::cut}},
        {"stalled longer than the time-out",
         {.content = file, .sent = sent, .ending = Ending::stall}},
        {"reset", {.content = file, .sent = sent, .ending = Ending::reset}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(part);
        reports.clear();
        server.serve("/" + ARCHIVE, c.answer);
        EXPECT_THROW(updater.download(b), http::HttpError);

        // Holds even where a reset arrived before the first block was complete: the file is then
        // there but empty.
        ASSERT_TRUE(fs::exists(part));
        const auto kept = fs::file_size(part);
        if (c.answer.ending == Ending::reset) {
            // A reset may discard bytes already on their way.
            EXPECT_EQ(kept % MiB, 0u);
            EXPECT_LE(kept, 2 * MiB);
        } else {
            EXPECT_EQ(kept, 2 * MiB);
        }
        // Whatever was kept has to be an exact beginning of the archive, since the next run
        // appends to it.
        EXPECT_EQ(test::read_file(part), file.substr(0, kept));

        server.serve("/" + ARCHIVE, Answer{.content = file});
        reports.clear();
        EXPECT_EQ(updater.download(b), part);
        EXPECT_EQ(test::read_file(part), file);
        // After a reset that left nothing, the next run is an ordinary first download and sends no
        // Range.
        if (kept != 0) {
            EXPECT_EQ(last_range(), "bytes=" + std::to_string(kept) + "-");
            ASSERT_FALSE(reports.empty());
            EXPECT_GT(reports.front().first, 0.0);
        }
    }
}

TEST_F(Download, ATransferBelowTheSpeedFloorEndsAsAnInterruption) {
    // The server's pauses of 100 ms stay far below the time-out of 1500 ms, so that cannot end the
    // transfer. About 10 bytes a second against a floor of 1024 does.
    updater.timeouts(
        Timeouts{.archive = 1500ms, .document = 1500ms, .floor = 1024, .floor_period = 1s});
    const std::string file = content(2 * MiB + 500);
    const Json b = body(file);
    // A block and a bit at once, then a byte every 100 ms: never silent for long.
    server.serve("/" + ARCHIVE, Answer{.content = file, .sent = MiB + 300, .trickle = 100ms});
    EXPECT_THROW(updater.download(b), http::HttpError);
    ASSERT_TRUE(fs::exists(part));
    // The 300 bytes after the first block, and those that trickled in later, belong to an
    // unfinished block and are dropped.
    EXPECT_EQ(fs::file_size(part), MiB);

    server.serve("/" + ARCHIVE, Answer{.content = file});
    EXPECT_EQ(updater.download(b), part);
    EXPECT_EQ(last_range(), "bytes=" + std::to_string(MiB) + "-");
    EXPECT_EQ(test::read_file(part), file);
}

// An error page says nothing about the bytes already on disk, so they stay for a later attempt,
// and the page itself must not be appended to them.
TEST_F(Download, AnErrorStatusKeepsThePartialArchive) {
    const std::string file = content(900);
    for (int status : {404, 500}) {
        SCOPED_TRACE(status);
        server.serve("/" + ARCHIVE, Answer{.content = "error page", .status = status});
        partial(file.substr(0, 300));
        try {
            updater.download(body(file));
            ADD_FAILURE() << "no error";
        } catch (const http::HttpError& error) {
            EXPECT_EQ(error.status(), status);
        }
        EXPECT_EQ(test::read_file(part), file.substr(0, 300)) << "no error page appended";
    }
    // With nothing on disk beforehand, an error status must not leave an empty file behind either.
    fs::remove(part);
    server.serve("/" + ARCHIVE, Answer{.content = "error page", .status = 404});
    EXPECT_THROW(updater.download(body(file)), http::HttpError);
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(Download, TooManyRedirectsKeepThePartialArchive) {
    const std::string file = content(900);
    server.redirect("/" + ARCHIVE, "/r0");
    // Together with the redirect above this makes eleven hops before /r10, which would serve the
    // file. The test thus holds for a limit of ten or fewer.
    for (int i = 0; i < 10; ++i)
        server.redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
    server.serve("/r10", Answer{.content = file});
    partial(file.substr(0, 300));

    EXPECT_THROW(updater.download(body(file)), http::HttpError);
    EXPECT_EQ(test::read_file(part), file.substr(0, 300));
    // The last request that was followed still carried the Range.
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=300-");
}

// A disk that fills up while appending: the file system's error, with the whole
// blocks written so far kept.
TEST_F(Download, AWriteErrorKeepsTheWrittenBlocks) {
    const std::string file = content(3 * MiB);
    server.serve("/" + ARCHIVE, Answer{.content = file});
    fs::create_directories(part.parent_path());

    {
        // The limit of 1.5 MiB falls in the middle of the second block. It has to end with this
        // scope, because the later download needs room for all 3 MiB.
        test::FileSizeLimit limit(MiB + MiB / 2);
        EXPECT_THROW(updater.download(body(file)), std::system_error);
    }
    // What reached the disk is the archive's beginning: the first block, and
    // whatever of the second the system wrote before it refused.
    const auto kept = fs::file_size(part);
    // Unlike after a network interruption, the size need not be a multiple of a block: part of the
    // second block may be on disk and is correct as far as it goes.
    EXPECT_GE(kept, MiB);
    EXPECT_EQ(test::read_file(part), file.substr(0, kept));
    updater.download(body(file));
    // Resumes from the very byte where the disk stopped, not from the last block boundary.
    EXPECT_EQ(last_range(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(test::read_file(part), file);
}

// Repeats the download and the resumption with a server that forms its range answers by itself, so
// the strict Content-Range check is also tried on answers the tests did not write.
TEST(DownloadNginx, DownloadsAndResumesFromARealServer) {
    test::TempDir site;
    const std::string file = content(3 * MiB + 12345, 7);
    test::write_file(site / ARCHIVE, file);
    test::Nginx nginx(site.path());

    test::TempDir dir;
    const fs::path root = dir / "OstrelinFRLauncher";
    std::vector<double> percents;
    Updater updater(
        root, std::string(64, '0'),
        [&](double percent, const std::string&) { percents.push_back(percent); }, nginx.base());
    const Json b = test::body_for({{"OstrelinClient.exe", "x"}}, 1, "1.0.0",
                                  crypto::sha256_hex(file), file.size());

    const fs::path part = updater.download(b);
    EXPECT_EQ(test::read_file(part), file);
    // Three whole blocks and the remaining 12345 bytes make four reports.
    EXPECT_EQ(percents.size(), 4u);

    // Cuts the finished archive back to a size off the block boundaries. The 2 MiB and 11568 bytes
    // still to fetch make three blocks.
    fs::resize_file(part, MiB + 777);
    percents.clear();
    EXPECT_EQ(updater.download(b), part);
    EXPECT_EQ(test::read_file(part), file);
    ASSERT_EQ(percents.size(), 3u);
    // After the first resumed block 2 MiB and 777 bytes are present, a little over the 2 MiB
    // compared with here. A count starting from zero would give only about half of that.
    EXPECT_GT(percents.front(), 100.0 * (2 * MiB) / static_cast<double>(file.size()));

    // In nginx's usual log format the status follows the closing quote of the request line, so
    // this finds a 206 and shows that the second download really was a partial one.
    const std::string log = test::read_file(nginx.folder() / "access.log");
    EXPECT_NE(log.find("\" 206 "), std::string::npos) << log;
}
