// The UI thread's tick with a recording window, a clock the test moves and
// the real stand-in client started in real version folders.

#include "bootstrap/session.hpp"
#include "platform/places.hpp"
#include "support/fixtures.hpp"
#include "support/system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ostrelin;
using namespace ostrelin::bootstrap;
using ostrelin::test::read_file;
using ostrelin::test::TempDir;
using ostrelin::test::write_file;

namespace {

// Pushed with Progress events and expected back unchanged in the recorded statuses, so the session
// has to pass an event's text on as it is.
const std::string FALLBACK =
    "Serveur de mise à jour indisponible. Ouverture de la version installée.";

// Keeps what the session asks of its window, so that a test can read it back after a tick. The
// vectors hold calls in order, duplicates included; the two flags stay set once raised and do not
// show a second call.
class Recording : public Window {
  public:
    std::vector<std::string> statuses;
    std::vector<double> bars;
    std::vector<std::string> errors;
    bool hidden = false;
    bool destroyed = false;
    // Atomic because the watch thread can call wake while the test thread reads the count. The
    // other members are plain and read without a lock, so they belong to the thread that ticks.
    std::atomic<int> wakes{0};

    void status(const std::string& text) override { statuses.push_back(text); }
    void progress(double percent) override { bars.push_back(percent); }
    void hide() override { hidden = true; }
    void destroy() override { destroyed = true; }
    void error(const std::string& message) override { errors.push_back(message); }
    // The tests call poll themselves, so the function handed over here is dropped and the call
    // alone fails the test.
    void run(std::function<bool()>) override { ADD_FAILURE() << "the session never runs the loop"; }
    void wake() override { ++wakes; }
};

// The file is read on the first call and kept for the life of the process; later releases reuse
// the same bytes, and the returned reference stays valid.
const std::string& client_program() {
    static const std::string content =
        read_file(test::build_dir() / "tests" / "support" / "client" / "OstrelinClient.exe");
    return content;
}

// A file that does not exist gives an empty list, since the stream fails to open and the first
// getline ends the loop. A last line without a newline still counts.
std::vector<std::string> lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Waits for done, without ticking, for a while at most.
bool soon(const std::function<bool()>& done) {
    // Measured on the real clock and not on Harness::now, because what is waited for happens in
    // other processes and threads. The condition is asked once more after the loop, so one that
    // comes true during the last sleep still counts.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    return done();
}

// Looks at the entry itself without following links, so a link that leads nowhere, or to itself,
// counts as present.
bool present(const fs::path& path) {
    return fs::exists(fs::symlink_status(path));
}

// The order of the members matters. The updater is built from dir and key, and the session refers
// to window, queue and updater, so it is declared after them and destroyed before them. The
// destructor's body runs ahead of all that, telling the clients to quit while their folders still
// exist; dir goes last.
struct Harness {
    TempDir dir;
    // New for each harness. The updater gets the public half, and make builds its envelopes with
    // this same key, so they belong to this updater.
    publish::PrivateKey key = publish::PrivateKey::generate();
    Updater updater{dir / "data", key.public_hex()};
    Queue queue;
    Recording window;
    // The session's clock, which stands still unless a test moves it: adding 46 s passes the 45 s
    // deadline without any real waiting. It starts at one hour, so no time taken from it equals a
    // default time_point.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
    std::optional<Session> session;
    // Latched by poll: once the session has answered false it is not ticked again through the
    // harness, and later calls just return false.
    bool ticking = true;
    // Each folder that may hold a running client. A release laid out without make has to be added
    // by hand, or its client is not told to quit at the end.
    std::vector<fs::path> folders;
    // What the tick wrote down, without the times (the tick and the clean-up
    // write from two threads).
    std::shared_ptr<std::vector<std::string>> logged = std::make_shared<std::vector<std::string>>();
    // The log callback holds its own references to the mutex and the lines, so both last as long
    // as the callback does. Being behind a pointer, the mutex can also be locked from the const
    // log().
    std::shared_ptr<std::mutex> logging = std::make_shared<std::mutex>();

    Harness() {
        // The lambda captures this and reads now at each call, so moving the clock takes effect on
        // the next tick. It also ties the harness to its address: it must not be copied or moved.
        session.emplace(window, queue, updater, [this] { return now; });
        updater.logging(Log([logged = logged, logging = logging](const std::string& line) {
            std::lock_guard lock(*logging);
            // Cuts the 25 characters of time in front of the text, so that expected texts can
            // begin with the message. substr throws for a line shorter than that.
            logged->push_back(line.substr(25));
        }));
    }

    // Returns a copy made under the lock, so a caller can walk through the lines while another
    // thread goes on logging.
    std::vector<std::string> log() const {
        std::lock_guard lock(*logging);
        return *logged;
    }

    ::testing::AssertionResult wrote(const std::vector<std::string>& texts) const {
        return test::in_order(log(), texts);
    }

    ~Harness() {
        // Ends every stand-in still running.
        for (const auto& folder : folders)
            write_file(folder / "quit", "");
        // Gives the clients a moment to see the file before the members are destroyed.
        std::this_thread::sleep_for(50ms);
    }

    fs::path root() const { return updater.root(); }
    fs::path folder(const Release& release) const { return updater.folder(release.body); }

    // An installed release whose stand-in client behaves as behaviour says.
    Release make(std::int64_t serial, const std::string& version, const std::string& behaviour,
                 const std::string& name = std::string(CLIENT), bool listed = true) {
        // The body is computed from this tree and the same tree is written to disk, so the release
        // agrees with its own list until a test changes a file. The client finds out how to act
        // from behaviour.txt in its folder.
        test::Tree tree{{"behaviour.txt", behaviour}};
        // With listed false the client is left out of both the list and the disk: the release is
        // still consistent with itself but has nothing to start. A name other than CLIENT puts the
        // same program under that name.
        if (listed) tree[name] = client_program();
        Json body = test::body_for(tree, serial, version);
        test::write_tree(updater.folder(body), tree);
        folders.push_back(updater.folder(body));
        return Release{publish::envelope(key, publish::payload(body)), body};
    }

