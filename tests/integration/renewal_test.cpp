// The bootstrap renewing itself: real programs of the build (the shipped
// bootstrap and a later one built from the same sources) in a real program
// folder, a release installed in a real data root, and the check mode run as
// the renewal runs it.

#include "platform/files.hpp"
#include "platform/places.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "release/signing.hpp"
#include "support/fixtures.hpp"
#include "support/system.hpp"
#include "updater/renewal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace ostrelin;
namespace fs = std::filesystem;

namespace {

const bool WINDOWS = platform::system_name() == "windows";

fs::path built(const char* name) {
    return test::program(test::build_dir() / "src" / "bootstrap" / name);
}

// The shipped program and the later one.
fs::path shipped() {
    return built(WINDOWS ? "OstrelinFR" : "ostrelin-bootstrap");
}
fs::path later_program() {
    return built("ostrelin-bootstrap-next");
}

const std::string VERSION = "99.0.0";

struct Renewing : ::testing::Test {
    publish::PrivateKey key = publish::PrivateKey::generate();
    test::TempDir dir;
    fs::path app = dir / "app", local = dir / "local";
    fs::path program = app / shipped().filename();
    std::vector<std::string> lines;
    std::optional<Updater> updater;

    void SetUp() override {
        fs::create_directories(app);
        fs::create_directories(local);
        fs::copy_file(shipped(), program);
        test::write_file(app / "bootstrap-config.json",
                         Json{{"public_key", key.public_hex()}}.dump());
        test::set_variable("LOCALAPPDATA", platform::utf8(local).c_str());
        updater.emplace(DataRoot::in(local).path(), key.public_hex());
        updater->logging(Log([this](const std::string& line) { lines.push_back(line.substr(25)); }));
    }
    void TearDown() override { test::set_variable("LOCALAPPDATA", nullptr); }

    // A release carrying carried_file as version, installed and active.
    Release install(const fs::path& carried_file, const std::string& version,
                    std::int64_t serial = 1) {
        const test::Tree tree{{"OstrelinClient.exe", "client"},
                              {"bootstrap/program", test::read_file(carried_file)}};
        Json body = test::body_for(tree, serial, "1.0." + std::to_string(serial));
        body["bootstrap"] = {{std::string(platform::system_name()),
                              {{"path", "bootstrap/program"}, {"version", version}}}};
        const std::string document = test::document(key, body);
        Release release{json::parse(document), metadata(document, key.public_hex())};
        test::write_tree(updater->folder(release.body), tree);
        updater->activate(release);
        return release;
    }

    Renewal renewal(std::string running = PROJECT_VERSION) const {
        return Renewal(*updater, program, std::move(running));
    }

    // What the program under the shortcuts' name says of itself in its check.
    std::string checked_version() const {
        const platform::Ran ran = platform::run(program, {"--check"}, app, std::chrono::seconds(30));
        if (!ran.ended || ran.status != 0) return "failed: " + ran.output;
        return ran.output.substr(0, ran.output.find_first_of("\r\n"));
    }

