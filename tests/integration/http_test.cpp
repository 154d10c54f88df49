// The HTTP client against the fault-injecting HTTPS server on 127.0.0.1.

#include "support/fixtures.hpp"
#include "support/http.hpp"
#include "support/server.hpp"
#include "support/tls.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>
#include <vector>

using namespace ostrelin;
using namespace std::chrono_literals;
using test::Answer;
using test::Ending;

namespace {

// The answer is kept twice over: response is what http::get returned, while answered records that
// the header callback ran, so a body piece that comes before the headers shows.
struct Outcome {
    bool answered = false; // on_response was called
    http::Response response;
    std::string body;
};

// A GET that records what reached the caller.
Outcome get(const std::string& url, http::Headers headers = {},
            std::chrono::milliseconds timeout = 5s) {
    Outcome out;
    // The callbacks fill out while http::get is still running. An HttpError passes straight
    // through and takes the partial body with it, so tests that look at a broken body call
    // http::get with a string of their own.
    out.response = http::get(
        http::Request{url, std::move(headers), timeout},
        [&](const http::Response& response) {
            EXPECT_TRUE(out.body.empty()) << "headers come before the body";
            out.answered = true;
            // An interim 1xx answer must not be handed to the caller as the answer.
            EXPECT_GE(response.status, 200);
        },
        [&](std::string_view piece) {
            EXPECT_TRUE(out.answered);
            out.body += piece;
            return true;
        });
    return out;
}

// Runs get and expects an HttpError before any of the answer reached the caller.
http::HttpError refused(const std::string& url, http::Headers headers = {},
                        std::chrono::milliseconds timeout = 5s) {
    // Set by both callbacks, so that neither the headers of a redirect or error page nor a byte of
    // its body can slip out before the error.
    bool reached = false;
    try {
        http::get(
            http::Request{url, std::move(headers), timeout},
            [&](const http::Response&) { reached = true; },
            [&](std::string_view) {
                reached = true;
                return true;
            });
    } catch (const http::HttpError& error) {
        EXPECT_FALSE(reached);
        return error;
    }
    // A missing error marks the test as failed without ending it. The placeholder returned below
    // lets the caller's own checks run on.
    ADD_FAILURE() << "no error for " << url;
    return http::HttpError("none");
}

std::string content(std::size_t size) {
    std::string out(size, '\0');
    // The i / 251 term shifts the pattern, so that a lost or repeated block shows: byte 1 is 239,
    // and byte 256 is 1, where i * 7919 alone would be back at the 0 of byte 0.
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    return out;
}

} // namespace

TEST(Http, ReturnsTheFinalAnswerWithItsHeadersAndBody) {
    test::Server server;
    // Two headers whose names differ in case alone, the first with blanks before its value: the
    // lookup must ignore case, take the first of them and strip the tab and space.
    server.serve(
        "/a", Answer{.content = "hello", .headers = {{"X-One", "\t first"}, {"x-one", "second"}}});
    Outcome out = get(server.url("/a"));
    EXPECT_EQ(out.response.status, 200);
    EXPECT_EQ(out.body, "hello");
    EXPECT_EQ(out.response.header("x-ONE"), "first");
    EXPECT_EQ(out.response.header("Content-Length"), "5");
    EXPECT_EQ(out.response.header("Missing"), std::nullopt);

    ASSERT_EQ(server.count(), 1u);
    auto request = server.requests()[0];
    EXPECT_EQ(request.method, "GET");
    // The client adds this header unasked. Without a coded body, lengths and range offsets count
    // the bytes of the file itself.
    EXPECT_EQ(request.header("Accept-Encoding"), "identity");
    EXPECT_EQ(request.header("Range"), std::nullopt);
}

TEST(Http, FollowsEveryRedirectKindWithTheSameHeaders) {
    test::Server server;
    // Relative and absolute targets take turns, so both ways of writing Location are followed.
    server.redirect("/0", "/1", 301);
    server.redirect("/1", server.url("/2"), 302);
    server.redirect("/2", "/3", 303);
    server.redirect("/3", "/4", 307);
    // The last hop changes the host name, as a redirect to a mirror does.
    server.redirect("/4", "https://localhost:" + std::to_string(server.port()) + "/file", 308);
    server.serve("/file", Answer{.content = "0123456789"});

    // The file has ten bytes; from offset 4 on, six are left. Status 206 and "456789" show that
    // the range still applied at the last hop.
    Outcome out = get(server.url("/0"), {{"Range", "bytes=4-"}});
    EXPECT_EQ(out.response.status, 206);
    EXPECT_EQ(out.body, "456789");
    EXPECT_EQ(out.response.header("Location"), std::nullopt) << "headers of the final answer only";

    auto requests = server.requests();
    // Five redirects and the file itself.
    ASSERT_EQ(requests.size(), 6u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("Range"), "bytes=4-") << request.target;
        EXPECT_EQ(request.header("Accept-Encoding"), "identity") << request.target;
    }
    EXPECT_EQ(requests.back().target, "/file");
}

