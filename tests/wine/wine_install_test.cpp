// The players' installer under Wine, made by scripts/package-windows with a
// throw-away signing certificate: signatures, a silent install into a fresh
// Wine prefix, the installed bootstrap's start against the test server, a
// repair (which deletes what an interrupted update of the bootstrap left), the
// refusal while the bootstrap runs, and the silent uninstall.
// The cases build on each other and run in order, on one package and prefix.
// Runs when OSTRELIN_WINDOWS_BUILD names the Windows build (scripts/test-windows).

#include "release/signing.hpp"
#include "support/crypto.hpp"
#include "support/fixtures.hpp"
#include "support/server.hpp"
#include "support/tls.hpp"
#include "support/zips.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ostrelin::test {
namespace {

const char* const UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OstrelinFR";

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

std::string windows_path(const fs::path& path) {
    std::string text = "Z:" + fs::absolute(path).string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

struct Outcome {
    int status = -1;
    std::string output; // standard output and error
};

Outcome run(const std::string& command) {
    Outcome result;
    FILE* pipe = popen(("(" + command + ") 2>&1").c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    char block[4096];
    while (std::size_t got = std::fread(block, 1, sizeof block, pipe))
        result.output.append(block, got);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Everything the cases share: the package, the prefix, the test server.
struct World {
    TempDir dir;
    fs::path windows;                   // the Windows build
    fs::path out;                       // what package-windows made
    fs::path setup;                     // the installer in it
    fs::path config;                    // the configuration packaged
    fs::path prefix, home, user;        // the Wine prefix, HOME, the user's folder in it
    fs::path program_folder, data_root; // where the installer and the bootstrap write
    fs::path certificate;               // the signer's certificate (PEM)
    std::string packaged;               // package-windows's output
    std::string release_key;            // of the release it packed beside (public, hex)
    std::unique_ptr<Server> server;
    std::string stable;

    // A command line under this prefix.
    std::string wine(const std::string& arguments) const {
        return "WINEPREFIX=" + quoted(prefix.string()) + " HOME=" + quoted(home.string()) +
               " timeout 300 wine " + arguments;
    }
    void settle() const {
        std::system(("WINEPREFIX=" + quoted(prefix.string()) + " wineserver -w").c_str());
    }
    Outcome install(const std::string& options = "/S") const {
        Outcome result = run(wine(quoted(windows_path(setup)) + " " + options));
        settle();
        return result;
    }
    bool registered() const {
        return run(wine(std::string("reg query ") + quoted(UNINSTALL_KEY))).status == 0;
    }
    fs::path shortcut() const {
        return user / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Ostrelin FR.lnk";
    }
};

World* world = nullptr;

// The Linux build that this test program belongs to (build/tests/wine/...),
// for ostrelin-release.
fs::path linux_build() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
}

class WineInstall : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const char* build = std::getenv("OSTRELIN_WINDOWS_BUILD");
        if (!build || !*build) return;
        auto w = std::make_unique<World>();
        w->windows = fs::absolute(build);
        fs::path dir = w->dir.path();

        // The release that the installed bootstrap installs.
        // Its stand-in client creates the ready file and exits.
        Tree tree{{"OstrelinClient.exe", read_file(w->windows / "tests" / "support" / "client" /
                                                   "OstrelinClient.exe")},
                  {"behaviour.txt", "ready-exit"}};
        auto archive = dir / "launcher-1.0.0.zip";
        write_zip(archive, tree);
        auto key = publish::PrivateKey::generate();
        w->stable = document(key, body_for(tree, 1, "1.0.0", sha(archive), fs::file_size(archive)));
        w->server = std::make_unique<Server>();
        w->server->serve("/stable.json", Answer{w->stable});
        w->server->serve("/launcher-1.0.0.zip", Answer{read_file(archive)});
        w->config = dir / "bootstrap-config.json";
        write_file(w->config, Json{{"public_key", key.public_hex()},
                                   {"downloads_base", w->server->base()}}
                                  .dump(2) +
                                  "\n");

        // A throw-away code-signing certificate, its password in a file.
        fs::path sign = dir / "signing";
        fs::create_directories(sign);
        w->certificate = sign / "cert.pem";
        write_file(sign / "password", "pass word");
        Outcome made = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Ostrelin FR test signing'"
                       " -addext extendedKeyUsage=codeSigning -addext keyUsage=digitalSignature"
                       " -keyout " + quoted((sign / "key.pem").string()) + " -out " +
                       quoted(w->certificate.string()) + " && openssl pkcs12 -export -in " +
                       quoted(w->certificate.string()) + " -inkey " +
                       quoted((sign / "key.pem").string()) + " -out " +
                       quoted((sign / "cert.p12").string()) + " -passout file:" +
                       quoted((sign / "password").string()));
        if (made.status != 0) throw std::runtime_error("openssl: " + made.output);

        w->out = dir / "package";
        // A release carrying the program signed here, made by the same run.
        const auto release_key = publish::PrivateKey::generate();
        w->release_key = release_key.public_hex();
        write_file(dir / "release.key", release_key.pem());
        write_tree(dir / "release-source", Tree{{"OstrelinClient.exe", "client"}});
        Outcome packaged = run(
            "OSTRELIN_RELEASE_SOURCE=" + quoted((dir / "release-source").string()) +
            " OSTRELIN_RELEASE_KEY=" + quoted((dir / "release.key").string()) +
            " OSTRELIN_RELEASE_SERIAL=4 OSTRELIN_RELEASE_VERSION=1.0.4"
            " OSTRELIN_PORTAL=https://portal.example.org"
            " OSTRELIN_SIGN_PKCS12=" + quoted((sign / "cert.p12").string()) +
            " OSTRELIN_SIGN_PASSWORD_FILE=" + quoted((sign / "password").string()) +
            " OSTRELIN_SIGN_CA=" + quoted(w->certificate.string()) +
            " OSTRELIN_PACKAGE_BUILD=" + quoted((w->windows / "package").string()) +
            " OSTRELIN_LINUX_BUILD=" + quoted(linux_build().string()) + " " +
            quoted((fs::path(OSTRELIN_SOURCE_DIR) / "scripts" / "package-windows").string()) +
            " " + quoted(w->config.string()) + " " + quoted(w->out.string()));
        w->packaged = packaged.output;
        if (packaged.status != 0) throw std::runtime_error("package-windows: " + packaged.output);
        for (const auto& entry : fs::directory_iterator(w->out))
            if (entry.path().filename().string().starts_with("OstrelinFR-Setup-"))
                w->setup = entry.path();

        // A fresh prefix, its desktop in a HOME of its own.
        w->prefix = dir / "prefix";
        w->home = dir / "home";
        fs::create_directories(w->home / "Desktop");
        const std::string wine_env =
            "WINEPREFIX=" + quoted(w->prefix.string()) + " HOME=" + quoted(w->home.string());
        // A new prefix now and then fails its first start ("could not load
        // kernel32.dll") while other Wine programs run; made again, it starts.
        Outcome booted;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            booted = run(wine_env + " wineboot --init");
            w->settle();
            if (booted.status == 0) break;
            run(wine_env + " wineserver -k");
            fs::remove_all(w->prefix);
        }
        if (booted.status != 0) throw std::runtime_error("wineboot: " + booted.output);
        for (const auto& entry : fs::directory_iterator(w->prefix / "drive_c" / "users"))
            if (entry.path().filename() != "Public" && entry.is_directory()) w->user = entry.path();
        w->program_folder = w->user / "AppData/Local/Programs/Ostrelin FR";
        w->data_root = w->user / "AppData/Local/OstrelinFRLauncher";
        world = w.release();
    }

    static void TearDownTestSuite() {
        if (!world) return;
        std::system(("WINEPREFIX=" + quoted(world->prefix.string()) + " wineserver -k").c_str());
        delete world;
        world = nullptr;
    }

    void SetUp() override {
        if (!world) GTEST_SKIP() << "OSTRELIN_WINDOWS_BUILD names no Windows build";
    }
};

