// The real ostrelin-bootstrap on an Xvfb display of its own, with releases
// made by ostrelin-release, served over HTTPS on 127.0.0.1 by nginx or by the
// fault-injecting test server, and the stand-in client.

#include "e2e/desktop.hpp"
#include "support/fixtures.hpp"
#include "support/nginx.hpp"
#include "support/server.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ostrelin;
using namespace ostrelin::test;

namespace {

// The box's title is how this one begins, so a lookup by BOX_TITLE has to compare whole titles; a
// match on the beginning would take the main window for the box.
const std::string MAIN_TITLE = "Ostrelin FR — Quenvar";
const std::string BOX_TITLE = "Ostrelin FR";

fs::path tool() {
    return build_dir() / "tools" / "release" / "ostrelin-release";
}

// Every entry below folder with its size, time and (small) content. The
// active record, which a running bootstrap rewrites with the same content on
// every tick, counts by its content only.
std::map<std::string, std::string> state(const fs::path& folder) {
    // Keyed by the path relative to folder, so two snapshots compare with == whatever order the
    // iterator visits the entries in, and an added or deleted entry makes them differ.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        auto name = entry.path().filename();
        // The log is the running bootstrap's; what a second one writes to it
        // is checked on its own.
        if (name == "active.tmp" || name == "bootstrap.log") continue;
        // A directory's size is not defined by the standard library and may be an error, so a
        // fixed word stands for it.
        std::string line = entry.is_directory() ? "directory" : std::to_string(entry.file_size());
        // OstrelinFRLauncher goes without its time because a directory's time moves when an entry
        // directly in it is created, renamed or deleted, which rewriting the active record may do.
        if (name != "active.json" && name != "OstrelinFRLauncher")
            line += " " + std::to_string(entry.last_write_time().time_since_epoch().count());
        // Content is taken up to 65,535 bytes. A larger file counts by its size and time alone,
        // which keeps archives and client programs out of the map.
        if (entry.is_regular_file() && entry.file_size() < 65536)
            line += " " + read_file(entry.path());
        out[fs::relative(entry.path(), folder).string()] = line;
    }
    return out;
}

// A port of 127.0.0.1 on which nothing listens.
int closed_port() {
    // The address's port stays 0, so bind picks a free one and getsockname tells which. The socket
    // never listens and is closed before the port is returned, so a connection to it is refused at
    // once instead of timing out.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    // The socket address holds the port in network byte order; without ntohs the number put into a
    // URL would be another port on a little-endian machine.
    return ntohs(address.sin_port);
}

// Fixture for one player's machine and one publisher. SetUp makes a signing key, pack writes a
// signed release into out, configure points the program at a server, and start runs it. Tests then
// judge the run from outside: by its windows, its exit code, the records in root and the lines of
// its log.
class Bootstrap : public Stage {
  public:
    // This initialiser and the one of out read Stage's dir while the fixture is constructed, so
    // dir has to be set by Stage's constructor and not by its SetUp.
    fs::path key = dir / "release.key";
    std::string public_key;
    fs::path out = dir / "out";

    void SetUp() override {
        Stage::SetUp();
        fs::create_directories(out);
        // keygen leaves the private key in the file that pack signs with later, and prints the
        // public key, which goes into the configuration.
        std::string command = tool().string() + " keygen " + key.string();
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_TRUE(pipe);
        char line[256] = {};
        if (std::fgets(line, sizeof line, pipe)) public_key = line;
        // pclose waits for the tool and returns its status, so a keygen that printed a line and
        // then failed still stops the test here.
        ASSERT_EQ(::pclose(pipe), 0);
        // Takes off the line ending that fgets keeps. The cast matters because isspace is
        // undefined for a negative char.
        while (!public_key.empty() && std::isspace(static_cast<unsigned char>(public_key.back())))
            public_key.pop_back();
        // 64 hexadecimal digits are 32 bytes. A cut or empty line stops here rather than showing
        // up later as a configuration the program refuses.
        ASSERT_EQ(public_key.size(), 64u);
    }