    // One tick, as long as the ticks have not been stopped.
    bool poll() {
        if (ticking) ticking = session->poll();
        return ticking;
    }

    // Ticks every 20 ms until done holds, the ticks stop or the limit passes.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
        // The limit is real time, while the session's own deadline follows now; waiting here does
        // not bring that deadline closer. The condition comes before the tick, so one that already
        // holds costs no tick. False means that the ticks stopped or that time ran out.
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && ticking && std::chrono::steady_clock::now() < end) {
            poll();
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }

    // Ticks until what becomes of a failed client is settled (that is decided
    // off the UI thread): the ticks stop, or the previous release is started.
    bool decided() {
        // True for either outcome, so callers look at ticking afterwards to learn which it was:
        // false after the closing box, true when the previous release is being started.
        return until([&] { return !ticking || wrote({"client: falling back to "}); });
    }

    // Starts a client whose end stays hidden until it is told to quit, with
    // previous to fall back to, and lets its deadline pass: the last tick has
    // begun to end it.
    Release overdue(const Release& previous) {
        // Fixed at serial 2, so previous should carry another serial, as the callers do with
        // serial 1.
        auto client = make(2, "2.0.0", "linger");
        queue.push(Launch{client, previous});
        EXPECT_TRUE(poll());
        // The client must have its hold in place before the deadline passes. Terminated earlier,
        // it could simply end, and there would be nothing left to wait for. No tick is made during
        // this wait.
        EXPECT_TRUE(soon([&] { return present(folder(client) / "held.txt"); }));
        // One second beyond the 45 s allowed. The tick that follows still returns true, because
        // the verdict is reached on another thread and taken by a later tick.
        now += 46s;
        EXPECT_TRUE(poll());
        return client;
    }

    // The client leaves one line in starts.txt per start, so a release that was not started gives
    // 0 and a second start would give 2.
    int starts(const Release& release) const {
        return static_cast<int>(lines(folder(release) / "starts.txt").size());
    }

    // Empty when there is no record. One that exists but is not JSON makes parse throw, so this
    // suits a record expected to be whole; the damage test reads the raw text instead.
    std::optional<Json> active() const {
        if (!fs::exists(root() / "active.json")) return std::nullopt;
        return json::parse(read_file(root() / "active.json"));
    }

    // The record holds the serial alone, as in {"serial": 2}, and names the release that failed
    // last.
    std::optional<Json> failed() const {
        if (!fs::exists(root() / "failed.json")) return std::nullopt;
        return json::parse(read_file(root() / "failed.json"));
    }

    // Returns at once. The client ends some time later, so the caller has to tick or wait to see
    // it.
    void quit(const Release& release) const { write_file(folder(release) / "quit", ""); }
};

// The stand-in's process id once it has started.
int pid(const fs::path& folder) {
    // A line read without reaching the end of the file had its newline, so the number is complete.
    // With "12" of "1234" written so far, getline succeeds but eof is set, and the wait goes on.
    soon([&] {
        std::ifstream in(folder / "pid.txt");
        std::string line;
        return std::getline(in, line) && !in.eof();
    });
    return std::stoi(read_file(folder / "pid.txt"));
}

// True when the process has ended (a zombie not yet reaped counts as ended).
bool gone(int id) {
    return test::process_ended(static_cast<std::uint64_t>(id));
}

// Waits without ticking, so the session learns nothing of the end until the test's next poll.
bool wait_gone(int id) {
    return soon([&] { return gone(id); });
}

// The whole life of a good start: opening text, hidden window, active record, then an end without
// box or failed record.
TEST(Session, ReadyClientBecomesActiveAndItsEndEndsTheProgram) {
    Harness h;
    auto a = h.make(3, "3.0.0", "ready");
    h.queue.push(Launch{a, std::nullopt});
    EXPECT_TRUE(h.poll());
    EXPECT_EQ(h.window.statuses, std::vector<std::string>{OPENING});

    ASSERT_TRUE(h.until([&] { return h.window.hidden; }));
    ASSERT_TRUE(h.active());
    EXPECT_TRUE(json::equal(*h.active(), a.envelope));
    // The record is written under this name first and then renamed, so one left behind would mean
    // an unfinished write.
    EXPECT_FALSE(present(h.root() / "active.tmp"));

    // The client: its own path, the option and the ready file; its folder as
    // working directory.
    auto folder = fs::absolute(h.folder(a));
    EXPECT_EQ(lines(folder / "arguments.txt"),
              (std::vector<std::string>{(folder / CLIENT).string(), "--ready-file",
                                        (fs::absolute(h.root()) / "ready.txt").string(),
                                        folder.string()}));

    // The record is written again on every tick on which the file is present,
    // whatever the deadline.
    fs::remove(h.root() / "active.json");
    // An hour passes both the 45 s deadline and the time of the next look at the record. The first
    // must not harm a ready client, and without the second the deleted record would not be noticed
    // yet.
    h.now += 1h;
    EXPECT_TRUE(h.poll());
    EXPECT_TRUE(h.active());

    h.quit(a);
    EXPECT_TRUE(h.until([&] { return !h.ticking; }));
    EXPECT_TRUE(h.window.destroyed);
    EXPECT_TRUE(h.window.errors.empty());
    EXPECT_FALSE(h.failed());
    EXPECT_EQ(h.starts(a), 1);
}

// Both facts, the ready file and the ended process, are there when the tick looks. The file has to
// win: judged by its end first, this client would be recorded as failed.
TEST(Session, ClientThatSignalsAndExitsBeforeTheNextTickEndsTheProgramOnThatTick) {
    Harness h;
    auto a = h.make(3, "3.0.0", "ready-exit");
    h.queue.push(Launch{a, std::nullopt});
    // Ending already on the tick that starts it is the same case, only faster.
    if (h.poll()) {
        // Waiting without ticks makes sure that the next poll meets both at once.
        ASSERT_TRUE(wait_gone(pid(h.folder(a))));
        EXPECT_FALSE(h.poll());
    }
    EXPECT_TRUE(h.window.hidden);
    EXPECT_TRUE(h.window.destroyed);
    EXPECT_TRUE(h.window.errors.empty());
    EXPECT_TRUE(json::equal(*h.active(), a.envelope));
    EXPECT_FALSE(h.failed());
}