TEST_F(WineInstall, PackageIsSignedAndAChangedFileFailsVerification) {
    EXPECT_NE(world->packaged.find("signed (Authenticode) and verified"), std::string::npos)
        << world->packaged;
    ASSERT_FALSE(world->setup.empty()) << world->packaged;
    EXPECT_EQ(world->setup.filename(), "OstrelinFR-Setup-1.0.0.exe");
    auto verify = [](const fs::path& file) {
        return run("osslsigncode verify -CAfile " + quoted(world->certificate.string()) +
                   " -in " + quoted(file.string()));
    };
    for (const fs::path& file : {world->out / "OstrelinFR.exe", world->setup}) {
        Outcome checked = verify(file);
        EXPECT_EQ(checked.status, 0) << file << "\n" << checked.output;
    }
    // One byte of the program's code changed after signing.
    fs::path changed = world->dir / "changed.exe";
    std::string bytes = read_file(world->out / "OstrelinFR.exe");
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    write_file(changed, bytes);
    Outcome checked = verify(changed);
    EXPECT_NE(checked.status, 0) << checked.output;
}

TEST_F(WineInstall, PackageCarriesTheSignedProgramInARelease) {
    const fs::path release = world->out / "release";
    ASSERT_TRUE(fs::exists(release / "stable.json")) << world->packaged;
    const Json body = metadata(read_file(release / "stable.json"), world->release_key);
    EXPECT_EQ(body.at("version"), "1.0.4");
    EXPECT_EQ(body.at("bootstrap"),
              (Json{{"windows", {{"path", "bootstrap/OstrelinFR.exe"}, {"version", "1.0.0"}}}}));
    const std::string program = read_file(world->out / "OstrelinFR.exe");
    bool listed = false;
    for (const auto& file : body.at("files"))
        listed |= file.at("path") == "bootstrap/OstrelinFR.exe" &&
                  file.at("sha256") == crypto::sha256_hex(program);
    EXPECT_TRUE(listed) << "the program as signed, not before";
}