TEST(Http, FollowsTenRedirectsButNotEleven) {
    test::Server server;
    // Paths /0 to /10 redirect to the next number and /11 holds the content, so the starting path
    // sets the length of the chain: ten redirects from /1, eleven from /0.
    for (int i = 0; i < 11; ++i)
        server.redirect("/" + std::to_string(i), "/" + std::to_string(i + 1));
    server.serve("/11", Answer{.content = "end"});

    EXPECT_EQ(get(server.url("/1")).body, "end"); // ten redirects
    // The successful chain has already been counted by the server, so the second one is measured
    // as a difference: /0 to /10 are asked for, and /11 is not.
    const std::size_t before = server.count();
    refused(server.url("/0"));
    EXPECT_EQ(server.count() - before, 11u) << "the eleventh redirect is not followed";
}

TEST(Http, FailsOnAFinalStatusOutsideTwoHundreds) {
    test::Server server;
    for (int status : {404, 500, 416, 300, 304, 204, 199}) {
        SCOPED_TRACE(status);
        const std::string path = "/" + std::to_string(status);
        // Location is sent with these statuses too. A client that followed it on 300 or 304 would
        // end at /ok with a 200, and refused would report the missing error.
        server.serve(
            path,
            Answer{.content = "error page", .status = status, .headers = {{"Location", "/ok"}}});
        server.serve("/ok", Answer{.content = "ok"});
        if (status == 204) {
            EXPECT_EQ(get(server.url(path)).response.status, 204); // a success without a body
            continue;
        }
        // The error carries the status of the answer, so callers can tell a missing file from a
        // range that cannot be served.
        EXPECT_EQ(refused(server.url(path)).status(), status);
    }
    EXPECT_EQ(refused(server.url("/unknown")).status(), 404);
}

TEST(Http, SpeaksOnlyHttpAndHttps) {
    test::Server server;
    test::TempDir dir;
    // The file exists and can be read, so the refusal of its URL cannot come from a missing file.
    test::write_file(dir / "secret", "local file");
    const std::string local = "file://" + (dir / "secret").string();
    server.redirect("/to-file", local);
    server.redirect("/to-ftp", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x");
    server.redirect("/to-dict", "dict://127.0.0.1:" + std::to_string(server.port()) + "/x");

    // Other schemes are tried both as the first URL and behind a redirect: a check of the first
    // URL alone would let a server lead the client to a local file.
    for (const std::string& url : {local, server.url("/to-file"), server.url("/to-ftp"),
                                   server.url("/to-dict"), std::string("ftp://127.0.0.1:1/x")}) {
        SCOPED_TRACE(url);
        refused(url);
    }
}

TEST(Http, VerifiesTheServerCertificate) {
    test::TempDir dir;
    test::certificates(); // the trusted authority is another one
    // Certificates made afresh in a folder of their own, so their issuer is not the one the client
    // trusts.
    test::Server stranger(test::make_certificates(dir.path()));
    stranger.serve("/a", Answer{.content = "x"});
    refused(stranger.url("/a"));

    // The counterpart: with the trusted issuer the same request goes through, here under the name
    // localhost, so the refusal above is not one that meets all servers.
    test::Server trusted;
    trusted.serve("/a", Answer{.content = "x"});
    EXPECT_EQ(get("https://localhost:" + std::to_string(trusted.port()) + "/a").body, "x");
}

TEST(Http, ThreadsMakeTheirFirstRequestsAtOnce) {
    // Each thread's first handshake sets up the process's roots, or finds
    // them set up by another at that very moment; each thread then uses its
    // handle again for a second request.
    test::Server server;
    server.serve("/a", Answer{.content = "x"});
    constexpr int THREADS = 4;
    // Holds the threads back until the last has arrived, so that their first handshakes overlap.
    std::latch start(THREADS);
    std::vector<std::string> bodies(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                // Each thread writes to its own element, so no lock is needed. A failure is stored
                // as text, since an exception leaving a thread would end the whole process.
                bodies[i] = get(server.url("/a")).body + get(server.url("/a")).body;
            } catch (const std::exception& failure) {
                bodies[i] = failure.what();
            }
        });
    for (auto& thread : threads)
        thread.join();
    // Two bodies of "x" joined per thread; an error text in any place would show in the
    // comparison.
    EXPECT_EQ(bodies, std::vector<std::string>(THREADS, "xx"));
    EXPECT_EQ(server.count(), 2u * THREADS);
}