    // A start while another bootstrap runs: its box, dismissed, and nothing
    // written.
    void second_start_changes_nothing() {
        // The caller must first wait until the running bootstrap has settled, with its client up
        // and its window hidden. Whatever that one still wrote between the two snapshots would be
        // blamed on the second start.
        auto before = state(local);
        auto second = start();
        // Looked up by the second process's id, so a window of the first bootstrap cannot pass for
        // this box.
        auto box = desktop.wait_for(second->pid(), BOX_TITLE);
        ASSERT_TRUE(box);
        desktop.press_return(box->id);
        EXPECT_EQ(second->wait(30s), 0);
        EXPECT_EQ(state(local), before);
    }

    // Needs the public_key that SetUp read, and has to come before start. Calling it again
    // replaces the whole file, which undoes what a test changed in it.
    void configure(const std::string& base) {
        write_file(app / "bootstrap-config.json",
                   Json{{"public_key", public_key}, {"downloads_base", base}}.dump());
    }

    // Packs a release whose stand-in behaves as behaviour says, with filler
    // bytes of noise to make its archive larger; returns its document.
    Json pack(int serial, const std::string& version, const std::string& behaviour,
              std::size_t filler = 0, const std::vector<std::string>& options = {}) {
        // One folder for each version. copy_file refuses an existing target, so a test can pack a
        // given version only once.
        fs::path source = dir / ("source-" + version);
        fs::create_directories(source / "data");
        fs::copy_file(client(), source / "OstrelinClient.exe");
        write_file(source / "behaviour.txt", behaviour);
        if (filler) {
            // Seeded with the serial, so a release has the same bytes on each run. Noise hardly
            // compresses, so the archive grows by about filler bytes; zeros would shrink to almost
            // nothing.
            std::mt19937_64 noise(serial);
            std::string bytes(filler, '\0');
            for (auto& byte : bytes)
                byte = static_cast<char>(noise());
            write_file(source / "data" / "filler.bin", bytes);
        }
        std::vector<std::string> command{tool().string(), "pack", "--key", key.string(),
                                         "--serial", std::to_string(serial), "--version", version};
        // Extra options go between the named ones and the two folders, which pack takes last,
        // source before output.
        command.insert(command.end(), options.begin(), options.end());
        command.insert(command.end(), {source.string(), out.string()});
        // EXPECT and not ASSERT, since ASSERT returns without a value and this function returns
        // one. After a failed pack the document read below may be that of an earlier release.
        EXPECT_EQ(run(command), 0);
        test::own_second(out / "stable.json");
        // Each pack overwrites "stable.json", so a server already running over out offers the
        // newest release from then on.
        return json::parse(read_file(out / "stable.json"));
    }

    // A missing record is an answer and not an error: tests use it to show that no failure was
    // recorded, and to poll for a record still to come.
    std::optional<Json> record(const char* name) const {
        if (!fs::exists(root / name)) return std::nullopt;
        return json::parse(read_file(root / name));
    }

    // The lines of "bootstrap.log" without their times.
    std::vector<std::string> logged() const {
        // Without a log the stream does not open and the result is empty, so this can be polled
        // before the program has written anything.
        std::ifstream in(root / "bootstrap.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line.size() > 25 ? line.substr(25) : line);
        return out;
    }

    ::testing::AssertionResult wrote(const std::vector<std::string>& texts) const {
        // The texts may be parts of lines, and other lines may stand between them: the first test
        // leaves the clean-up line out of its long list and finds it with a second call.
        return in_order(logged(), texts);
    }
};

TEST_F(Bootstrap, FirstInstallStartsTheClientAndASecondStartChangesNothing) {
    Json document = pack(1, "1.0.0", "ready");
    Nginx nginx(out);
    configure(nginx.base());

    auto first = start();
    ASSERT_TRUE(eventually([&] { return fs::exists(root / "active.json"); }));
    EXPECT_TRUE(json::equal(*record("active.json"), document));
    fs::path folder = root / "versions" / "1.0.0";
    // An active record alone does not mean that the window is gone, so this is waited for
    // separately.
    ASSERT_TRUE(eventually([&] { return desktop.windows(first->pid()).empty(); }, 10s))
        << "the window is hidden once the client is ready";
    EXPECT_EQ(read_file(folder / "arguments.txt"),
              (folder / "OstrelinClient.exe").string() + "\n--ready-file\n" +
                  (root / "ready.txt").string() + "\n" + folder.string() + "\n");

    // The guard is held while the first one watches its client.
    second_start_changes_nothing();

    write_file(folder / "quit", "");
    EXPECT_EQ(first->wait(30s), 0);
    EXPECT_EQ(lines(folder / "starts.txt"), 1u);
    EXPECT_FALSE(record("failed.json"));

    // The story as support reads it; the second start wrote none of it.
    EXPECT_TRUE(
        wrote({"start: ostrelin-bootstrap 1.0.0", "active: none",
               "stable.json: from " + nginx.base(), "stable.json: offers serial 1, version 1.0.0",
               "decision: installing serial 1, version 1.0.0",
               "pieces: index launcher-1.0.0.pieces, ", "pieces: 0 files already in place, ",
               "pieces: 2 files assembled into versions/1.0.0, ",
               "client: started serial 1, version 1.0.0, process ",
               "client: ready, serial 1, version 1.0.0",
               "client: ended with its ready file in place", "end"}));
    // Asks only that the clean-up comes after the client's start, not where it stands against the
    // ready line. A first install leaves nothing to delete, hence 0.
    EXPECT_TRUE(wrote({"client: started", "clean-up: done, 0 deleted"}));
    auto all = logged();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& l) { return l.starts_with("start: "); }),
              1);
}