// Runs the same failure with four kinds of previous release. Each gets its own harness, since a
// record or a start from one case would spoil the next.
TEST(Session, ClientEndingWithoutTheFileFallsBackOnlyToAnotherIntactRelease) {
    enum class Previous { none, same, damaged, intact };
    for (auto previous : {Previous::none, Previous::same, Previous::damaged, Previous::intact}) {
        SCOPED_TRACE(static_cast<int>(previous));
        Harness h;
        auto b = h.make(1, "1.0.0", "ready");
        auto a = h.make(2, "2.0.0", "exit");
        std::optional<Release> fallback;
        if (previous == Previous::same) fallback = a;
        if (previous == Previous::damaged || previous == Previous::intact) fallback = b;
        // Other bytes than the body lists, so the folder exists and still holds a client but no
        // longer passes as intact.
        if (previous == Previous::damaged) write_file(h.folder(b) / "behaviour.txt", "damaged");

        h.queue.push(Launch{a, fallback});
        ASSERT_TRUE(h.decided());
        // Taken right at the verdict, before the later waits can tick the session further.
        bool again = h.ticking;

        // The failure is recorded in all four cases, whether or not something is left to fall back
        // to.
        EXPECT_EQ(h.failed(), Json({{"serial", 2}}));
        EXPECT_FALSE(h.active());
        if (previous == Previous::intact) {
            EXPECT_TRUE(again);
            EXPECT_EQ(h.window.statuses.back(), RESTORING);
            EXPECT_TRUE(h.window.errors.empty());
            ASSERT_TRUE(h.until([&] { return h.window.hidden; }));
            EXPECT_EQ(h.starts(b), 1);
            EXPECT_TRUE(json::equal(*h.active(), b.envelope));
            EXPECT_TRUE(
                h.wrote({"client: started serial 2, version 2.0.0, process " +
                             std::to_string(pid(h.folder(a))),
                         "client: failed, serial 2, version 2.0.0, ended without the ready file",
                         "client: falling back to serial 1, version 1.0.0",
                         "client: started serial 1, version 1.0.0, process ",
                         "client: ready, serial 1, version 1.0.0"}));
        } else {
            EXPECT_FALSE(again);
            EXPECT_EQ(h.window.errors, std::vector<std::string>{CANNOT_START});
            EXPECT_TRUE(h.window.destroyed);
            // Release b is installed in these cases too, so the absent file shows that it was left
            // alone and not merely unavailable.
            EXPECT_FALSE(present(h.folder(b) / "starts.txt"));
            EXPECT_EQ(h.starts(a), 1);
            const char* why = previous == Previous::none   ? "no previous release"
                              : previous == Previous::same ? "the previous release is this one"
                                                           : "the previous release is damaged";
            EXPECT_TRUE(h.wrote({"client: failed, serial 2",
                                 std::string("box: ") + CANNOT_START + " (" + why + ")"}));
        }
    }
}

// Pins the edge of the deadline: at exactly 45 s the client is still left running, and 1 ms later
// it is failed and ended.
TEST(Session, SilentClientIsTerminatedOnceTheDeadlineHasPassed) {
    Harness h;
    auto b = h.make(1, "1.0.0", "ready");
    auto a = h.make(2, "2.0.0", "silent");
    h.queue.push(Launch{a, b});
    auto start = h.now;
    EXPECT_TRUE(h.poll());
    // Waits until the client is really up, so that the check for a living process below means
    // something.
    int id = pid(h.folder(a));

    // Offsets from start, not steps added up: the ticks fall at 1, 44 and 45 s.
    for (auto later : {1s, 44s, 45s}) {
        h.now = start + later;
        EXPECT_TRUE(h.poll());
    }
    EXPECT_FALSE(gone(id));
    EXPECT_FALSE(h.failed());

    h.now = start + 45s + 1ms;
    ASSERT_TRUE(h.decided());
    EXPECT_TRUE(h.ticking);
    // Asked once, without waiting: the verdict comes after the process has been seen to end.
    EXPECT_TRUE(gone(id));
    EXPECT_EQ(h.failed(), Json({{"serial", 2}}));
    EXPECT_TRUE(h.wrote(
        {"client: failed, serial 2, version 2.0.0, no ready file within 45 s, terminated"}));
    EXPECT_EQ(h.window.statuses.back(), RESTORING);

    // The fallback has a deadline of its own, counted from its start.
    ASSERT_TRUE(h.until([&] { return h.window.hidden; }));
    EXPECT_TRUE(json::equal(*h.active(), b.envelope));
}