TEST(Http, ChecksTheServersHostName) {
    // Issued by the trusted authority, but for another name only.
    test::Server elsewhere(test::certificates().elsewhere());
    elsewhere.serve("/a", Answer{.content = "x"});
    // An address and a DNS name are matched against different entries of a certificate, so both
    // are tried.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto error = refused("https://" + host + ":" + std::to_string(elsewhere.port()) + "/a");
        // The message must quote the host that was asked for, which tells this failure from one
        // about the issuer.
        EXPECT_NE(std::string(error.what()).find("'" + host + "'"), std::string::npos)
            << error.what();
    }
}

TEST(Http, NeverFollowsARedirectFromHttpsToHttp) {
    test::Server secure;
    test::Server plain(test::Scheme::http);
    secure.serve("/doc", Answer{.content = "secure"});
    secure.redirect("/down", plain.url("/doc"));
    // Here the step down to http comes at the second redirect, so checking the first hop would not
    // be enough.
    secure.redirect("/via", secure.url("/down"));
    plain.serve("/doc", Answer{.content = "plain"});
    plain.redirect("/again", "/doc");
    plain.redirect("/up", secure.url("/doc"));

    // Schemes ignore case. Swapping the five letters of "https" for capitals catches a check that
    // compares the URL's start with the lower-case form.
    const std::string shouted = "HTTPS" + secure.url("/down").substr(5);
    for (const auto& url : {secure.url("/down"), secure.url("/via"), shouted}) {
        SCOPED_TRACE(url);
        refused(url);
    }
    // An error alone would not prove this: the client could have asked first and failed
    // afterwards.
    EXPECT_EQ(plain.count(), 0u) << "nothing was asked in plain text";

    // A request that starts on http keeps working, redirects included.
    EXPECT_EQ(get(plain.url("/doc")).body, "plain");
    EXPECT_EQ(get(plain.url("/again")).body, "plain");
    // Going up from http to https is allowed.
    EXPECT_EQ(get(plain.url("/up")).body, "secure");
}