// Two sessions of one user: each has a guard of its own, the data root is one.
TEST_F(Bootstrap, ABootstrapOfAnotherSessionOnTheSameDataRootIsASecondStart) {
    pack(1, "1.0.0", "ready");
    Nginx nginx(out);
    configure(nginx.base());

    auto first = start();
    ASSERT_TRUE(eventually([&] { return fs::exists(root / "active.json"); }));
    ASSERT_TRUE(eventually([&] { return desktop.windows(first->pid()).empty(); }, 10s));

    fs::create_directories(dir / "other-session");
    // Moves the place of the guard's lock file. Only processes started from here on get the new
    // environment, so the first bootstrap keeps its guard, and what turns the second one away has
    // to be the shared data root.
    environment["XDG_RUNTIME_DIR"] = (dir / "other-session").string();
    second_start_changes_nothing();
    EXPECT_TRUE(fs::exists(dir / "other-session" / "Local-QuenvarOstrelinLauncher.lock"))
        << "its own guard was free";

    write_file(root / "versions" / "1.0.0" / "quit", "");
    EXPECT_EQ(first->wait(30s), 0);
    auto all = logged();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& l) { return l.starts_with("start: "); }),
              1)
        << "the second one wrote nothing";
}

TEST_F(Bootstrap, ALaterBootstrapThatAReleaseCarriesRunsFromTheNextStart) {
    const fs::path later = program().parent_path() / "ostrelin-bootstrap-next";
    pack(1, "1.0.0", "ready", 0, {"--bootstrap", later.string()});
    Nginx nginx(out);
    configure(nginx.base());

    auto first = start();
    // The renewal starts only after the client has come up, so the active record would be too
    // early a sign; the log line is written once the new program is in.
    ASSERT_TRUE(eventually([&] {
        return in_order(logged(), {"bootstrap: version 99.0.0 is in place"});
    })) << ::testing::PrintToString(logged());
    // Compared while the first bootstrap still runs: the program file is replaced under the
    // running process, which goes on as 1.0.0 until it ends.
    EXPECT_EQ(read_file(app / "ostrelin-bootstrap"), read_file(later));
    write_file(root / "versions" / "1.0.0" / "quit", "");
    EXPECT_EQ(first->wait(30s), 0);

    auto second = start();
    // One line from each bootstrap: the renewed program starts the release that the old one
    // installed.
    ASSERT_TRUE(eventually([&] { return lines(root / "versions" / "1.0.0" / "starts.txt") == 2; }));
    write_file(root / "versions" / "1.0.0" / "quit", "");
    EXPECT_EQ(second->wait(30s), 0);
    EXPECT_TRUE(wrote({"start: ostrelin-bootstrap 1.0.0", "client: ready, serial 1",
                       "bootstrap: renewing from 1.0.0 to 99.0.0",
                       "bootstrap: version 99.0.0 is in place", "end",
                       "start: ostrelin-bootstrap 99.0.0", "client: ready, serial 1", "end"}));
    auto all = logged();
    // The release still carries 99.0.0 at the second start. 99.0.0 comes after 1.0.0, so the first
    // start renews; it does not come after itself, so the second does not.
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& l) { return l.starts_with("bootstrap: renewing"); }),
              1)
        << "the renewed program takes its own version for no renewal";
}

