// The single-instance guard, the places and the client process, with real
// files and real processes.

#include "platform/instance.hpp"
#include "platform/places.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ostrelin;
using ostrelin::test::TempDir;

namespace {

// Sets an environment variable for one test, restoring it afterwards.
class Variable {
  public:
    // A null value removes the variable, while "" sets it to an empty string; the tests of the
    // places rely on the difference.
    Variable(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string because setenv and unsetenv may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Objects are destroyed in reverse order, so nested changes of one variable unwind correctly:
    // the inner one puts back the outer one's value, then the outer one puts back the original.
    ~Variable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    // Empty when the variable did not exist, which the destructor must tell apart from one that
    // was set to "".
    std::optional<std::string> old_;
};

fs::path shell() {
    return "/bin/sh";
}

TEST(Instance, OnlyAHolderElsewhereCountsAsRunning) {
    TempDir dir;
    Variable runtime("XDG_RUNTIME_DIR", dir.path().c_str());

    platform::Instance first(platform::INSTANCE);
    EXPECT_FALSE(first.running());
    EXPECT_TRUE(fs::exists(dir / "Local-QuenvarOstrelinLauncher.lock"));
    {
        // The lock also conflicts between two objects of one process, which lets these tests play
        // both starts without a second program.
        platform::Instance second(platform::INSTANCE);
        EXPECT_TRUE(second.running());
    }
    // A refused second start takes nothing away from the first.
    EXPECT_TRUE(platform::Instance(platform::INSTANCE).running());

    // A child started while the guard is held does not inherit it.
    auto child = platform::Process::start(shell(), {"-c", "exec sleep 5"}, dir.path());
    // The child must still be asleep here: had it inherited the lock's descriptor, the lock would
    // outlive this release and the next guard would report a running launcher.
    first.release();
    platform::Instance after(platform::INSTANCE);
    EXPECT_FALSE(after.running());
    // Shows that the new guard really took the lock, and did not merely find it free.
    EXPECT_TRUE(platform::Instance(platform::INSTANCE).running());
    // The shell replaced itself with sleep through exec, so the process ended here is the sleeper
    // itself and no grandchild stays behind.
    child.terminate();
    EXPECT_TRUE(child.wait(5s));
}

TEST(Instance, WithoutRuntimeDirectoryTheDataRootParentHoldsTheLock) {
    TempDir dir;
    Variable runtime("XDG_RUNTIME_DIR", nullptr);
    Variable local("LOCALAPPDATA", dir.path().c_str());
    platform::Instance first(platform::INSTANCE);
    EXPECT_TRUE(fs::exists(dir / "Local-QuenvarOstrelinLauncher.lock"));
    EXPECT_TRUE(platform::Instance(platform::INSTANCE).running());
}

// A guard that cannot take its lock for a reason other than another holder reports false from
// running(), so a broken folder does not keep the player out.
TEST(Instance, OtherFailuresLetTheStartGoOn) {
    TempDir dir;
    {
        // No folder to hold the lock.
        Variable runtime("XDG_RUNTIME_DIR", (dir / "missing").c_str());
        platform::Instance guard(platform::INSTANCE);
        EXPECT_FALSE(guard.running());
    }
    {
        // A link in place of the lock file is never followed.
        Variable runtime("XDG_RUNTIME_DIR", dir.path().c_str());
        // The content is a marker: a guard that opened the link and truncated or wrote the target
        // would change it.
        test::write_file(dir / "elsewhere", "keep");
        fs::create_symlink(dir / "elsewhere", dir / "Local-QuenvarOstrelinLauncher.lock");
        platform::Instance guard(platform::INSTANCE);
        // A second guard is needed for the proof: if the link were followed, the first would hold
        // a lock on the target and this one would report running.
        platform::Instance again(platform::INSTANCE);
        EXPECT_FALSE(guard.running());
        EXPECT_FALSE(again.running());
        EXPECT_EQ(test::read_file(dir / "elsewhere"), "keep");
    }
}

// The data root's lock, held by one holder at a time whatever the guard's
// folder; never through a link, never inherited by a child.
TEST(Lock, OneHolderAtATimeAndNoneThroughALink) {
    TempDir dir;
    const fs::path file = dir / "bootstrap.lock";
    // Declared outside the block so that the child outlives the first lock, which is let go at the
    // block's end.
    std::optional<platform::Process> child;
    {
        platform::Lock first(file);
        ASSERT_TRUE(first.held());
        EXPECT_FALSE(first.running());
        // held() and running() are not opposites: a refused lock is running and not held, while
        // one that failed for another reason, as with the link below, is neither.
        platform::Lock second(file);
        EXPECT_TRUE(second.running());
        EXPECT_FALSE(second.held());
        child = platform::Process::start(shell(), {"-c", "exec sleep 5"}, dir.path());
    }
    {
        platform::Lock after(file);
        EXPECT_TRUE(after.held()) << "the child does not hold it";
    }
    child->terminate();
    EXPECT_TRUE(child->wait(5s));

    test::write_file(dir / "elsewhere", "keep");
    // create_symlink throws when the path exists, so the lock file has to go first.
    fs::remove(file);
    fs::create_symlink(dir / "elsewhere", file);
    platform::Lock linked(file);
    EXPECT_FALSE(linked.held());
    EXPECT_FALSE(linked.running()) << "a start that goes on";
    EXPECT_EQ(test::read_file(dir / "elsewhere"), "keep");
    // No folder to hold it.
    EXPECT_FALSE(platform::Lock(dir / "missing" / "bootstrap.lock").held());
}

// The order is LOCALAPPDATA, then XDG_DATA_HOME, then .local/share under HOME, then nothing. Each
// inner variable below knocks out one more step, so their order matters.
TEST(Places, DataRootParentFollowsTheVariables) {
    TempDir dir;
    const std::string x = dir.path().string();
    Variable local("LOCALAPPDATA", (x + "/local").c_str());
    Variable data("XDG_DATA_HOME", (x + "/data").c_str());
    Variable home("HOME", (x + "/home").c_str());
    EXPECT_EQ(platform::local_data(), dir / "local");
    EXPECT_FALSE(fs::exists(dir / "local")); // LOCALAPPDATA is never created
    {
        // An empty value counts as unset.
        Variable unset("LOCALAPPDATA", "");
        EXPECT_EQ(platform::local_data(), dir / "data");
        // A relative path is passed over, so the answer does not depend on the working directory.
        Variable relative("XDG_DATA_HOME", "relative");
        EXPECT_EQ(platform::local_data(), dir / "home/.local/share");
        Variable nohome("HOME", nullptr);
        EXPECT_EQ(platform::local_data(), std::nullopt);
    }
}

TEST(Places, MissingXdgDataFolderIsCreatedForItsOwnerOnly) {
    TempDir dir;
    Variable local("LOCALAPPDATA", nullptr);
    Variable data("XDG_DATA_HOME", nullptr);
    Variable home("HOME", (dir / "home").c_str());
    // The home folder itself is made here; the two levels below it are left for local_data to
    // create.
    fs::create_directory(dir / "home");
    ASSERT_EQ(platform::local_data(), dir / "home/.local/share");
    for (const char* folder : {"home/.local", "home/.local/share"}) {
        SCOPED_TRACE(folder);
        ASSERT_TRUE(fs::is_directory(dir / folder));
        // The mask keeps the nine permission bits and drops set-group-ID, which a new folder can
        // inherit from its parent.
        EXPECT_EQ(fs::status(dir / folder).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    // An existing one is left as it is.
    fs::permissions(dir / "home/.local/share", fs::perms::owner_all | fs::perms::group_read);
    // Called for its side effect alone: the mode set above, 0740, must not be tightened back to
    // 0700.
    platform::local_data();
    EXPECT_EQ(fs::status(dir / "home/.local/share").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read);
}

TEST(Places, ResourcesAreTheExecutablesFolder) {
    EXPECT_TRUE(fs::exists(platform::resources() / "integration_platform"));
}

TEST(Process, StartsInItsFolderWithItsArguments) {
    TempDir dir;
    fs::create_directory(dir / "work dir");
    // With sh -c, the first argument after the script becomes $0 and the rest $@. printf repeats
    // its format for each, so "a b", "" and "c" give "a b|", "|" and "c|". A split space or a
    // dropped empty argument would show.
    auto process = platform::Process::start(
        shell(), {"-c", "pwd > out.txt; printf '%s|' \"$0\" \"$@\" >> out.txt", "a b", "", "c"},
        dir / "work dir");
    EXPECT_TRUE(process.wait(10s));
    EXPECT_TRUE(process.ended());
    EXPECT_EQ(test::read_file(dir / "work dir" / "out.txt"),
              (dir / "work dir").string() + "\na b||c|");
}

TEST(Process, TerminateEndsARunningProcess) {
    TempDir dir;
    auto process = platform::Process::start(shell(), {"-c", "exec sleep 30"}, dir.path());
    EXPECT_FALSE(process.ended());
    // A wait that runs out returns false and leaves the process running.
    EXPECT_FALSE(process.wait(50ms));
    process.terminate();
    // The limit is far below the 30 seconds of sleep, so success can only come from terminate.
    EXPECT_TRUE(process.wait(5s));
    process.terminate(); // an ended process is left alone
    EXPECT_TRUE(process.ended());
}

// Each failure has to surface as an exception from start itself, not as a child that ends at once.
TEST(Process, StartFailuresAreErrorsOfTheSystem) {
    TempDir dir;
    EXPECT_THROW(platform::Process::start(dir / "missing", {}, dir.path()), std::system_error);
    test::write_file(dir / "not-executable", "#!/bin/sh\n");
    EXPECT_THROW(platform::Process::start(dir / "not-executable", {}, dir.path()),
                 std::system_error);
    EXPECT_THROW(platform::Process::start(shell(), {}, dir / "missing"), std::system_error);
}

// What a library opens without close-on-exec (libcurl's sockets) stays with
// the bootstrap: the client, and the program run for its check, get their
// standard streams alone.
TEST(Process, ChildrenAreGivenOnlyTheirStandardStreams) {
    TempDir dir;
    const fs::path client = dir / "OstrelinClient.exe";
    fs::copy_file(test::build_dir() / "tests" / "support" / "client" / "OstrelinClient.exe",
                  client);
    const int file = ::open("/dev/null", O_RDONLY);
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(socket, 0);
    // Above the standard streams, whatever this process was given.
    const int inherited_file = ::fcntl(file, F_DUPFD, 20);
    // F_DUPFD returns the lowest free descriptor from the given number up and leaves close-on-exec
    // off on the copy, so both copies would pass to a careless child.
    const int inherited_socket = ::fcntl(socket, F_DUPFD, 21);
    ::close(file);
    ::close(socket);
    // Without this the test could pass for nothing. A failed fcntl is caught too, since -1 & 1 is
    // 1.
    ASSERT_EQ(::fcntl(inherited_file, F_GETFD) & FD_CLOEXEC, 0);

    // The descriptors the child listed beyond the standard streams, and
    // whether its standard output was one.
    struct Given {
        std::vector<std::string> others;
        bool output = false;
    };
    // Reads the child's list and deletes it, so that the second run cannot be judged by the list
    // of the first.
    auto given = [&] {
        Given seen;
        std::istringstream in(test::read_file(dir / "descriptors.txt"));
        for (std::string line; std::getline(in, line);) {
            if (line == "1") seen.output = true;
            if (line != "0" && line != "1" && line != "2") seen.others.push_back(line);
        }
        fs::remove(dir / "descriptors.txt");
        return seen;
    };
    auto started = platform::Process::start(client, {}, dir.path());
    ASSERT_TRUE(started.wait(10s));
    EXPECT_EQ(given().others, std::vector<std::string>{});
    const platform::Ran ran = platform::run(client, {"--check"}, dir.path(), 10s);
    ASSERT_TRUE(ran.ended);
    const Given checked = given();
    EXPECT_EQ(checked.others, std::vector<std::string>{});
    EXPECT_TRUE(checked.output) << "the pipe is its standard output";
    ::close(inherited_file);
    ::close(inherited_socket);
}

// A process held to some of the machine's cores starts threads for those.
TEST(Process, ProcessorsAreThoseItMayRunOn) {
    // The mask read here is both the expected count and what is put back at the end.
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(platform::processors(), static_cast<std::size_t>(CPU_COUNT(&all)));
    CPU_ZERO(&one);
    // Picks the first core the process may use, as core 0 may not be among them: from cores 2 and
    // 3 it takes 2, and the count of one ends the loop.
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&one) == 0; ++cpu)
        if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // EXPECT rather than ASSERT, so that a failure still reaches the line that restores the mask
    // for the tests that follow.
    EXPECT_EQ(platform::processors(), 1u);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

TEST(Executable, FoundWithoutRegardToCaseAndMadeExecutable) {
    TempDir dir;
    test::write_file(dir / "ostrelinclient.EXE", "#!/bin/sh\ntouch started\n");
    // Execute permission is left out, so the start below works only if executable() adds it.
    fs::permissions(dir / "ostrelinclient.EXE", fs::perms::owner_read | fs::perms::owner_write);
    auto found = platform::executable(dir.path(), "OstrelinClient.exe");
    EXPECT_EQ(found, dir / "ostrelinclient.EXE");
    auto process = platform::Process::start(found, {}, dir.path());
    EXPECT_TRUE(process.wait(10s));
    EXPECT_TRUE(fs::exists(dir / "started"));

    // The exact name wins over another case.
    test::write_file(dir / "OstrelinClient.exe", "");
    EXPECT_EQ(platform::executable(dir.path(), "OstrelinClient.exe"), dir / "OstrelinClient.exe");

    TempDir empty;
    // One letter short: a name that is merely a prefix is no match.
    test::write_file(empty / "OstrelinClient.ex", "");
    EXPECT_THROW(platform::executable(empty.path(), "OstrelinClient.exe"), std::system_error);
    EXPECT_THROW(platform::executable(empty / "missing", "OstrelinClient.exe"), std::system_error);
}

} // namespace