// Terminating a client can take seconds, and the thread that ticks also serves the window, so the
// wait has to happen elsewhere.
TEST(Session, TicksGoOnWhileATerminatedClientIsWaitedFor) {
    // The client's end stays hidden through the whole grace.
    Harness h;
    auto b = h.make(1, "1.0.0", "ready");
    h.overdue(b);
    EXPECT_EQ(h.window.statuses.back(), RESTORING);
    // The queue is still applied meanwhile.
    h.queue.push(Progress{50, FALLBACK});
    int answered = 0;
    auto end = std::chrono::steady_clock::now() + 15s;
    // Counts the ticks that came back before the failure was logged. The log is asked again after
    // each poll, so a tick during which the line appeared is left out.
    while (!h.wrote({"client: failed, "}) && std::chrono::steady_clock::now() < end) {
        if (h.poll() && !h.wrote({"client: failed, "})) ++answered;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(answered, 0) << "no tick returned while the client was waited for";
    EXPECT_EQ(h.window.bars, std::vector<double>{50});

    // Recorded as failed all the same, and the previous release started. The
    // record follows the log line, so the verdict is waited for first.
    ASSERT_TRUE(h.decided());
    // The 5 s here pass in real time, as now does not move while the loop runs; its 15 s leave
    // room for them.
    EXPECT_TRUE(h.wrote({"client: failed, serial 2, version 2.0.0, no ready file within 45 s, "
                         "still running 5 s after it was terminated"}));
    EXPECT_EQ(h.failed(), Json({{"serial", 2}}));
    ASSERT_TRUE(h.until([&] { return h.window.hidden; }));
    EXPECT_TRUE(json::equal(*h.active(), b.envelope));
}

// Destroying the session has to join the judgement in progress. Otherwise the failure could be
// lost, and the next start would have no record of it.
TEST(Session, SessionEndedWhileAFailedClientIsJudgedWaitsForTheJudgement) {
    Harness h;
    auto b = h.make(1, "1.0.0", "ready");
    h.quit(h.overdue(b)); // its end shows, the rest of the work goes on
    // Destroyed between two ticks, with the verdict still open. The checks below need no waiting
    // because the destructor returns after the record is written.
    h.session.reset();
    EXPECT_EQ(h.failed(), Json({{"serial", 2}}));
    EXPECT_TRUE(h.wrote({"client: failed, serial 2, version 2.0.0, no ready file within 45 s"}));
    // No tick took the verdict.
    EXPECT_FALSE(present(h.folder(b) / "starts.txt"));
    EXPECT_TRUE(h.window.errors.empty());
}

// Uses a client that writes no ready file, so any sign of readiness could come only from the old
// one.
TEST(Session, StaleReadyFileIsDeletedBeforeTheStart) {
    Harness h;
    auto a = h.make(2, "2.0.0", "silent");
    write_file(h.root() / "ready.txt", "left from an earlier run");
    h.queue.push(Launch{a, std::nullopt});
    EXPECT_TRUE(h.poll());
    EXPECT_FALSE(present(h.root() / "ready.txt"));
    // Called for its wait alone: the ticks below then meet a running client.
    pid(h.folder(a));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(h.poll());
    EXPECT_FALSE(h.window.hidden);
    EXPECT_FALSE(h.active());
}

// Readiness is not final. It holds as long as the file does, both for a client that ends and for
// one that keeps running.
TEST(Session, ReadyFileThatGoesAwayMakesTheClientFailAgain) {
    // Deleted by the client as it exits.
    {
        Harness h;
        auto b = h.make(1, "1.0.0", "ready");
        auto a = h.make(2, "2.0.0", "ready-delete");
        h.queue.push(Launch{a, b});
        ASSERT_TRUE(h.until([&] { return h.window.hidden; }));
        EXPECT_TRUE(json::equal(*h.active(), a.envelope));

        h.quit(a);
        // The window was already hidden for the first client, so hidden can no longer show
        // progress; the records and the starts of b are followed instead.
        ASSERT_TRUE(h.until([&] { return h.failed().has_value(); }));
        EXPECT_EQ(h.failed(), Json({{"serial", 2}}));
        EXPECT_EQ(h.window.statuses.back(), RESTORING);
        ASSERT_TRUE(h.until([&] { return present(h.folder(b) / "starts.txt"); }));
        ASSERT_TRUE(h.until([&] { return h.active() && json::equal(*h.active(), b.envelope); }));
        EXPECT_TRUE(h.ticking);
        EXPECT_FALSE(h.window.destroyed);
    }
    // Gone while the client runs on past the deadline.
    {
        Harness h;
        auto a = h.make(2, "2.0.0", "ready");
        h.queue.push(Launch{a, std::nullopt});
        ASSERT_TRUE(h.until([&] { return h.window.hidden; }));
        int id = pid(h.folder(a));
        fs::remove(h.root() / "ready.txt");
        // The clock has not moved, so a missing file within the 45 s is not yet a failure.
        EXPECT_TRUE(h.poll());
        EXPECT_FALSE(h.failed());

        h.now += 46s;
        EXPECT_TRUE(h.decided());
        EXPECT_FALSE(h.ticking);
        EXPECT_TRUE(gone(id));
        EXPECT_EQ(h.failed(), Json({{"serial", 2}}));
        // The active record still names the release that has just failed: failing writes
        // failed.json and leaves this file alone.
        EXPECT_TRUE(json::equal(*h.active(), a.envelope));
        EXPECT_EQ(h.window.errors, std::vector<std::string>{CANNOT_START});
        EXPECT_TRUE(h.window.destroyed);
    }
}

// The release fallen back to has no further one behind it, so its failure ends the program instead
// of going back and forth between the two.
TEST(Session, FailingFallbackEndsWithTheBoxAfterTwoStarts) {
    Harness h;
    auto b = h.make(1, "1.0.0", "exit");
    auto a = h.make(2, "2.0.0", "exit");
    h.queue.push(Launch{a, b});
    EXPECT_TRUE(h.until([&] { return !h.ticking; }));
    EXPECT_EQ(h.starts(a), 1);
    EXPECT_EQ(h.starts(b), 1);
    // The later failure replaced the record of serial 2: the file holds one serial, not a list.
    EXPECT_EQ(h.failed(), Json({{"serial", 1}}));
    EXPECT_FALSE(h.active());
    EXPECT_EQ(h.window.statuses.back(), RESTORING);
    EXPECT_EQ(h.window.errors, std::vector<std::string>{CANNOT_START});
    EXPECT_TRUE(h.window.destroyed);
}

// The name alone is not enough. The client puts a folder where the file belongs, and the session
// has to treat it as still silent, up to the deadline.
TEST(Session, DirectoryNamedLikeTheReadyFileNeverCounts) {
    Harness h;
    auto a = h.make(2, "2.0.0", "directory");
    h.queue.push(Launch{a, std::nullopt});
    ASSERT_TRUE(h.until([&] { return fs::is_directory(h.root() / "ready.txt"); }));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(h.poll());
    EXPECT_FALSE(h.window.hidden);
    EXPECT_FALSE(h.active());

    h.now += 46s;
    EXPECT_TRUE(h.decided());
    EXPECT_FALSE(h.ticking);
    EXPECT_EQ(h.failed(), Json({{"serial", 2}}));
    EXPECT_EQ(h.window.errors, std::vector<std::string>{CANNOT_START});
}

TEST(Session, EmptyFolderNamedLikeTheReadyFileIsDeletedBeforeTheStart) {
    // As on Windows: holding nothing, it is deleted like a stale file, so
    // that it cannot stop every start; one that holds something is not the
    // bootstrap's to delete (below).
    Harness h;
    auto a = h.make(2, "2.0.0", "ready");
    // The client later writes a file under this very name, which works only if the folder is gone
    // by then.
    fs::create_directory(h.root() / "ready.txt");
    h.queue.push(Launch{a, std::nullopt});
    ASSERT_TRUE(h.until([&] { return h.window.hidden; }));
    EXPECT_TRUE(json::equal(*h.active(), a.envelope));
}

TEST(Session, ClientThatCannotBeStartedEndsWithTheBoxAndNoRecord) {
    struct Case {
        const char* what;
        // Takes the case's own harness, because releases have to be made with its key and inside
        // its data root.
        std::function<Launch(Harness&)> setup;
        // Nothing is recorded for a release that could not be started. In the third case serial 2
        // did start and end, so it is recorded before the fallback turns out to have no client.
        std::optional<Json> failed;
    };
    const Case cases[] = {
        {"client missing",
         [](Harness& h) {
             return Launch{h.make(2, "2.0.0", "ready", "", false), std::nullopt};
         },
         std::nullopt},
        {"ready file that cannot be deleted",
         [](Harness& h) {
             // Puts a file inside a folder called ready.txt. Not being empty, it cannot be
             // deleted, and the start has to be given up.
             write_file(h.root() / "ready.txt" / "inside", "");
             return Launch{h.make(2, "2.0.0", "ready"), std::nullopt};
         },
         std::nullopt},
        {"fallback client missing",
         [](Harness& h) {
             auto b = h.make(1, "1.0.0", "ready", "", false);
             return Launch{h.make(2, "2.0.0", "exit"), b};
         },
         Json{{"serial", 2}}},
    };
    for (const auto& [what, setup, failed] : cases) {
        SCOPED_TRACE(what);
        Harness h;
        h.queue.push(setup(h));
        EXPECT_TRUE(h.until([&] { return !h.ticking; }));
        // CANNOT_OPEN is for a client that could not be started at all; one that started and then
        // failed gets CANNOT_START.
        EXPECT_EQ(h.window.errors, std::vector<std::string>{CANNOT_OPEN});
        EXPECT_TRUE(h.window.destroyed);
        EXPECT_FALSE(h.active());
        EXPECT_EQ(h.failed(), failed);
        // The box, with the system's own reason behind it.
        auto lines = h.log();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with(std::string("box: ") + CANNOT_OPEN + " ("))
            << lines.back();
    }
}