TEST_F(Bootstrap, WithoutADisplayTheProgramEndsWithALineInTheLog) {
    configure("https://127.0.0.1:" + std::to_string(closed_port()) + "/");
    // The log lies in the data root. Making the folder here gives the line a place even if the
    // start ends before it would create the root itself.
    fs::create_directories(root);
    // Both are emptied, as a display found through either one would let the window open.
    environment["DISPLAY"] = "";
    environment["WAYLAND_DISPLAY"] = "";
    auto bootstrap = start();
    EXPECT_EQ(bootstrap->wait(30s), 0);
    EXPECT_TRUE(wrote({"start: ostrelin-bootstrap", "end: no window can be shown ("}));
}

TEST_F(Bootstrap, OnlyWhatTheNextStartsCanUseStaysInTheDataRoot) {
    // Three releases, each started once.
    Nginx nginx(out);
    configure(nginx.base());
    for (int serial = 1; serial <= 3; ++serial) {
        std::string version = std::to_string(serial) + ".0.0";
        pack(serial, version, "ready");
        auto bootstrap = start();
        // From the second round on, "active.json" is there from the round before, so its existence
        // proves nothing; the serial has to be this round's.
        ASSERT_TRUE(eventually([&] {
            auto active = record("active.json");
            return active && metadata(active->dump(), public_key)["serial"] == serial;
        }));
        write_file(root / "versions" / version / "quit", "");
        // The next round needs this one ended: a bootstrap still running would make the next start
        // a second start, which installs nothing.
        ASSERT_EQ(bootstrap->wait(30s), 0);
        fs::remove(root / "versions" / version / "quit");
    }
    std::set<std::string> versions, downloads;
    for (const auto& entry : fs::directory_iterator(root / "versions"))
        versions.insert(entry.path().filename().string());
    for (const auto& entry : fs::directory_iterator(root / "downloads"))
        downloads.insert(entry.path().filename().string());
    // At the third start 3.0.0 is current and 2.0.0 is the one to fall back to, so only 1.0.0 is
    // beyond use.
    EXPECT_EQ(versions, (std::set<std::string>{"2.0.0", "3.0.0"}));
    // The updates were assembled from release 1's files and the pieces they
    // lacked: no archive is left to keep, and release 1's is deleted.
    EXPECT_EQ(downloads, std::set<std::string>{});
    EXPECT_TRUE(wrote({"clean-up: deleted versions/1.0.0"}));
}

TEST_F(Bootstrap, NoServiceOnAFirstRunShowsTheErrorBox) {
    // The connection is refused and no release is installed, so there is nothing to start and
    // nothing to fall back to.
    configure("https://127.0.0.1:" + std::to_string(closed_port()) + "/");
    auto bootstrap = start();
    auto window = desktop.wait_for(bootstrap->pid(), MAIN_TITLE);
    ASSERT_TRUE(window);
    auto box = desktop.wait_for(bootstrap->pid(), BOX_TITLE);
    ASSERT_TRUE(box);
    desktop.press_return(box->id);
    EXPECT_EQ(bootstrap->wait(30s), 0);
    // The data root is created before the network is asked, so it stays, but without an active
    // record or a version folder.
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_FALSE(fs::exists(root / "active.json"));
    EXPECT_FALSE(fs::exists(root / "versions" / "1.0.0"));
    // The box, with the network library's own reason that players never see.
    EXPECT_TRUE(wrote({"active: none", "attempt failed: ", "decision: nothing installed",
                       "box: La mise à jour sécurisée est indisponible. Vérifiez votre "
                       "connexion, puis réessayez. (",
                       "end"}));
}