    // The program files in the program's folder.
    std::vector<fs::path> folder() const {
        std::vector<fs::path> names;
        for (const auto& entry : fs::directory_iterator(app))
            if (entry.path().stem().string().starts_with(program.stem().string()))
                names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<fs::path> installed() const {
        return {program.filename()};
    }
};

} // namespace

TEST_F(Renewing, ALaterProgramTakesTheRunningOnesPlaceAndIsNotTakenTwice) {
    const Release release = install(later_program(), VERSION);
    EXPECT_EQ(checked_version(), announced(PROJECT_VERSION));

    renewal().renew(release);
    EXPECT_EQ(test::read_file(program), test::read_file(later_program()));
    EXPECT_EQ(checked_version(), announced(VERSION));
    EXPECT_EQ(folder(), installed()) << "nothing beside it once it is in place";
    EXPECT_TRUE(test::in_order(lines, {"bootstrap: renewing from " PROJECT_VERSION " to 99.0.0",
                                       "bootstrap: version 99.0.0 is in place"}));

    // The renewed program's own start: the same version is not taken again.
    lines.clear();
    renewal(VERSION).renew(release);
    EXPECT_TRUE(lines.empty()) << lines.front();
    EXPECT_EQ(test::read_file(program), test::read_file(later_program()));
}

TEST_F(Renewing, AnOlderProgramIsNeverTaken) {
    const Release release = install(shipped(), PROJECT_VERSION);
    renewal(VERSION).renew(release); // the running program is the later one
    EXPECT_EQ(test::read_file(program), test::read_file(shipped()));
    EXPECT_TRUE(test::in_order(lines, {"bootstrap: the release carries version " PROJECT_VERSION
                                       ", older than this one"}));
    EXPECT_EQ(folder(), installed());
}

TEST_F(Renewing, AProgramThatFailsItsCheckIsRefusedForGood) {
    // The stand-in client is no bootstrap: its check cannot succeed.
    const Release release =
        install(test::build_dir() / "tests" / "support" / "client" / "OstrelinClient.exe", VERSION);
    const std::string before = test::read_file(program);
    renewal().renew(release);
    EXPECT_EQ(test::read_file(program), before);
    EXPECT_EQ(folder(), installed()) << "the refused program is not left beside it";
    EXPECT_TRUE(test::in_order(lines, {"bootstrap: version 99.0.0 refused, its check ended with status"}));
    EXPECT_EQ(updater->data().refused_programs(), std::vector<std::string>{VERSION});

    lines.clear();
    renewal().renew(release);
    EXPECT_TRUE(test::in_order(lines, {"bootstrap: version 99.0.0 was refused before; not tried again"}));
    EXPECT_EQ(test::read_file(program), before);
}

TEST_F(Renewing, ACheckThatCannotVerifyTheInstallationRefusesTheProgram) {
    const Release release = install(later_program(), VERSION);
    // A configuration whose key did not sign the active record.
    test::write_file(app / "bootstrap-config.json",
                     Json{{"public_key", publish::PrivateKey::generate().public_hex()}}.dump());
    renewal().renew(release);
    EXPECT_EQ(test::read_file(program), test::read_file(shipped()));
    EXPECT_TRUE(test::in_order(lines, {"bootstrap: version 99.0.0 refused, its check ended with status 1"}));
}

TEST_F(Renewing, ADamagedInstalledCopyStopsTheRenewalWithoutRefusingTheVersion) {
    const Release release = install(later_program(), VERSION);
    test::write_file(updater->folder(release.body) / "bootstrap" / "program", "damaged");
    renewal().renew(release);
    EXPECT_EQ(test::read_file(program), test::read_file(shipped()));
    EXPECT_EQ(folder(), installed());
    EXPECT_TRUE(test::in_order(lines, {"bootstrap: renewal stopped, the installed bootstrap/program "
                                       "is not the listed file"}));
    EXPECT_TRUE(updater->data().refused_programs().empty());
}

// A first install whose active record is not written yet (a rename that a
// scanner made fail once): the check finds no active release, as this
// program's own check does. Not the program's fault: the renewal stops, and a
// later start renews.
TEST_F(Renewing, ACheckThatFindsNoActiveReleaseStopsTheRenewalWithoutRefusingTheVersion) {
    const Release release = install(later_program(), VERSION);
    fs::remove(updater->root() / "active.json");
    renewal().renew(release);
    EXPECT_EQ(test::read_file(program), test::read_file(shipped()));
    EXPECT_EQ(folder(), installed());
    EXPECT_TRUE(test::in_order(lines, {"bootstrap: renewal stopped, version 99.0.0 not taken now, "
                                       "its check ended with status 1"}));
    EXPECT_TRUE(updater->data().refused_programs().empty());

    updater->activate(release);
    lines.clear();
    renewal().renew(release);
    EXPECT_EQ(checked_version(), announced(VERSION));
}

// Another user's rewriting of the file being checked: ".new" is made afresh
// for this user alone, never through what stood at its name, held while it
// is checked (Windows: nobody else may write it) and read again from that
// handle before it moves in.
TEST_F(Renewing, AProgramRewrittenAfterItsCopyIsNeverSwappedIn) {
    const Release release = install(later_program(), VERSION);
    const ProgramFiles files(program);
    if (!WINDOWS) {
        test::write_file(dir / "elsewhere", "keep");
        fs::create_symlink(dir / "elsewhere", files.fresh);
    }
    const std::string rewritten = "#!/bin/sh\necho 'ostrelin-bootstrap 99.0.0'\n";
    bool rewrote = false;
    Renewal watched = renewal();
    watched.observe([&](std::string_view step) {
        if (step != "check") return;
        std::ofstream out(files.fresh, std::ios::binary | std::ios::trunc);
        out << rewritten << std::flush;
        rewrote = out.good();
    });
    watched.renew(release);
    if (!WINDOWS) {
        EXPECT_EQ(test::read_file(dir / "elsewhere"), "keep");
    }
    EXPECT_NE(test::read_file(program), rewritten);
    if (WINDOWS) {
        EXPECT_FALSE(rewrote) << "nobody else may write it while it is checked";
        EXPECT_EQ(test::read_file(program), test::read_file(later_program()));
    } else {
        // This test runs with rights that no file mode stops; another user's
        // are stopped by the file's own (owner-only while written).
        EXPECT_TRUE(rewrote);
        EXPECT_EQ(test::read_file(program), test::read_file(shipped()));
        EXPECT_TRUE(test::in_order(lines, {"bootstrap: renewal stopped, " +
                                           platform::utf8(files.fresh.filename()) +
                                           " changed after it was written"}));
        EXPECT_TRUE(updater->data().refused_programs().empty());
    }
    EXPECT_EQ(folder(), installed());
}

// Made with a permissive umask, the checked file and the program swapped in
// are never writable by others.
TEST_F(Renewing, TheProgramSwappedInHasTheRunningOnesModeWithoutWriteForOthers) {
    if (WINDOWS) GTEST_SKIP() << "files take their folder's permissions";
    const Release release = install(later_program(), VERSION);
    fs::permissions(program, fs::perms::all);
    const ProgramFiles files(program);
    auto mode = [](const fs::path& path) { return fs::status(path).permissions(); };
    const fs::perms expected = fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write);
    fs::perms checked = fs::perms::none;
    Renewal watched = renewal();
    watched.observe([&](std::string_view step) {
        if (step == "check") checked = mode(files.fresh);
    });
    {
        test::Umask permissive(0);
        watched.renew(release);
    }
    EXPECT_EQ(checked, expected);
    EXPECT_EQ(mode(program), expected);
    EXPECT_EQ(test::read_file(program), test::read_file(later_program()));
}