// The name in the release's list is matched without regard to case, yet the start has to use the
// spelling on disk, which matters where the file system tells the two apart.
TEST(Session, ClientListedInAnotherCaseIsStarted) {
    Harness h;
    auto a = h.make(2, "2.0.0", "ready", "ostrelinclient.EXE");
    h.queue.push(Launch{a, std::nullopt});
    ASSERT_TRUE(h.until([&] { return h.window.hidden; }));
    EXPECT_EQ(h.starts(a), 1);
    EXPECT_TRUE(json::equal(*h.active(), a.envelope));
}

// One tick empties the queue in order. The second poll adds no bar, so applied events do not come
// back.
TEST(Session, ProgressEventsQueuedBetweenTicksAreAllAppliedInOneTick) {
    Harness h;
    h.queue.push(Progress{10, "Téléchargement… 10 %"});
    h.queue.push(Progress{20.5, "Téléchargement… 20 %"});
    h.queue.push(Progress{33.25, "Téléchargement… 33 %"});
    EXPECT_TRUE(h.poll());
    EXPECT_EQ(h.window.bars, (std::vector<double>{10, 20.5, 33.25}));
    EXPECT_EQ(h.window.statuses.back(), "Téléchargement… 33 %");
    EXPECT_TRUE(h.poll());
    EXPECT_EQ(h.window.bars.size(), 3u);
}

// Both events fall in one tick: the launch replaces the text, which is why OPENING comes second,
// but leaves the bar at 100.
TEST(Session, FallbackProgressAndLaunchInOneTickEndWithAFullBarAndTheOpeningText) {
    Harness h;
    auto a = h.make(5, "5.0.0", "ready");
    h.queue.push(Progress{100, FALLBACK});
    h.queue.push(Launch{a, a});
    EXPECT_TRUE(h.poll());
    EXPECT_EQ(h.window.bars, std::vector<double>{100});
    EXPECT_EQ(h.window.statuses, (std::vector<std::string>{FALLBACK, OPENING}));
    EXPECT_TRUE(h.until([&] { return h.window.hidden; }));
}

// The failure ends the program on the tick that takes it from the queue, with no client involved.
TEST(Session, ErrorEventShowsItsBoxAndEndsTheTicks) {
    Harness h;
    h.queue.push(Progress{12, "Téléchargement…"});
    h.queue.push(Failure{UNAVAILABLE});
    EXPECT_FALSE(h.poll());
    EXPECT_EQ(h.window.errors, std::vector<std::string>{UNAVAILABLE});
    EXPECT_TRUE(h.window.destroyed);
}