TEST_F(WineInstall, WithoutACertificateThePackageSaysItIsUnsigned) {
    fs::path out = world->dir / "unsigned";
    Outcome packaged = run(
        "env -u OSTRELIN_SIGN_PKCS12 OSTRELIN_PORTAL=https://portal.example.org"
        " OSTRELIN_PACKAGE_BUILD=" + quoted((world->windows / "package").string()) +
        " OSTRELIN_LINUX_BUILD=" + quoted(linux_build().string()) + " " +
        quoted((fs::path(OSTRELIN_SOURCE_DIR) / "scripts" / "package-windows").string()) + " " +
        quoted(world->config.string()) + " " + quoted(out.string()));
    ASSERT_EQ(packaged.status, 0) << packaged.output;
    EXPECT_NE(packaged.output.find("UNSIGNED"), std::string::npos) << packaged.output;
    Outcome checked = run("osslsigncode verify -in " + quoted((out / "OstrelinFR.exe").string()));
    EXPECT_NE(checked.status, 0) << checked.output;
}

TEST_F(WineInstall, SilentInstallPutsFilesShortcutAndEntry) {
    Outcome installed = world->install();
    ASSERT_EQ(installed.status, 0) << installed.output;
    const fs::path& folder = world->program_folder;
    EXPECT_EQ(read_file(folder / "OstrelinFR.exe"), read_file(world->out / "OstrelinFR.exe"));
    EXPECT_EQ(read_file(folder / "bootstrap-config.json"), read_file(world->config));
    EXPECT_TRUE(fs::exists(world->shortcut()));
    EXPECT_FALSE(fs::exists(world->home / "Desktop" / "Ostrelin FR.lnk"));
    // The uninstaller was signed before it went into the installer.
    Outcome uninstaller = run("osslsigncode verify -CAfile " + quoted(world->certificate.string()) +
                          " -in " + quoted((folder / "Desinstaller.exe").string()));
    EXPECT_EQ(uninstaller.status, 0) << uninstaller.output;

    Outcome entry = run(world->wine(std::string("reg query ") + quoted(UNINSTALL_KEY)));
    ASSERT_EQ(entry.status, 0) << entry.output;
    for (const char* value : {"DisplayName", "DisplayVersion", "Publisher", "InstallLocation",
                              "EstimatedSize", "UninstallString", "QuietUninstallString"})
        EXPECT_NE(entry.output.find(value), std::string::npos) << value << "\n" << entry.output;
    EXPECT_NE(entry.output.find("Ostrelin FR"), std::string::npos);
    EXPECT_NE(entry.output.find("1.0.0"), std::string::npos);
    EXPECT_NE(entry.output.find("Desinstaller.exe\" /S"), std::string::npos) << entry.output;
}