// Set-user-ID (here: the program given to another user, run by this one),
// the check mode refuses before it reads or creates anything.
TEST_F(Renewing, TheCheckModeWithRaisedRightsRefusesBeforeItReadsOrCreatesAnything) {
    install(later_program(), VERSION);
    const fs::path raised = app / "raised";
    fs::copy_file(shipped(), raised);
    if (!test::give_away_set_user_id(raised)) GTEST_SKIP() << "needs root's rights on POSIX";
    // Without LOCALAPPDATA the data directory would be made when missing.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> kept = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    test::set_variable("LOCALAPPDATA", nullptr);
    test::set_variable("XDG_DATA_HOME", platform::utf8(dir / "data").c_str());
    const platform::Ran ran = platform::run(raised, {"--check"}, app, std::chrono::seconds(30));
    const platform::Ran plain = platform::run(program, {"--check"}, app, std::chrono::seconds(30));
    test::set_variable("XDG_DATA_HOME", kept ? kept->c_str() : nullptr);
    EXPECT_TRUE(ran.ended);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.output, "refused: started with raised rights\n");
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.output.find("refused: no active release"), std::string::npos) << plain.output;
    EXPECT_FALSE(fs::exists(dir / "data")) << "the check mode creates nothing";
}

// Signed programs (Windows): made at build time with two certificates of
// their own, each its own root, which Wine's verification accepts.
TEST_F(Renewing, ASignedProgramIsReplacedOnlyByOneSignedWithTheSameCertificate) {
    if (!WINDOWS) GTEST_SKIP() << "Authenticode is Windows'";
    const fs::path signed_copies = test::build_dir() / "tests" / "windows" / "signed";
    fs::remove(program);
    fs::copy_file(signed_copies / "OstrelinFR-a.exe", program);

    const struct {
        fs::path file;
        const char* why;
    } refused[] = {
        {signed_copies / "next-b.exe", "the new program is signed with another certificate"},
        {later_program(), "the new program is not signed, and the running one is"},
    };
    std::int64_t serial = 0;
    for (const auto& refusal : refused) {
        lines.clear();
        renewal().renew(install(refusal.file, VERSION, ++serial));
        EXPECT_EQ(test::read_file(program), test::read_file(signed_copies / "OstrelinFR-a.exe"));
        EXPECT_EQ(folder(), installed());
        EXPECT_TRUE(test::in_order(lines, {std::string("bootstrap: version 99.0.0 refused, ") + refusal.why}))
            << refusal.file;
        updater->data().refuse_programs({}); // refused for good: the next case starts afresh
    }

    const Release release = install(signed_copies / "next-a.exe", VERSION, ++serial);
    renewal().renew(release);
    EXPECT_EQ(test::read_file(program), test::read_file(signed_copies / "next-a.exe"));
    EXPECT_EQ(checked_version(), announced(VERSION));
}