TEST(Session, ReadyClientThatStaysUpLeavesAtMostOneNewRecord) {
    Harness h;
    auto a = h.make(2, "2.0.0", "ready");
    h.queue.push(Launch{a, std::nullopt});
    ASSERT_TRUE(h.until([&] { return h.active().has_value(); }));
    // A new version of the record is a new file renamed over the old one: a
    // hard link to the first shows any other.
    fs::create_hard_link(h.root() / "active.json", h.dir / "first");
    auto end = std::chrono::steady_clock::now() + 3s;
    int ticks = 0;
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(h.poll());
        ++ticks;
        std::this_thread::sleep_for(20ms);
    }
    // 3 s in steps of 20 ms make 150 ticks at best; asking for more than 50 allows for a slow
    // machine and still gives repeated writing many chances to show.
    EXPECT_GT(ticks, 50);
    EXPECT_TRUE(fs::equivalent(h.root() / "active.json", h.dir / "first"));
    EXPECT_FALSE(present(h.root() / "active.tmp"));
    // Readiness is written down once.
    auto lines = h.log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "client: ready, serial 2, version 2.0.0"), 1);
    h.quit(a);
    EXPECT_TRUE(h.until([&] { return !h.ticking; }));
}

// The session compares the record on disk with what it should be, but only when LOOK has passed
// since the last time, so that ticks stay cheap.
TEST(Session, ActiveRecordDamagedWhileTheClientRunsIsWrittenAgainAtTheNextLook) {
    Harness h;
    auto a = h.make(2, "2.0.0", "ready");
    h.queue.push(Launch{a, std::nullopt});
    ASSERT_TRUE(h.until([&] { return h.active().has_value(); }));
    const std::string written = read_file(h.root() / "active.json");
    struct Change {
        const char* what;
        std::function<void()> make;
    };
    // The third change adds one space: the JSON means the same, yet it has to be written again, so
    // the comparison is made on the text and not on the parsed value. Each round ends with the
    // right record, which the next one starts from.
    const Change changes[] = {
        {"deleted", [&] { fs::remove(h.root() / "active.json"); }},
        {"damaged", [&] { write_file(h.root() / "active.json", "{"); }},
        {"another release", [&] { write_file(h.root() / "active.json", written + " "); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        change.make();
        // Between two looks nothing is read or written.
        const std::string changed =
            present(h.root() / "active.json") ? read_file(h.root() / "active.json") : "";
        EXPECT_TRUE(h.poll());
        EXPECT_EQ(present(h.root() / "active.json") ? read_file(h.root() / "active.json") : "",
                  changed);
        // Exactly LOOK is enough for a new look, unlike the 45 s deadline, which has to be
        // exceeded.
        h.now += LOOK;
        EXPECT_TRUE(h.poll());
        EXPECT_EQ(read_file(h.root() / "active.json"), written);
    }
    h.quit(a);
    EXPECT_TRUE(h.until([&] { return !h.ticking; }));
    EXPECT_TRUE(h.window.errors.empty());
}

// When the file can be seen neither as there nor as gone, the last certain answer stands. The two
// halves start from opposite answers and so end differently.
TEST(Session, ReadyFileThatCannotBeExaminedKeepsTheLastTicksAnswer) {
    // A link that leads to itself cannot be examined, as a file that a
    // scanner or the client holds may not be on Windows.
    auto unexaminable = [](const fs::path& ready) {
        fs::remove(ready);
        // The target is the bare file name, resolved in the link's own folder, so the link points
        // at itself. Removing first also works when no ready file exists yet, since that is not an
        // error.
        fs::create_symlink(ready.filename(), ready);
    };
    // A client that came up is not ended at its deadline.
    {
        Harness h;
        auto a = h.make(2, "2.0.0", "ready");
        h.queue.push(Launch{a, std::nullopt});
        ASSERT_TRUE(h.until([&] { return h.window.hidden; }));
        unexaminable(h.root() / "ready.txt");
        h.now += 46s;
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(h.poll());
        EXPECT_FALSE(gone(pid(h.folder(a))));
        EXPECT_FALSE(h.failed());
        auto lines = h.log();
        // Three ticks met the unreadable file and one line was written: the change is logged, not
        // each tick.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.starts_with("client: the ready file cannot be "
                                                         "examined, still taken as present: ");
                                }),
                  1);
        h.quit(a);
        EXPECT_TRUE(h.until([&] { return !h.ticking; }));
        EXPECT_TRUE(h.window.errors.empty());
        EXPECT_FALSE(h.failed());
    }
    // One that never came up is still judged at its deadline.
    {
        Harness h;
        auto a = h.make(2, "2.0.0", "silent");
        h.queue.push(Launch{a, std::nullopt});
        EXPECT_TRUE(h.poll());
        unexaminable(h.root() / "ready.txt");
        EXPECT_TRUE(h.poll());
        EXPECT_FALSE(h.failed());
        h.now += 46s;
        EXPECT_TRUE(h.until([&] { return !h.ticking; }));
        EXPECT_EQ(h.failed(), Json({{"serial", 2}}));
        EXPECT_TRUE(
            h.wrote({"client: the ready file cannot be examined, still taken as absent: "}));
    }
}

