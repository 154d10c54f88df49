// The real ostrelin-bootstrap under Xvfb, interrupted the hard way: killed
// with SIGKILL during a download, during an extraction, and while its client
// runs before and after the ready file appears; and with a data root whose
// disk fills up during a download and during an extraction. Each next start
// must end with the right release running and records that tell the truth.

#include "e2e/desktop.hpp"
#include "release/pack.hpp"
#include "support/crypto.hpp"
#include "support/fixtures.hpp"
#include "support/nginx.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ostrelin;
using namespace ostrelin::test;

namespace {

constexpr std::uint64_t BLOCK = 1'048'576;
const std::string BOX_TITLE = "Ostrelin FR";

class Interrupted : public Stage {
  public:
    publish::PrivateKey key = publish::PrivateKey::generate();
    fs::path site = dir / "site";
    std::mt19937_64 random{std::random_device{}()};

    void configure(const std::string& base) {
        write_file(app / "bootstrap-config.json",
                   Json{{"public_key", key.public_hex()}, {"downloads_base", base}}.dump());
    }

    // A release whose stand-in behaves as behaviour says, with noise bytes to
    // download and zeros that make its extraction take a moment.
    // With pieces, the piece index stays on the site.
    publish::Packed pack(int serial, const std::string& behaviour, std::size_t noise = 0,
                         std::size_t zeros = 0, bool pieces = false) {
        const std::string version = std::to_string(serial) + ".0.0";
        fs::path source = dir / ("source-" + version);
        fs::create_directories(source / "data");
        fs::copy_file(client(), source / "OstrelinClient.exe");
        write_file(source / "behaviour.txt", behaviour);
        std::string bytes(noise, '\0');
        for (auto& byte : bytes)
            byte = static_cast<char>(random());
        if (noise) write_file(source / "data" / "noise.bin", bytes);
        if (zeros) write_file(source / "data" / "zeros.bin", std::string(zeros, '\0'));
        auto packed = publish::pack(key, serial, version, source, site);
        // The stages watched here are the full download's, which a release
        // whose piece index is missing takes.
        if (!pieces) fs::remove(packed.index);
        // The next release replaces "stable.json": keep this one's document.
        const fs::path document = dir / ("stable-" + version + ".json");
        fs::copy_file(packed.document, document);
        packed.document = document;
        return packed;
    }

    fs::path folder(const publish::Packed& release) const {
        return root / "versions" / version(release.body);
    }
    fs::path part(const publish::Packed& release) const {
        return root / "downloads" / (release.body.at("archive").get<std::string>() + ".part");
    }
    std::uint64_t size(const fs::path& file) const {
        std::error_code error;
        auto n = fs::file_size(file, error);
        return error ? 0 : n;
    }

    bool active(const publish::Packed& release) const {
        try {
            return fs::exists(root / "active.json") &&
                   json::equal(json::parse(read_file(root / "active.json")),
                               json::parse(read_file(release.document)));
        } catch (const std::exception&) {
            return false; // being replaced at this moment
        }
    }

    // The records tell the truth: release is the active one, none has failed.
    void truthful(const publish::Packed& release) const {
        EXPECT_TRUE(active(release)) << "active.json should hold " << version(release.body);
        EXPECT_FALSE(fs::exists(root / "failed.json"));
    }

    // A start that ends with the box, which the player dismisses.
    void ends_with_the_box() {
        auto bootstrap = start();
        auto box = desktop.wait_for(bootstrap->pid(), BOX_TITLE);
        ASSERT_TRUE(box);
        desktop.press_return(box->id);
        EXPECT_EQ(bootstrap->wait(30s), 0);
    }

    // A start that ends with release's client running and ready, its window
    // hidden; then the client is told to quit and the program ends.
    void runs(const publish::Packed& release, std::size_t starts) {
        const fs::path at = folder(release);
        fs::remove(at / "quit");
        auto bootstrap = start();
        ASSERT_TRUE(eventually([&] { return lines(at / "starts.txt") == starts && active(release); }))
            << "release " << version(release.body) << " should be started and made active";
        ASSERT_TRUE(eventually([&] { return desktop.windows(bootstrap->pid()).empty(); }, 10s));
        truthful(release);
        EXPECT_TRUE(Updater(root, key.public_hex()).checked(release.body));
        write_file(at / "quit", "");
        EXPECT_EQ(bootstrap->wait(30s), 0);
        fs::remove(at / "quit");
        truthful(release);
    }

