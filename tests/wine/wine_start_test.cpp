// The end-to-end start of the Windows program: OstrelinFR.exe under Wine (and
// Xvfb) against the test server on 127.0.0.1 installs a release whose client is
// the cross-compiled stand-in, starts it, and ends with the release active.
// Runs when OSTRELIN_WINDOWS_BUILD names the Windows build (scripts/test-windows).

#include "release/signing.hpp"
#include "support/fixtures.hpp"
#include "support/server.hpp"
#include "support/tls.hpp"
#include "support/zips.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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

TEST(WineStart, InstallsTheReleaseAndStartsItsClient) {
    const char* build = std::getenv("OSTRELIN_WINDOWS_BUILD");
    if (!build || !*build) GTEST_SKIP() << "OSTRELIN_WINDOWS_BUILD names no Windows build";
    fs::path windows = fs::absolute(build);

    TempDir dir;
    auto program = dir / "program";
    fs::create_directories(program);
    fs::copy_file(windows / "src" / "bootstrap" / "OstrelinFR.exe", program / "OstrelinFR.exe");

    // A release with the stand-in client and a file whose path is not ASCII.
    Tree tree{
        {"OstrelinClient.exe", read_file(windows / "tests" / "windows" / "OstrelinClient.exe")},
        {"données/Straße.txt", "é"}};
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

    auto local = dir / "local";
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
    EXPECT_EQ(read_file(folder / fs::path(u8"données/Straße.txt")), "é");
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
                                 "extract: 2 files, ", "client: started serial 1, version 1.0.0",
                                 "client: ready, serial 1", "end"}));
}

} // namespace
} // namespace ostrelin::test