// Once the client is ready, the ticks can stop and a thread watches it. Three cases follow: the
// client ends, its ready file goes, and the session goes first.
TEST(Session, ReadyClientIsWatchedQuietlyUntilItChanges) {
    // The watch runs on a thread of its own: the clock is one it may read.
    struct Quiet {
        // Supplies window, queue and updater. The harness's own session is left idle, so poll and
        // until, which tick that one, are not used here.
        Harness h;
        // Added to h.now, which stays fixed here: the watch thread reads the clock while the test
        // moves it, and a plain time_point would be a data race.
        std::atomic<std::chrono::steady_clock::duration::rep> elapsed{0};
        // Declared last and so destroyed first, ending the watch while the clock, the window and
        // the updater it uses still exist.
        Session session{h.window, h.queue,
                        h.updater,
                        [this] { return h.now + std::chrono::steady_clock::duration(elapsed); },
                        false, true};

        // Ticks until the one that hands the client to the watch.
        bool watched() {
            for (int i = 0; i < 500; ++i) {
                // Here poll answers false for two reasons: the client was handed to the watch, or
                // the program is over. The destroyed window tells them apart.
                if (!session.poll()) return !h.window.destroyed;
                std::this_thread::sleep_for(20ms);
            }
            return false;
        }
    };
    {
        Quiet q;
        auto a = q.h.make(2, "2.0.0", "ready");
        q.h.queue.push(Launch{a, std::nullopt});
        ASSERT_TRUE(q.watched());
        EXPECT_TRUE(q.h.window.hidden);
        EXPECT_TRUE(q.h.active());
        // Nothing changes: nothing wakes the window; a damaged record is still
        // written again at the next look.
        const std::string written = read_file(q.h.root() / "active.json");
        write_file(q.h.root() / "active.json", "{");
        // Makes the next look due at once. The atomic holds a bare count, so the duration is first
        // turned into the clock's own ticks.
        q.elapsed += std::chrono::steady_clock::duration(LOOK).count();
        // The watch rewrites it meanwhile: on Windows an open for reading fails
        // while the new record is renamed over it, and the look is made again.
        EXPECT_TRUE(soon([&] {
            try {
                return read_file(q.h.root() / "active.json") == written;
            } catch (const std::runtime_error&) {
                return false;
            }
        }));
        // The repair was done on the watch thread without a tick, so the window had no reason to
        // be woken.
        EXPECT_EQ(q.h.window.wakes, 0);
        // Its end wakes the window, and the next tick ends the program.
        q.h.quit(a);
        EXPECT_TRUE(soon([&] { return q.h.window.wakes == 1; }));
        EXPECT_FALSE(q.session.poll());
        EXPECT_TRUE(q.h.window.destroyed);
        EXPECT_TRUE(q.h.window.errors.empty());
        EXPECT_TRUE(q.h.wrote({"client: ready, ", "client: ended with its ready file in place"}));
    }
    {
        // The ready file gone: the ticks take over again and judge the client.
        Quiet q;
        auto a = q.h.make(2, "2.0.0", "ready");
        q.h.queue.push(Launch{a, std::nullopt});
        ASSERT_TRUE(q.watched());
        fs::remove(q.h.root() / "ready.txt");
        EXPECT_TRUE(soon([&] { return q.h.window.wakes == 1; }));
        // The file went within the 45 s, so this tick only takes the client back; the verdict
        // waits for the deadline.
        EXPECT_TRUE(q.session.poll());
        q.elapsed += std::chrono::steady_clock::duration(46s).count();
        bool ticking = true;
        for (int i = 0; i < 500 && ticking; ++i) {
            ticking = q.session.poll();
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(ticking);
        EXPECT_EQ(q.h.failed(), Json({{"serial", 2}}));
        EXPECT_TRUE(q.h.wrote({"client: the ready file has gone, ", "client: failed, "}));
    }
    {
        // A session that ends while it watches stops the watch.
        Quiet q;
        auto a = q.h.make(2, "2.0.0", "ready");
        q.h.queue.push(Launch{a, std::nullopt});
        ASSERT_TRUE(q.watched());
    }
}

// The client itself is healthy and within its deadline, so the error alone has to end the ticks.
TEST(Session, AnyErrorDuringATickEndsWithTheBox) {
    // The clock stands in for the process functions: whatever the tick meets
    // ends the program with the box, never through the toolkit's handler.
    Harness h;
    auto a = h.make(2, "2.0.0", "silent");
    bool broken = false;
    // A session of its own, because the harness's clock cannot be made to throw.
    Session session{h.window, h.queue, h.updater, [&] {
                        // what() begins with "clock: " followed by the system's text for EIO,
                        // which is how the expected box line below starts.
                        if (broken) throw std::system_error(EIO, std::generic_category(), "clock");
                        return h.now;
                    }};
    h.queue.push(Launch{a, std::nullopt});
    EXPECT_TRUE(session.poll());
    broken = true;
    EXPECT_FALSE(session.poll());
    EXPECT_EQ(h.window.errors, std::vector<std::string>{CANNOT_START});
    EXPECT_TRUE(h.window.destroyed);
    EXPECT_TRUE(h.wrote({std::string("box: ") + CANNOT_START + " (clock: "}));
}

// Release three is started and two is its fallback, so of the installed releases only one may go.
// The clean-up also needs an offered release and the guard.
TEST(Session, DataRootIsCleanedUpInTheBackgroundAfterTheStart) {
    Harness h;
    auto one = h.make(1, "1.0.0", "ready");
    auto two = h.make(2, "2.0.0", "ready");
    auto three = h.make(3, "3.0.0", "ready");
    test::write_file(h.root() / "downloads" / "1.0.0.zip.part", "old");
    // A partial download of the offered archive, kept so that it can be continued, while the old
    // one beside it is deleted.
    test::write_file(h.root() / "downloads" / (three.body["archive"].get<std::string>() + ".part"),
                     "offered");
    struct Case {
        const char* what;
        bool guard;
        std::optional<Json> offered;
        bool cleaned;
    };
    // The order matters: the first two cases expect everything still in place, so the case that
    // deletes comes last.
    const Case cases[] = {
        {"no verified stable.json", true, std::nullopt, false},
        {"guard not held", false, three.body, false},
        {"guard held", true, three.body, true},
    };
    for (const auto& [what, guard, offered, cleaned] : cases) {
        SCOPED_TRACE(what);
        {
            // Each case has a session of its own, because its end is what makes sure that the
            // clean-up is over before the checks.
            Session session{h.window, h.queue, h.updater, [&] { return h.now; }, guard};
            h.queue.push(Launch{three, two, offered});
            EXPECT_TRUE(session.poll());
        } // joins the clean-up
        EXPECT_EQ(present(h.folder(one)), !cleaned);
        EXPECT_EQ(present(h.root() / "downloads" / "1.0.0.zip.part"), !cleaned);
        EXPECT_TRUE(present(h.folder(two)));
        EXPECT_TRUE(present(h.folder(three)));
        EXPECT_TRUE(
            present(h.root() / "downloads" / (three.body["archive"].get<std::string>() + ".part")));
    }
    // The two deletions are the folder of release one and the old partial download.
    EXPECT_TRUE(h.wrote({"clean-up: skipped, this start had no verified stable.json",
                         "clean-up: deleted versions/1.0.0", "clean-up: done, 2 deleted"}));

    // One that fails is written down and changes nothing else.
    fs::remove_all(h.root() / "downloads");
    // A plain file where the clean-up expects a folder makes it stop with an error, while the tick
    // still returns true and no box is shown.
    test::write_file(h.root() / "downloads", "not a folder");
    {
        Session session{h.window, h.queue, h.updater, [&] { return h.now; }, true};
        h.queue.push(Launch{three, two, three.body});
        EXPECT_TRUE(session.poll());
    }
    EXPECT_TRUE(h.wrote({"clean-up: stopped, "}));
    EXPECT_TRUE(h.window.errors.empty());
}

// A ready client is not punished for a record that cannot be written: it keeps running and the
// write is repeated.
TEST(Session, ActiveRecordThatCannotBeWrittenIsTriedAgainOnTheNextTick) {
    Harness h;
    auto a = h.make(2, "2.0.0", "ready");
    // A folder with something in it takes the place of the temporary file, so the record cannot be
    // written through it.
    fs::create_directories(h.root() / "active.tmp" / "blocked");
    h.queue.push(Launch{a, std::nullopt});
    ASSERT_TRUE(h.until([&] { return present(h.root() / "ready.txt"); }));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(h.poll());
    EXPECT_FALSE(h.active());
    EXPECT_TRUE(h.window.errors.empty());
    EXPECT_FALSE(gone(pid(h.folder(a))));

    fs::remove_all(h.root() / "active.tmp");
    // The clock has not moved since the failures, so a failed write is repeated on the next tick
    // and does not wait for LOOK.
    EXPECT_TRUE(h.poll());
    EXPECT_TRUE(json::equal(*h.active(), a.envelope));
    // Written down once, not on every tick.
    auto lines = h.log();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.starts_with("active record not written: ");
                            }),
              1);
    h.quit(a);
    EXPECT_TRUE(h.until([&] { return !h.ticking; }));
    EXPECT_TRUE(h.window.errors.empty());
}