    // The partial archive is a prefix of the real archive, which the next run
    // resumes from its size. It ends on a whole block unless the program was
    // stopped inside a block's writes, or the disk filled up in one of them.
    void prefix(const publish::Packed& release) const {
        if (!fs::exists(part(release))) return;
        const std::string kept = read_file(part(release)), archive = read_file(release.archive);
        EXPECT_LE(kept.size(), archive.size());
        EXPECT_EQ(archive.compare(0, kept.size(), kept), 0) << "not a prefix of the archive";
    }
};

TEST_F(Interrupted, KilledAtAnyStageTheNextStartRunsTheRightRelease) {
    Nginx nginx(site, "limit_rate " + std::to_string(4 * BLOCK) + ";");
    configure(nginx.base());
    auto first = pack(1, "ready");
    runs(first, 1);

    {
        SCOPED_TRACE("killed during the download");
        auto release = pack(2, "ready", 8 * BLOCK);
        const std::uint64_t bytes = fs::file_size(release.archive);
        const std::uint64_t at = BLOCK + random() % (bytes - 2 * BLOCK);
        auto bootstrap = start();
        ASSERT_TRUE(eventually([&] { return size(part(release)) >= at; }));
        ::kill(bootstrap->pid(), SIGKILL);
        bootstrap->wait(10s);
        EXPECT_LT(size(part(release)), bytes);
        prefix(release);
        truthful(first);
        runs(release, 1);
        first = std::move(release);
    }
    {
        SCOPED_TRACE("killed during the extraction");
        auto release = pack(3, "ready", 4 * BLOCK, 48 * BLOCK);
        const std::uint64_t bytes = fs::file_size(release.archive);
        auto bootstrap = start();
        ASSERT_TRUE(eventually([&] { return size(part(release)) == bytes; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 60));
        ::kill(bootstrap->pid(), SIGKILL);
        bootstrap->wait(10s);
        prefix(release);
        EXPECT_FALSE(Updater(root, key.public_hex()).checked(release.body))
            << "killed too late: the extraction had ended";
        truthful(first);
        runs(release, 1);
        first = std::move(release);
    }
    {
        SCOPED_TRACE("killed while the client runs, before it is ready");
        auto release = pack(4, "wait-ready");
        auto bootstrap = start();
        const fs::path at = folder(release);
        ASSERT_TRUE(eventually([&] { return lines(at / "starts.txt") == 1; }));
        ASSERT_TRUE(eventually([&] { return fs::exists(at / "pid.txt"); }));
        ::kill(bootstrap->pid(), SIGKILL);
        bootstrap->wait(10s);
        const int orphan = std::stoi(read_file(at / "pid.txt"));
        EXPECT_TRUE(alive(orphan)) << "the client outlives its bootstrap";
        truthful(first);
        write_file(at / "quit", "");
        ASSERT_TRUE(eventually([&] { return !alive(orphan); }, 10s));
        EXPECT_FALSE(fs::exists(root / "ready.txt"));
        truthful(first);
        write_file(at / "go", "");
        runs(release, 2);
        first = std::move(release);
    }
    {
        SCOPED_TRACE("killed while the client runs, after it is ready");
        auto release = pack(5, "ready");
        auto bootstrap = start();
        ASSERT_TRUE(eventually([&] { return active(release); }));
        ::kill(bootstrap->pid(), SIGKILL);
        bootstrap->wait(10s);
        truthful(release);
        const fs::path at = folder(release);
        const int orphan = std::stoi(read_file(at / "pid.txt"));
        write_file(at / "quit", "");
        ASSERT_TRUE(eventually([&] { return !alive(orphan); }, 10s));
        truthful(release);
        runs(release, 2);
    }
}

// The data root on a file system of its own whose size the test sets (tmpfs),
// or, where mounting is not allowed, a limit on the size of any file the
// program writes (RLIMIT_FSIZE, with SIGXFSZ ignored so that writing fails
// with an error instead of ending the program).
class Space {
  public:
    explicit Space(const fs::path& folder) : folder_(folder) {
        // OSTRELIN_TEST_NO_MOUNT tries the file-size limit where mounting works.
        mounted_ = !std::getenv("OSTRELIN_TEST_NO_MOUNT") && ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           "size=1g,mode=0755") == 0;
    }
    ~Space() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

    // Leaves about room bytes free on the file system, or lets no file grow
    // beyond room bytes; none lifts the limit.
    void limit(std::optional<std::uint64_t> room) {
        if (!mounted_) {
            room_ = room;
            return;
        }
        const std::uint64_t used = fs::space(folder_).capacity - fs::space(folder_).available;
        const std::uint64_t size = room ? used + *room : std::uint64_t(1) << 30;
        const std::string options = "size=" + std::to_string((size + 4095) / 4096 * 4) + "k";
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                    options.c_str()) != 0)
            throw std::runtime_error(std::string("cannot resize the file system: ") +
                                     std::strerror(errno));
    }

    // The command that starts the program under the limit.
    std::vector<std::string> wrapper() const {
        if (mounted_ || !room_) return {};
        return {"/bin/bash", "-c",
                "trap '' XFSZ; ulimit -f " + std::to_string(*room_ / 1024) + "; exec \"$0\""};
    }

  private:
    fs::path folder_;
    bool mounted_ = false;
    std::optional<std::uint64_t> room_;
};