TEST_F(Bootstrap, StartThatCannotGoOnShowsTheBoxAndEnds) {
    struct Case {
        const char* what;
        std::function<void(Bootstrap&)> setup;
    };
    // Each setup spoils one thing in a start that is otherwise in order. They share one fixture,
    // so the loop has to restore what they touch.
    const Case cases[] = {
        {"no configuration", [](Bootstrap& t) { fs::remove(t.app / "bootstrap-config.json"); }},
        {"configuration without key",
         [](Bootstrap& t) {
             write_file(t.app / "bootstrap-config.json", R"({"downloads_base": ""})");
         }},
        {"configuration that is not JSON",
         [](Bootstrap& t) { write_file(t.app / "bootstrap-config.json", "public_key = x"); }},
        {"the shipped configuration, whose key anyone can sign for",
         [](Bootstrap& t) {
             // configure has already written a file there, and without overwrite_existing the copy
             // would throw.
             fs::copy_file(program().parent_path() / "bootstrap-config.json",
                           t.app / "bootstrap-config.json", fs::copy_options::overwrite_existing);
         }},
        {"a key of small order",
         [](Bootstrap& t) {
             // 2 digits and 62 zeros make the full 64, so the key is refused for its value and not
             // for its length.
             write_file(t.app / "bootstrap-config.json",
                        Json{{"public_key", "01" + std::string(62, '0')}}.dump());
         }},
        {"missing data root parent",
         [](Bootstrap& t) { t.environment["LOCALAPPDATA"] = (t.local / "missing").string(); }},
        {"data root that cannot be created",
         [](Bootstrap& t) { write_file(t.root, "a file in its place"); }},
    };
    for (const auto& [what, setup] : cases) {
        SCOPED_TRACE(what);
        // A start that wrongly got past its fault would also end in a box, as nothing listens on
        // this port. It would have created the data root by then, which the check after the wait
        // catches.
        configure("https://127.0.0.1:" + std::to_string(closed_port()) + "/");
        auto saved = environment;
        fs::remove_all(root);
        setup(*this);
        auto bootstrap = start();
        auto box = desktop.wait_for(bootstrap->pid(), BOX_TITLE);
        ASSERT_TRUE(box);
        desktop.press_return(box->id);
        EXPECT_EQ(bootstrap->wait(30s), 0);
        // Not fs::exists, because the last case puts a plain file at this path and it is still
        // there.
        EXPECT_FALSE(fs::is_directory(root));
        environment = saved;
        fs::remove_all(root);
    }
}

TEST_F(Bootstrap, NewReleaseWhoseClientFailsIsRecordedAndThePreviousOneStarted) {
    Json first_document = pack(1, "1.0.0", "ready");
    Nginx nginx(out);
    configure(nginx.base());
    fs::path first_folder = root / "versions" / "1.0.0";
    {
        auto bootstrap = start();
        ASSERT_TRUE(eventually([&] { return fs::exists(root / "active.json"); }));
        write_file(first_folder / "quit", "");
        ASSERT_EQ(bootstrap->wait(30s), 0);
        // The fallback below starts this folder's client again, and a quit file left here would
        // tell it to end.
        fs::remove(first_folder / "quit");
    }

    pack(2, "2.0.0", "exit");
    auto bootstrap = start();
    // The first line is from the install above, the second from the fallback. By then the failure
    // must be on record, so the checks that follow need no waiting.
    ASSERT_TRUE(eventually([&] { return lines(first_folder / "starts.txt") == 2; }));
    EXPECT_EQ(record("failed.json"), Json({{"serial", 2}}));
    // The failed release got one try and no second one before the fallback.
    EXPECT_EQ(lines(root / "versions" / "2.0.0" / "starts.txt"), 1u);
    ASSERT_TRUE(eventually([&] { return desktop.windows(bootstrap->pid()).empty(); }, 10s));
    // The active record never moves to serial 2, whose client did not come up; the same check
    // after the end shows that the fallback did not rewrite it with other content either.
    EXPECT_TRUE(json::equal(*record("active.json"), first_document));

    write_file(first_folder / "quit", "");
    EXPECT_EQ(bootstrap->wait(30s), 0);
    EXPECT_TRUE(json::equal(*record("active.json"), first_document));
    EXPECT_TRUE(wrote(
        {"start: ostrelin-bootstrap", "active: serial 1, version 1.0.0",
         "decision: installing serial 2, version 2.0.0", "client: started serial 2, version 2.0.0",
         "client: failed, serial 2, version 2.0.0, ended without the ready file",
         "client: falling back to serial 1, version 1.0.0",
         "client: started serial 1, version 1.0.0", "client: ready, serial 1", "end"}));
}