TEST_F(WineInstall, InstalledBootstrapInstallsAndStartsTheRelease) {
    // From the installed folder, with the prefix's own LOCALAPPDATA.
    std::string command = "cd " + quoted(world->program_folder.string()) + " && SSL_CERT_FILE=" +
                          quoted(windows_path(certificates().ca)) + " " +
                          world->wine("cmd /c OstrelinFR.exe");
    Outcome started = run(command);
    world->settle();
    EXPECT_EQ(started.status, 0) << started.output;
    ASSERT_TRUE(fs::exists(world->data_root / "active.json"));
    EXPECT_EQ(Json::parse(read_file(world->data_root / "active.json")), Json::parse(world->stable));
    EXPECT_TRUE(fs::exists(world->data_root / "ready.txt"));
    EXPECT_TRUE(fs::exists(world->data_root / "versions" / "1.0.0" / "arguments.txt"));
}

TEST_F(WineInstall, InstallingAgainRepairsAndKeepsTheDataRoot) {
    const fs::path& folder = world->program_folder;
    write_file(folder / "bootstrap-config.json", "{\"public_key\": ");
    fs::permissions(folder / "bootstrap-config.json", fs::perms::owner_read | fs::perms::group_read);
    fs::remove(folder / "OstrelinFR.exe");
    // What an interrupted update of the bootstrap leaves, one read-only.
    write_file(folder / "OstrelinFR.new.exe", "new");
    write_file(folder / "OstrelinFR.old.exe", "old");
    fs::permissions(folder / "OstrelinFR.old.exe", fs::perms::owner_read | fs::perms::group_read);
    std::string active = read_file(world->data_root / "active.json");

    Outcome installed = world->install("/S /DESKTOP");
    ASSERT_EQ(installed.status, 0) << installed.output;
    EXPECT_EQ(read_file(folder / "bootstrap-config.json"), read_file(world->config));
    EXPECT_EQ(read_file(folder / "OstrelinFR.exe"), read_file(world->out / "OstrelinFR.exe"));
    EXPECT_TRUE(fs::exists(world->home / "Desktop" / "Ostrelin FR.lnk"));
    EXPECT_FALSE(fs::exists(folder / "OstrelinFR.new.exe"));
    EXPECT_FALSE(fs::exists(folder / "OstrelinFR.old.exe"));
    EXPECT_EQ(read_file(world->data_root / "active.json"), active);
    EXPECT_TRUE(fs::exists(world->data_root / "versions" / "1.0.0" / "OstrelinClient.exe"));
}

TEST_F(WineInstall, InstallAndUninstallAreRefusedWhileTheBootstrapRuns) {
    // A program of the prefix holds the bootstrap's guard until its file goes.
    fs::path held = world->dir / "held.txt";
    std::string hold = world->wine(
        quoted(windows_path(world->windows / "tests" / "windows" / "probe.exe")) +
        " hold 'Local\\QuenvarOstrelinLauncher' " + quoted(windows_path(held)));
    std::thread holder([&] { run(hold); });
    for (int i = 0; i < 600 && !fs::exists(held); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(held));
    EXPECT_EQ(read_file(held), "held");

    const fs::path& folder = world->program_folder;
    fs::remove(folder / "bootstrap-config.json");
    Outcome installed = run(world->wine(quoted(windows_path(world->setup)) + " /S"));
    EXPECT_EQ(installed.status, 2) << installed.output;
    EXPECT_FALSE(fs::exists(folder / "bootstrap-config.json"));
    // _?= keeps the uninstaller in place, so that its own exit status comes
    // back; it must end the command line unquoted, which cmd /c passes on.
    Outcome uninstalled = run("cd " + quoted(folder.string()) + " && " +
                              world->wine("cmd /c " + quoted("Desinstaller.exe /S _?=" +
                                                             windows_path(folder))));
    EXPECT_EQ(uninstalled.status, 2) << uninstalled.output;
    EXPECT_TRUE(fs::exists(folder / "OstrelinFR.exe"));
    EXPECT_TRUE(fs::exists(world->data_root / "active.json"));
    EXPECT_TRUE(world->registered());

    fs::remove(held);
    holder.join();
    world->settle();
    Outcome again = world->install();
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_TRUE(fs::exists(folder / "bootstrap-config.json"));
}