TEST(Http, ADeadlineOrASpeedFloorEndsATrickle) {
    // Each byte comes well within the time-out: only the bounds can end it.
    test::Server server;
    const std::string file = content(20'000);
    // After the first 100 bytes about ten come per second, so the whole file would take over half
    // an hour.
    server.serve("/slow", Answer{.content = file, .sent = 100, .trickle = 100ms});
    struct Case {
        const char* name;
        http::Request request;
        // Part of the expected message, which shows that the intended bound ended the transfer and
        // not the other one.
        const char* text;
    };
    const Case cases[] = {
        {"deadline", {server.url("/slow"), {}, 1s, 1500ms}, "timed out"},
        {"floor", {server.url("/slow"), {}, 1s, std::nullopt, http::Floor{1024, 1s}}, "too slow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body;
        try {
            http::get(c.request, {}, [&](std::string_view piece) {
                body += piece;
                return true;
            });
            ADD_FAILURE() << "the trickle ran to its end";
        } catch (const http::HttpError& error) {
            EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
        }
        // At least the first burst arrived, so the transfer had begun; fewer than 1000 bytes means
        // it was ended early.
        EXPECT_GE(body.size(), 100u);
        EXPECT_LT(body.size(), 1000u);
    }
}

// The body is complete only when the transport says it ended cleanly; any cut
// fails, whatever part of the body had already arrived.
TEST(Http, TellsACleanEndFromACutOne) {
    const std::string file = content(200'000);
    struct Case {
        const char* name;
        Answer answer;
        bool clean;
        std::size_t received; // body length on a clean end
    };
    // A close-delimited body that ends early still counts as clean: no length was announced, so a
    // proper close at 70,000 bytes looks like the real end. Callers that know the size have to
    // compare it themselves. With a length of 1000 announced, reading stops there although more is
    // sent.
    const Case cases[] = {
        {"whole", {.content = file}, true, file.size()},
        {"close-delimited", {.content = file, .unannounced = true}, true, file.size()},
        {"close-delimited, early",
         {.content = file, .unannounced = true, .sent = 70'000},
         true,
         70'000},
        {"announced shorter than sent", {.content = file, .content_length = 1000}, true, 1000},
        {"closing alert before the announced end", {.content = file, .sent = 70'000}, false, 0},
        {"announced longer than sent", {.content = file, .content_length = 300'000}, false, 0},
        {"cut without closing alert",
         {.content = file, .sent = 70'000, .ending = Ending::cut},
         false,
         0},
        {"close-delimited, cut",
         {.content = file, .unannounced = true, .sent = 70'000, .ending = Ending::cut},
         false,
         0},
        {"reset", {.content = file, .sent = 70'000, .ending = Ending::reset}, false, 0},
        {"stall", {.content = file, .sent = 70'000, .ending = Ending::stall}, false, 0},
    };
    test::Server server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.serve("/f", c.answer);
        // Declared outside run, so that what arrived before an error can still be examined.
        std::string body;
        auto run = [&] {
            http::get(http::Request{server.url("/f"), {}, 1s}, {}, [&](std::string_view piece) {
                body += piece;
                return true;
            });
        };
        if (c.clean) {
            EXPECT_NO_THROW(run());
            EXPECT_EQ(body, file.substr(0, c.received));
        } else {
            EXPECT_THROW(run(), http::HttpError);
            // The bound is the announced length where a case sets one, else the file's size. With
            // 300,000 announced, all 200,000 bytes may have arrived and the body is still short.
            EXPECT_LT(body.size(), c.answer.content_length.value_or(file.size()));
        }
    }
}

TEST(Http, FailsWhenNothingArrivesForTheTimeout) {
    test::Server server;
    server.serve("/silent", Answer{.content = "x", .silent = true});
    // The two silences differ: /silent gives no answer at all, while /stall goes quiet after
    // 10,000 bytes of the body. The time-out must cover both.
    server.serve("/stall",
                 Answer{.content = content(100'000), .sent = 10'000, .ending = Ending::stall});
    for (const char* path : {"/silent", "/stall"}) {
        SCOPED_TRACE(path);
        try {
            http::get(http::Request{server.url(path), {}, 700ms}, {},
                      [](std::string_view) { return true; });
            ADD_FAILURE() << "no time-out";
        } catch (const http::HttpError& error) {
            EXPECT_NE(std::string(error.what()).find("Timeout"), std::string::npos) << error.what();
        }
    }
}

TEST(Http, FetchReadsAtMostTheLimit) {
    test::Server server;
    const std::string file = content(3 * 1024 * 1024);
    server.serve("/doc", Answer{.content = file});
    // A longer document is cut at the limit without an error, so /exact and /doc give the same
    // result. A caller that must notice an oversized document has to ask for more than it accepts.
    const std::size_t limit = 1'048'576;
    server.serve("/short", Answer{.content = file.substr(0, 1000)});
    server.serve("/exact", Answer{.content = file.substr(0, limit)});

    EXPECT_EQ(http::fetch({server.url("/short"), {}, 5s}, limit), file.substr(0, 1000));
    EXPECT_EQ(http::fetch({server.url("/exact"), {}, 5s}, limit), file.substr(0, limit));
    EXPECT_EQ(http::fetch({server.url("/doc"), {}, 5s}, limit), file.substr(0, limit));
    // A limit of zero gives an empty string, not an error.
    EXPECT_EQ(http::fetch({server.url("/doc"), {}, 5s}, 0), "");
    EXPECT_THROW(http::fetch({server.url("/missing"), {}, 5s}, limit), http::HttpError);
}

TEST(Http, ErrorsOfTheCallbacksPassThrough) {
    test::Server server;
    server.serve("/a", Answer{.content = content(100'000)});
    // A type of the test's own: if the client wrapped or replaced a callback's exception, for
    // instance with an HttpError, the checks below would fail.
    struct Mine : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    EXPECT_THROW(http::get(
                     http::Request{server.url("/a")},
                     [](const http::Response&) { throw Mine("headers"); },
                     [](std::string_view) { return true; }),
                 Mine);
    // The body callback states its return type because a lambda that just throws would be deduced
    // to return void and would not fit.
    EXPECT_THROW(http::get(http::Request{server.url("/a")}, {},
                           [](std::string_view) -> bool { throw Mine("body"); }),
                 Mine);
}