TEST_F(Bootstrap, BoxAfterTheWindowWasHiddenIsShownAndEndsTheProgram) {
    // Ready first, then the file goes with the client: failed, and with no
    // other release to start the box comes while the window is hidden.
    Json document = pack(1, "1.0.0", "ready-delete");
    Nginx nginx(out);
    configure(nginx.base());
    auto bootstrap = start();
    ASSERT_TRUE(eventually([&] { return fs::exists(root / "active.json"); }));
    // Both waits come before the quit file, so the client has been taken as ready and the window
    // is hidden when the failure happens.
    ASSERT_TRUE(eventually([&] { return desktop.windows(bootstrap->pid()).empty(); }, 10s));

    write_file(root / "versions" / "1.0.0" / "quit", "");
    auto box = desktop.wait_for(bootstrap->pid(), BOX_TITLE);
    ASSERT_TRUE(box);
    // The failure is recorded before the box is shown, so it can be read without waiting.
    EXPECT_EQ(record("failed.json"), Json({{"serial", 1}}));
    desktop.press_return(box->id);
    EXPECT_EQ(bootstrap->wait(30s), 0);
    // The release was activated when it came up, and its later failure leaves that record alone:
    // serial 1 is both active and failed.
    EXPECT_TRUE(json::equal(*record("active.json"), document));
}

TEST_F(Bootstrap, ClosingTheWindowDuringADownloadEndsTheProgramAndTheNextStartResumes) {
    // 12 << 20 is 12,582,912 bytes of noise, so half the archive is over 6 MiB, enough to catch
    // the download in the middle.
    Json document = pack(1, "1.0.0", "ready", 12 << 20);
    std::string archive = read_file(out / "launcher-1.0.0.zip");
    std::size_t half = archive.size() / 2;
    Server server;
    // Only the document and the archive are served. The index of pieces is not, so the install
    // from pieces gives way to the full download that this test is about.
    server.serve("/stable.json", Answer{.content = read_file(out / "stable.json")});
    server.serve("/launcher-1.0.0.zip",
                 Answer{.content = archive, .sent = half, .ending = Ending::stall});
    configure(server.base());

    auto bootstrap = start();
    auto window = desktop.wait_for(bootstrap->pid(), MAIN_TITLE);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->width, 510);
    EXPECT_EQ(window->height, 190);

    fs::path part = root / "downloads" / "launcher-1.0.0.zip.part";
    auto size = [&] { return fs::exists(part) ? fs::file_size(part) : 0; };
    // Up to 1 MiB may be received but not yet in the file. With half at about 6 MiB the wait ends
    // near 5 MiB, and the subtraction cannot fall below zero.
    ASSERT_TRUE(eventually([&] { return size() >= half - (1 << 20); }, 30s));
    std::this_thread::sleep_for(500ms); // a few ticks show the progress
    const char* picture = std::getenv("OSTRELIN_SCREENSHOT");
    desktop.screenshot(window->id, picture ? fs::path(picture) : build_dir() / "window.png");

    desktop.close(window->id);
    // The server has stalled with the connection open. The archive time-out is 45 s, so an end
    // within 10 s shows that closing the window interrupts the transfer instead of waiting it out.
    EXPECT_EQ(bootstrap->wait(10s), 0);
    // Measured after the process has ended, when the file no longer grows; the offsets expected
    // below are exactly this number.
    auto kept = size();
    EXPECT_GT(kept, 0u);
    EXPECT_FALSE(fs::exists(root / "active.json"));

    server.serve("/launcher-1.0.0.zip", Answer{.content = archive});
    auto again = start();
    ASSERT_TRUE(eventually([&] { return fs::exists(root / "active.json"); }));
    EXPECT_TRUE(json::equal(*record("active.json"), document));
    // The list also holds the first run's requests. Bytes 0 to kept - 1 are on disk, so resuming
    // asks from kept on: with 6,000,000 bytes kept, "bytes=6000000-".
    bool resumed = false;
    for (const auto& request : server.requests())
        if (request.target == "/launcher-1.0.0.zip" &&
            request.header("Range") == "bytes=" + std::to_string(kept) + "-")
            resumed = true;
    EXPECT_TRUE(resumed);

    write_file(root / "versions" / "1.0.0" / "quit", "");
    EXPECT_EQ(again->wait(30s), 0);
    // The two offsets and the byte count together show that nothing was fetched twice: the second
    // run receives just the archive's size less what was kept.
    EXPECT_TRUE(
        wrote({"download: launcher-1.0.0.zip from offset 0 of ", "end", "start: ostrelin-bootstrap",
               "download: launcher-1.0.0.zip from offset " + std::to_string(kept) + " of ",
               "download: " + std::to_string(archive.size() - kept) + " bytes received in ",
               "client: ready"}));
}

} // namespace