TEST_F(WineInstall, SilentUninstallRemovesAllAndNoTargetOfALink) {
    // Links planted in the data root, to a folder and to a file outside it.
    fs::path outside = world->dir / "outside";
    write_file(outside / "folder" / "kept.txt", "kept");
    write_file(outside / "file.txt", "kept too");
    fs::create_directory_symlink(outside / "folder", world->data_root / "versions" / "planted");
    fs::create_symlink(outside / "file.txt", world->data_root / "planted.txt");
    // The two programs of the bootstrap's own update.
    write_file(world->program_folder / "OstrelinFR.new.exe", "new");
    write_file(world->program_folder / "OstrelinFR.old.exe", "old");

    // As "Apps and features" runs it: the uninstaller copies itself away and
    // the copy does the work, so the prefix is waited for.
    Outcome uninstalled = run(world->wine(quoted(windows_path(world->program_folder / "Desinstaller.exe")) + " /S"));
    world->settle();
    EXPECT_EQ(uninstalled.status, 0) << uninstalled.output;

    EXPECT_FALSE(fs::exists(world->program_folder / "OstrelinFR.new.exe"));
    EXPECT_FALSE(fs::exists(world->program_folder / "OstrelinFR.old.exe"));
    EXPECT_FALSE(fs::exists(world->program_folder));
    EXPECT_FALSE(fs::exists(world->shortcut()));
    EXPECT_FALSE(fs::exists(world->home / "Desktop" / "Ostrelin FR.lnk"));
    EXPECT_FALSE(world->registered());
    EXPECT_EQ(read_file(outside / "folder" / "kept.txt"), "kept");
    EXPECT_EQ(read_file(outside / "file.txt"), "kept too");
    // Windows removes the links themselves; Wine can remove a link only
    // together with its target, so there the uninstaller leaves the links
    // (and the folders that hold them) and nothing else.
    if (fs::exists(world->data_root)) {
        for (auto it = fs::recursive_directory_iterator(world->data_root);
             it != fs::recursive_directory_iterator(); ++it)
            EXPECT_TRUE(it->is_symlink() || it->is_directory())
                << it->path();
        EXPECT_FALSE(fs::exists(world->data_root / "active.json"));
        EXPECT_FALSE(fs::exists(world->data_root / "versions" / "1.0.0"));
    }
}

// The configuration shipped in the source tree holds the placeholder key,
// which the bootstrap refuses: packaging it is refused before anything is built.
TEST(Package, PlaceholderKeyIsRefused) {
    fs::path source(OSTRELIN_SOURCE_DIR);
    TempDir dir;
    Outcome packaged = run("OSTRELIN_PORTAL=https://portal.example.org OSTRELIN_PACKAGE_BUILD=" +
                           quoted((dir / "never").string()) + " OSTRELIN_LINUX_BUILD=" +
                           quoted(linux_build().string()) + " " +
                           quoted((source / "scripts" / "package-windows").string()) + " " +
                           quoted((source / "data" / "bootstrap-config.json").string()) + " " +
                           quoted((dir / "out").string()));
    EXPECT_NE(packaged.status, 0) << packaged.output;
    EXPECT_NE(packaged.output.find("the bootstrap would refuse this configuration"),
              std::string::npos)
        << packaged.output;
    EXPECT_FALSE(fs::exists(dir / "never"));
    EXPECT_FALSE(fs::exists(dir / "out" / "OstrelinFR.exe"));
}

} // namespace
} // namespace ostrelin::test