// The program a renewal checks reads this installation through the active
// record: on a first install whose record cannot be written at once (a
// rename that a scanner makes fail), the renewal waits for the record.
TEST(Session, RenewalStartsOnceTheActiveRecordHoldsTheReadyRelease) {
    Harness h;
    // Laid out by hand because make knows no bootstrap entry. The script prints its name and
    // version when it is run, matching the version entered in the body below.
    const test::Tree tree{{"behaviour.txt", "ready"},
                          {std::string(CLIENT), client_program()},
                          {"bootstrap/program", "#!/bin/sh\necho 'ostrelin-bootstrap 99.0.0'\n"}};
    Json body = test::body_for(tree, 2, "2.0.0");
    body["bootstrap"] = {{std::string(platform::system_name()),
                          {{"path", "bootstrap/program"}, {"version", "99.0.0"}}}};
    test::write_tree(h.updater.folder(body), tree);
    h.folders.push_back(h.updater.folder(body));
    const Release a{publish::envelope(h.key, publish::payload(body)), body};
    // A plain file in the temporary folder plays the running program, so a renewal cannot touch
    // the test's own executable.
    const fs::path running = h.dir / "app" / "program";
    write_file(running, "the running program");
    const Renewal renewal(h.updater, running, "1.0.0");

    fs::create_directories(h.root() / "active.tmp" / "blocked");
    auto renewing = [&] { return h.wrote({"bootstrap: renewing from 1.0.0 to 99.0.0"}); };
    {
        Session session{h.window, h.queue, h.updater, [&] { return h.now; }, true};
        // Set before the launch is queued, so the renewal is known by the time the first tick
        // starts the client.
        session.renew_with(renewal);
        h.queue.push(Launch{a, std::nullopt});
        EXPECT_TRUE(session.poll());
        ASSERT_TRUE(soon([&] { return present(h.root() / "ready.txt"); }));
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(session.poll());
        EXPECT_TRUE(h.wrote({"client: ready, serial 2", "active record not written: "}));
        EXPECT_FALSE(h.active());
        // The client is ready but the record is not written, so readiness alone does not begin the
        // renewal.
        EXPECT_FALSE(renewing());

        fs::remove_all(h.root() / "active.tmp");
        EXPECT_TRUE(session.poll());
        EXPECT_TRUE(json::equal(*h.active(), a.envelope));
        // The renewal has its own thread, so its line may come after the tick that wrote the
        // record and has to be waited for.
        EXPECT_TRUE(soon(renewing));
        h.quit(a);
        // The condition itself ticks, so this ticks about every 10 ms until the session sees the
        // client's end.
        EXPECT_TRUE(soon([&] { return !session.poll(); }));
    } // joins the renewal
    auto lines = h.log();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("bootstrap: renewing"); }),
              1);
}

// Going on without the record would let a later start try the broken release again, so the session
// ends with the box although an intact release is there.
TEST(Session, FailedRecordThatCannotBeWrittenEndsWithTheBox) {
    Harness h;
    auto b = h.make(1, "1.0.0", "ready");
    auto a = h.make(2, "2.0.0", "exit");
    // A folder that is not empty cannot be replaced by a file renamed over it, so writing the
    // record fails.
    fs::create_directories(h.root() / "failed.json" / "blocked");
    h.queue.push(Launch{a, b});
    EXPECT_TRUE(h.until([&] { return !h.ticking; }));
    EXPECT_EQ(h.window.errors, std::vector<std::string>{CANNOT_START});
    EXPECT_TRUE(h.window.destroyed);
    EXPECT_FALSE(present(h.folder(b) / "starts.txt"));
}

} // namespace
