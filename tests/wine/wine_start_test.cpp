// The Windows programs under Wine, driven from Linux: OstrelinFR.exe (and Xvfb)
// against the test server on 127.0.0.1 installs a release whose client is the
// cross-compiled stand-in, starts it, and ends with the release active, also
// beyond MAX_PATH; the root certificates built in; the publisher's tool.
// Runs when OSTRELIN_WINDOWS_BUILD names the Windows build (scripts/test-windows).

#include "release/signing.hpp"
#include "support/fixtures.hpp"
#include "support/server.hpp"
#include "support/tls.hpp"
#include "support/zips.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace ostrelin::test {
namespace {

// The path as Wine's programs see it, on the drive that maps "/".
std::string windows_path(const fs::path& path) {
    std::string text = "Z:" + fs::absolute(path).string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

fs::path windows_build() {
    const char* build = std::getenv("OSTRELIN_WINDOWS_BUILD");
    return build && *build ? fs::absolute(build) : fs::path();
}

#define REQUIRE_WINDOWS_BUILD()                                                                    \
    if (windows_build().empty()) GTEST_SKIP() << "OSTRELIN_WINDOWS_BUILD names no Windows build"

// Runs command, a shell command, and returns its standard output; status gets
// its exit status.
std::string output(const std::string& command, int& status) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    char block[4096];
    while (std::size_t got = std::fread(block, 1, sizeof block, pipe))
        text.append(block, got);
    int result = pclose(pipe);
    status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return text;
}

// The bootstrap copied into program/ against the test server, its data root in
// local/OstrelinFRLauncher: it installs the release, starts the client and ends
// with the release active.
void install_and_start(const fs::path& dir, const fs::path& local, const Tree& tree,
                       const std::string& deep) {
    fs::path windows = windows_build();
    auto program = dir / "program";
    fs::create_directories(program);
    fs::copy_file(windows / "src" / "bootstrap" / "OstrelinFR.exe", program / "OstrelinFR.exe",
                  fs::copy_options::overwrite_existing);

    auto archive = dir / "launcher-1.0.0.zip";
    write_zip(archive, tree);
    auto key = publish::PrivateKey::generate();
    Json body = body_for(tree, 1, "1.0.0", sha(archive), fs::file_size(archive));
    std::string stable = document(key, body);

    Server server;
    server.serve("/stable.json", Answer{stable});
    server.serve("/launcher-1.0.0.zip", Answer{read_file(archive)});
    write_file(program / "bootstrap-config.json",
               Json{{"public_key", key.public_hex()}, {"downloads_base", server.base()}}.dump());

    fs::create_directories(local);
    // The program trusts the test authority as the Linux one does, through
    // SSL_CERT_FILE. Wine sets LOCALAPPDATA itself for its programs, so the
    // test's own is set inside Wine, by its command interpreter, which waits
    // for the program and passes its exit status on.
    std::string command = "cd " + quoted(program.string()) +
                          " && SSL_CERT_FILE=" + quoted(windows_path(certificates().ca)) +
                          " timeout 300 wine cmd /c " +
                          quoted("set LOCALAPPDATA=" + windows_path(local) + "&OstrelinFR.exe");
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    auto root = local / "OstrelinFRLauncher";
    ASSERT_TRUE(fs::exists(root / "active.json"));
    EXPECT_EQ(Json::parse(read_file(root / "active.json")), Json::parse(stable));
    EXPECT_FALSE(fs::exists(root / "failed.json"));
    auto folder = root / "versions" / "1.0.0";
    EXPECT_EQ(read_file(folder / utf8_path(deep)), "é");
    EXPECT_TRUE(fs::exists(root / "ready.txt"));

    // The client got the three arguments and ran in its version folder.
    std::string arguments = read_file(folder / "arguments.txt");
    EXPECT_NE(arguments.find("--ready-file\n" + windows_path(root / "ready.txt") + "\n"),
              std::string::npos)
        << arguments;
    EXPECT_NE(arguments.find(windows_path(folder) + "\n"), std::string::npos) << arguments;

    // The log, written through the Win32 backend and left whole by the end
    // through TerminateProcess.
    std::vector<std::string> lines;
    std::ifstream log(root / "bootstrap.log");
    for (std::string line; std::getline(log, line);)
        lines.push_back(line.size() > 25 ? line.substr(25) : line);
    EXPECT_TRUE(in_order(lines, {"start: ostrelin-bootstrap", "decision: installing serial 1",
                                 "download: launcher-1.0.0.zip from offset 0 of ",
                                 "extract: 3 files, ", "client: started serial 1, version 1.0.0",
                                 "client: ready, serial 1", "end"}));
}

// The stand-in client creates the ready file and exits.
Tree release_with(const std::string& path) {
    return Tree{{"OstrelinClient.exe", read_file(windows_build() / "tests" / "support" / "client" /
                                                 "OstrelinClient.exe")},
                {"behaviour.txt", "ready-exit"},
                {path, "é"}};
}

TEST(WineStart, InstallsTheReleaseAndStartsItsClient) {
    REQUIRE_WINDOWS_BUILD();
    TempDir dir;
    // A file whose path is not ASCII.
    install_and_start(dir.path(), dir / "local", release_with("données/Straße.txt"),
                      "données/Straße.txt");
}

// Beyond MAX_PATH (260): a file of the release lies about 320 characters
// deep, and so does one of an older version that the clean-up deletes, so
// installing, checking and cleaning up go through long names. The client
// itself stays below MAX_PATH: Wine starts no program beyond it (Windows does,
// by its extended name). tests/windows starts one whose working folder lies
// past it, and has the whole data root past it.
TEST(WineStart, ReleaseDeeperThanMaxPathInstallsAndStarts) {
    REQUIRE_WINDOWS_BUILD();
    TempDir dir;
    fs::path local = dir / "local";
    while (windows_path(local).size() < 160)
        local /= std::string(20, 'l');
    std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e') + "/fichier.txt";
    fs::path versions = local / "OstrelinFRLauncher" / "versions";
    write_file(versions / "0.9.0" / fs::path(deep), "old");
    ASSERT_GT(windows_path(versions / "0.9.0" / fs::path(deep)).size(), 300u);

    install_and_start(dir.path(), local, release_with(deep), deep);
    fs::path folder = versions / "1.0.0";
    EXPECT_GT(windows_path(folder / fs::path(deep)).size(), 300u);
    EXPECT_LT(windows_path(folder / "OstrelinClient.exe").size(), 260u);
    EXPECT_FALSE(fs::exists(versions / "0.9.0"));
    EXPECT_NE(read_file(local / "OstrelinFRLauncher" / "bootstrap.log")
                  .find("clean-up: deleted versions/0.9.0"),
              std::string::npos);
}

// The lines of a data root's log without their times.
std::vector<std::string> logged(const fs::path& root) {
    std::vector<std::string> lines;
    std::ifstream log(root / "bootstrap.log");
    for (std::string line; std::getline(log, line);)
        lines.push_back(line.size() > 25 ? line.substr(25) : line);
    return lines;
}

// A release carries a later OstrelinFR.exe: once its client is ready, the
// running program is replaced by it, and the next start runs it.
TEST(WineStart, ALaterBootstrapThatAReleaseCarriesRunsFromTheNextStart) {
    REQUIRE_WINDOWS_BUILD();
    TempDir dir;
    const fs::path windows = windows_build();
    const fs::path program = dir / "program", local = dir / "local";
    const fs::path root = local / "OstrelinFRLauncher", folder = root / "versions" / "1.0.0";
    fs::create_directories(program);
    fs::create_directories(local);
    fs::copy_file(windows / "src" / "bootstrap" / "OstrelinFR.exe", program / "OstrelinFR.exe");
    const std::string later = read_file(windows / "src" / "bootstrap" / "ostrelin-bootstrap-next.exe");

    Tree tree = release_with("data.txt");
    tree["behaviour.txt"] = "ready"; // it runs until told to quit
    tree["bootstrap/OstrelinFR.exe"] = later;
    auto archive = dir / "launcher-1.0.0.zip";
    write_zip(archive, tree);
    auto key = publish::PrivateKey::generate();
    Json body = body_for(tree, 1, "1.0.0", sha(archive), fs::file_size(archive));
    body["bootstrap"] = {{"windows", {{"path", "bootstrap/OstrelinFR.exe"}, {"version", "99.0.0"}}}};
    Server server;
    server.serve("/stable.json", Answer{document(key, body)});
    server.serve("/launcher-1.0.0.zip", Answer{read_file(archive)});
    write_file(program / "bootstrap-config.json",
               Json{{"public_key", key.public_hex()}, {"downloads_base", server.base()}}.dump());

    const std::string command = "cd " + quoted(program.string()) +
                                " && SSL_CERT_FILE=" + quoted(windows_path(certificates().ca)) +
                                " timeout 300 wine cmd /c " +
                                quoted("set LOCALAPPDATA=" + windows_path(local) + "&OstrelinFR.exe");
    // One start, until the log shows done, then the client is told to quit.
    auto start = [&](const std::string& done) {
        int status = -1;
        std::thread run([&] { status = std::system(command.c_str()); });
        bool seen = false;
        for (int i = 0; i < 1800 && !seen; ++i) {
            seen = in_order(logged(root), {done});
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        write_file(folder / "quit", "");
        run.join();
        fs::remove(folder / "quit");
        EXPECT_TRUE(seen) << ::testing::PrintToString(logged(root));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    };

    start("bootstrap: version 99.0.0 is in place");
    EXPECT_EQ(read_file(program / "OstrelinFR.exe"), later);
    start("start: ostrelin-bootstrap 99.0.0");
    EXPECT_TRUE(in_order(logged(root), {"start: ostrelin-bootstrap 1.0.0", "client: ready, serial 1",
                                        "bootstrap: renewing from 1.0.0 to 99.0.0",
                                        "bootstrap: version 99.0.0 is in place",
                                        "start: ostrelin-bootstrap 99.0.0"}));
    // Whatever the swap left aside is gone after the next start.
    EXPECT_FALSE(fs::exists(program / "OstrelinFR.old.exe"));
    EXPECT_FALSE(fs::exists(program / "OstrelinFR.new.exe"));
}

// Roots built into the program: fetch-embedded has the test authority alone
// built in, and reaches a server whose certificate only that authority signed;
// fetch-system, with the program's own set, is refused by the same server.
// Neither the system's store nor SSL_CERT_FILE knows the authority.
TEST(WineCertificates, BuiltInRootsReachAServerThatNothingElseTrusts) {
    REQUIRE_WINDOWS_BUILD();
    fs::path windows = windows_build();
    fs::path roots = windows / "tests" / "windows" / "roots";
    Server server(Certificates{roots / "ca.pem", roots / "server.pem", roots / "server.key"});
    server.serve("/hello.txt", Answer{"bonjour"});
    TempDir dir;
    auto fetch = [&](const std::string& program) {
        auto out = dir / (program + ".txt");
        std::string command = "env -u SSL_CERT_FILE -u SSL_CERT_DIR timeout 120 wine " +
                              quoted(windows_path(windows / "tests" / "windows" / (program + ".exe"))) +
                              " " + quoted(server.base() + "hello.txt") + " " +
                              quoted(windows_path(out));
        int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return fs::exists(out) ? read_file(out) : std::string("(no answer)");
    };
    EXPECT_EQ(fetch("fetch-embedded"), "ok\nbonjour");
    std::string refused = fetch("fetch-system");
    EXPECT_TRUE(refused.starts_with("error\n")) << refused;
}

// The publisher's tool on Windows: keygen, pack (which syncs what it wrote)
// and verify, each a Windows program under Wine.
TEST(WineRelease, KeygenPackVerifyRoundTrip) {
    REQUIRE_WINDOWS_BUILD();
    TempDir dir;
    std::string tool =
        "timeout 300 wine " +
        quoted(windows_path(windows_build() / "tools" / "release" / "ostrelin-release.exe")) + " ";
    int status = -1;
    std::string printed =
        output(tool + "keygen " + quoted(windows_path(dir / "key.pem")) + " 2>&1", status);
    ASSERT_EQ(status, 0) << printed;
    std::string key = printed.substr(0, printed.find_first_of("\r\n"));
    ASSERT_EQ(key.size(), 64u) << printed;

    write_tree(dir / "client",
               Tree{{"OstrelinClient.exe", "client"}, {"données/Straße.txt", "é"}});
    printed = output(tool + "pack --key " + quoted(windows_path(dir / "key.pem")) +
                         " --serial 3 --version 2.0.1 " + quoted(windows_path(dir / "client")) +
                         " " + quoted(windows_path(dir / "site")) + " 2>&1",
                     status);
    ASSERT_EQ(status, 0) << printed;
    ASSERT_TRUE(fs::exists(dir / "site" / "launcher-2.0.1.zip"));

    printed = output(tool + "verify --public-key " + key + " --archive " +
                         quoted(windows_path(dir / "site" / "launcher-2.0.1.zip")) + " " +
                         quoted(windows_path(dir / "site" / "stable.json")) + " 2>&1",
                     status);
    EXPECT_EQ(status, 0) << printed;
    EXPECT_NE(printed.find("ok: serial 3, version 2.0.1, 2 files"), std::string::npos) << printed;
}

} // namespace
} // namespace ostrelin::test