// A kill at each step of the swap, the program's file held as a running
// program's is: the folder always holds a program that starts, the next start
// under whatever name it finds tidies up (or finishes the swap), and the
// renewal that follows completes.
TEST_F(Renewing, KilledAtAnyStepTheFolderHoldsAProgramThatStarts) {
    const Release release = install(later_program(), VERSION);
    const fs::path killer = test::program(test::build_dir() / "tests" / "integration" / "renew-until");
    // The steps of a renewal on this system, run to its end.
    std::vector<std::string> steps;
    {
        test::Image running(program);
        Renewal watched = renewal();
        watched.observe([&](std::string_view step) { steps.emplace_back(step); });
        watched.renew(release);
    }
    std::vector<std::string> expected{"copy", "check", "swap"};
    if (WINDOWS) expected.insert(expected.end(), {"aside", "in"});
    EXPECT_EQ(steps, expected);

    for (const std::string& at : steps) {
        SCOPED_TRACE("killed before " + at);
        for (const fs::path& name : folder()) fs::remove(app / name);
        fs::copy_file(shipped(), program);
        {
            test::Image running(program);
            const platform::Ran ran =
                platform::run(killer, {platform::utf8(local), platform::utf8(program), PROJECT_VERSION,
                                       key.public_hex(), at},
                              app, std::chrono::seconds(60));
            EXPECT_TRUE(ran.ended && ran.status == 9) << ran.status << " " << ran.output;
        }
        // The program that a shortcut reaches: the program's name, or the one
        // moved aside when a kill left the name free.
        const fs::path reached = fs::exists(program) ? program : ProgramFiles(program).aside;
        const platform::Ran started = platform::run(reached, {"--check"}, app, std::chrono::seconds(30));
        EXPECT_EQ(started.status, 0) << started.output;
        Renewal(*updater, reached, PROJECT_VERSION).tidy();
        EXPECT_TRUE(fs::exists(program));
        renewal().tidy(); // the start after, by the program's name
        EXPECT_EQ(folder(), installed());
        if (checked_version() == announced(PROJECT_VERSION)) renewal().renew(release);
        EXPECT_EQ(checked_version(), announced(VERSION));
    }
}