TEST_F(Interrupted, DiskFullFallsBackOrShowsTheBoxAndTheNextStartSucceeds) {
    Space space(local);
    // Clients still running are told to quit while their file system is there.
    struct Quit {
        Interrupted& test;
        ~Quit() { test.quit_all(); }
    } quit{*this};
    std::cout << (space.mounted() ? "data root on a tmpfs of its own"
                                  : "data root under a file-size limit")
              << std::endl;
    Nginx nginx(site);
    configure(nginx.base());

    // A first start whose download does not fit: no release to fall back to.
    auto first = pack(1, "ready", 3 * BLOCK);
    auto limit = [&](std::optional<std::uint64_t> room) {
        space.limit(room);
        wrapper = space.wrapper();
    };
    limit(BLOCK + BLOCK / 2);
    ASSERT_NO_FATAL_FAILURE(ends_with_the_box());
    EXPECT_FALSE(fs::exists(root / "active.json"));
    EXPECT_FALSE(fs::exists(root / "failed.json"));
    EXPECT_GT(size(part(first)), 0u) << "the blocks that fitted are kept";
    prefix(first);
    limit(std::nullopt);
    runs(first, 1);

    // An update whose download does not fit: the installed release starts.
    auto second = pack(2, "ready", 6 * BLOCK, 32 * BLOCK);
    const std::string before = read_file(root / "active.json");
    limit(2 * BLOCK);
    runs(first, 2);
    EXPECT_EQ(read_file(root / "active.json"), before);
    EXPECT_GT(size(part(second)), 0u);
    prefix(second);

    // Its archive fits now, its extraction does not: the installed release again.
    limit(fs::file_size(second.archive) + 8 * BLOCK);
    runs(first, 3);
    EXPECT_EQ(read_file(root / "active.json"), before);
    EXPECT_EQ(size(part(second)), fs::file_size(second.archive)) << "the archive is kept";
    EXPECT_FALSE(Updater(root, key.public_hex()).checked(second.body));

    // With room again the update installs, from the archive already there.
    limit(std::nullopt);
    runs(second, 1);
    EXPECT_TRUE(Updater(root, key.public_hex()).checked(first.body)) << "nothing lost";
}


// A first install from pieces that runs out of room: the box, and the files
// that were whole and checked stay in place; the next start with room fetches
// what is missing and starts the release.
TEST_F(Interrupted, DiskFullDuringAnInstallFromPiecesKeepsTheFilesInPlace) {
    Space space(local);
    struct Quit {
        Interrupted& test;
        ~Quit() { test.quit_all(); }
    } quit{*this};
    Nginx nginx(site);
    configure(nginx.base());
    auto first = pack(1, "ready", 3 * BLOCK, 0, true);
    space.limit(BLOCK + BLOCK / 2);
    wrapper = space.wrapper();
    ASSERT_NO_FATAL_FAILURE(ends_with_the_box());
    EXPECT_FALSE(fs::exists(root / "active.json"));
    const auto listed = files(first.body);
    const auto client = std::find_if(listed.begin(), listed.end(), [](const ReleaseFile& file) {
        return file.path == "OstrelinClient.exe";
    });
    ASSERT_NE(client, listed.end());
    EXPECT_EQ(crypto::sha256_file(folder(first) / "OstrelinClient.exe"), client->sha256)
        << "the file that fitted is kept";
    EXPECT_FALSE(Updater(root, key.public_hex()).checked(first.body));
    space.limit(std::nullopt);
    wrapper = space.wrapper();
    runs(first, 1);
}

} // namespace
