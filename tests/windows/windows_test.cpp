// What only Windows (or Wine) shows: the named mutex seen from a second
// process, a real child started, watched and terminated, the command line as
// the child's run-time splits it, replacing and opening files that another
// program holds, junctions and non-ASCII release paths, the extended-length
// names that every file call uses, a data root past MAX_PATH, and a program
// started again through the shell, and Authenticode signatures read and compared.

#include "platform/elevation.hpp"
#include "platform/files.hpp"
#include "platform/instance.hpp"
#include "platform/places.hpp"
#include "platform/private_file.hpp"
#include "platform/process.hpp"
#include "platform/signature.hpp"
#include "support/fixtures.hpp"
#include "support/zips.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include "platform/win.hpp"

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ostrelin {
namespace {

using platform::Process;
using test::TempDir;
using test::utf8_path;

std::string utf8(const std::wstring& text) {
    std::u8string bytes = fs::path(text).u8string();
    return std::string(bytes.begin(), bytes.end());
}

std::wstring wide(const std::string& text) {
    return utf8_path(text).wstring();
}

fs::path probe() {
    return platform::resources() / "probe.exe";
}

// Runs the probe with arguments in folder and waits for it to end.
void run_probe(const std::vector<std::string>& arguments, const fs::path& folder) {
    Process child = Process::start(probe(), arguments, folder);
    ASSERT_TRUE(child.wait(30s));
}

std::string path_text(const fs::path& path) {
    return utf8(path.wstring());
}

// A unique mutex name, so that parallel runs never meet.
std::string guard_name() {
    return "Local\\OstrelinTest-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(GetTickCount64());
}

TEST(WindowsInstance, SecondProcessFindsTheGuardUntilItIsReleased) {
    TempDir dir;
    std::string name = guard_name();
    auto out = dir / "out.txt";
    {
        platform::Instance first(name);
        ASSERT_FALSE(first.running());
        run_probe({"mutex", name, path_text(out)}, dir.path());
        EXPECT_EQ(platform::read(out), "running");
        platform::Instance second(name); // the same process counts too
        EXPECT_TRUE(second.running());
    }
    run_probe({"mutex", name, path_text(out)}, dir.path());
    EXPECT_EQ(platform::read(out), "free");
}

// A bootstrap of another integrity level holds a guard that this one may not
// open: CreateMutexW fails with "access denied", which counts as running too.
TEST(WindowsInstance, GuardThatMayNotBeOpenedCountsAsRunning) {
    TempDir dir;
    std::string name = guard_name();
    // A protected, empty access list: nobody may open it, its creator included.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P", SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    HANDLE held = CreateMutexW(&security, FALSE, wide(name).c_str());
    LocalFree(descriptor);
    ASSERT_NE(held, nullptr);
    HANDLE again = CreateMutexW(nullptr, FALSE, wide(name).c_str());
    DWORD code = GetLastError();
    if (again) CloseHandle(again);
    ASSERT_EQ(again, nullptr) << "the system let the guard be opened";
    ASSERT_EQ(code, static_cast<DWORD>(ERROR_ACCESS_DENIED));

    EXPECT_TRUE(platform::Instance(name).running());
    auto out = dir / "out.txt";
    run_probe({"mutex", name, path_text(out)}, dir.path());
    EXPECT_EQ(platform::read(out), "running");
    CloseHandle(held);
    run_probe({"mutex", name, path_text(out)}, dir.path());
    EXPECT_EQ(platform::read(out), "free");
}

// The data root's lock: another process, or another holder in this one, finds
// it taken; a program that holds the file open for a moment (a scanner) does
// not keep it from being taken.
TEST(WindowsLock, HeldUntilItsHolderEndsWhateverElseOpensTheFile) {
    TempDir dir;
    const fs::path file = dir / "bootstrap.lock", out = dir / "out.txt";
    {
        HANDLE scanner = CreateFileW(file.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
        platform::Lock first(file);
        CloseHandle(scanner);
        ASSERT_TRUE(first.held());
        EXPECT_FALSE(first.running());
        EXPECT_TRUE(platform::Lock(file).running());
        run_probe({"lock", path_text(file), path_text(out)}, dir.path());
        EXPECT_EQ(platform::read(out), "running");
    }
    run_probe({"lock", path_text(file), path_text(out)}, dir.path());
    EXPECT_EQ(platform::read(out), "free");
}

TEST(WindowsProcess, ChildIsWatchedTerminatedAndWaitedFor) {
    TempDir dir;
    Process sleeper = Process::start(probe(), {"sleep"}, dir.path());
    EXPECT_FALSE(sleeper.ended());
    sleeper.terminate();
    EXPECT_TRUE(sleeper.wait(5s));
    EXPECT_TRUE(sleeper.ended());
    sleeper.terminate(); // an ended child is no error

    Process quick = Process::start(probe(), {"exit"}, dir.path());
    EXPECT_TRUE(quick.wait(30s));
    EXPECT_TRUE(quick.ended());
}

TEST(WindowsProcess, ChildRunsInTheGivenFolder) {
    TempDir dir;
    auto folder = dir / utf8_path("versions/1.0.0 é");
    fs::create_directories(folder);
    run_probe({"cwd", path_text(dir / "cwd.txt")}, folder);
    EXPECT_TRUE(fs::equivalent(utf8_path(platform::read(dir / "cwd.txt")), folder));
}

// A folder below base whose name passes length characters.
fs::path deeper(const fs::path& base, std::size_t length, const std::string& component) {
    fs::path folder = base;
    while (folder.native().size() <= length)
        folder /= component;
    return folder;
}

TEST(WindowsProcess, ChildRunsInAFolderPastMaxPathByItsShortName) {
    TempDir dir;
    const fs::path folder = deeper(dir.path(), 300, std::string(30, 'v'));
    platform::create_folders(folder);
    run_probe({"cwd", path_text(dir / "cwd.txt")}, folder);
    const fs::path seen = utf8_path(platform::read(dir / "cwd.txt"));
    EXPECT_LT(seen.native().size(), static_cast<std::size_t>(MAX_PATH));
    EXPECT_EQ(platform::real(seen), platform::real(folder));
}

TEST(WindowsProcess, FolderTooLongEvenInShortFormIsRefusedPlainly) {
    // Every name is already a short one, so there is nothing shorter.
    TempDir dir;
    const fs::path folder = deeper(dir.path(), 300, "dossier");
    platform::create_folders(folder);
    try {
        Process::start(probe(), {"exit"}, folder);
        ADD_FAILURE() << "started in " << path_text(folder);
    } catch (const fs::filesystem_error& failure) {
        EXPECT_EQ(failure.code().value(), ERROR_FILENAME_EXCED_RANGE);
        EXPECT_EQ(failure.path1(), folder);
        EXPECT_NE(std::string(failure.what()).find("no short name that fits"), std::string::npos)
            << failure.what();
    }
}

TEST(WindowsProcess, MissingProgramFailsToStart) {
    TempDir dir;
    EXPECT_THROW(Process::start(dir / "OstrelinClient.exe", {}, dir.path()), std::system_error);
}

// Splits a command line the way Windows' shell does.
std::vector<std::string> shell_split(const std::string& line) {
    int count = 0;
    LPWSTR* parts = CommandLineToArgvW(wide(line).c_str(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(utf8(parts[i]));
    LocalFree(parts);
    return out;
}

TEST(WindowsCommandLine, ArgumentsComeBackUnchanged) {
    const std::vector<std::vector<std::string>> cases = {
        {"plain"},
        {""},
        {"a", "", "b"},
        {"two words"},
        {"tab\there"},
        {"quote\"inside"},
        {"\"quoted\""},
        {"trailing\\"},
        {"trailing space\\"},
        {"C:\\Program Files\\Ostrelin FR\\"},
        {"back\\\\\"quote"},
        {"\\\\server\\share\\dossier"},
        {"é ß", "Straße", "日本"},
        {"--ready-file", "C:\\Users\\José Ñ\\AppData\\Local\\OstrelinFRLauncher\\ready.txt"},
    };
    TempDir dir;
    auto out = dir / "args.bin";
    for (const auto& arguments : cases) {
        std::vector<std::string> all{"C:\\Games\\OstrelinClient.exe"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        EXPECT_EQ(shell_split(platform::command_line(all)), all) << platform::command_line(all);

        // And through a real child's C run-time.
        std::vector<std::string> probe_arguments{"args", path_text(out)};
        probe_arguments.insert(probe_arguments.end(), arguments.begin(), arguments.end());
        run_probe(probe_arguments, dir.path());
        std::string expected;
        for (const auto& argument : arguments)
            expected += argument + '\0';
        EXPECT_EQ(platform::read(out), expected) << platform::command_line(arguments);
    }
}

// Holds a file open, as a scanner may, for a while: without any sharing, or
// as this program's own readers do (everything shared).
class Holder {
  public:
    explicit Holder(const fs::path& path, DWORD share = 0)
        : handle_(
              CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr)) {
        if (handle_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold the file");
    }
    ~Holder() {
        if (releaser_.joinable()) releaser_.join();
        close();
    }
    // Lets the file go after a moment, from another thread.
    void release_after(std::chrono::milliseconds pause) {
        releaser_ = std::thread([this, pause] {
            std::this_thread::sleep_for(pause);
            close();
        });
    }

  private:
    void close() {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
    }
    HANDLE handle_;
    std::thread releaser_;
};

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A program being checked: made new, then held so that others may read it
// (and start it) but neither write nor rename it, and renamed through the
// handle, whatever took its name meanwhile.
TEST(WindowsFiles, CreatedAndSealedFilesAreSharedForReadingOnly) {
    TempDir dir;
    const fs::path fresh = dir / "probe.new.exe", program = dir / "probe.exe";
    auto opens = [](const fs::path& path, DWORD access) {
        HANDLE handle = CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return false;
        CloseHandle(handle);
        return true;
    };
    const std::string bytes = platform::read(probe());
    {
        platform::File out(fresh, platform::File::Mode::create);
        out.write(bytes.data(), bytes.size());
        EXPECT_FALSE(opens(fresh, GENERIC_WRITE));
        EXPECT_TRUE(opens(fresh, GENERIC_READ));
        out.close();
    }
    EXPECT_THROW(platform::File(fresh, platform::File::Mode::create), std::system_error)
        << "never over what is there";

    platform::File sealed(fresh, platform::File::Mode::sealed);
    EXPECT_FALSE(opens(fresh, GENERIC_WRITE));
    EXPECT_FALSE(opens(fresh, DELETE)) << "nobody renames or deletes it meanwhile";
    EXPECT_TRUE(opens(fresh, GENERIC_READ));
    Process started = Process::start(fresh, {"cwd", path_text(dir / "started.txt")}, dir.path());
    ASSERT_TRUE(started.wait(30s)) << "a program starts from a sealed file";
    EXPECT_TRUE(fs::exists(dir / "started.txt"));

    platform::write(program, "the running program");
    sealed.rename(program);
    sealed.close();
    EXPECT_EQ(platform::read(program), bytes);
    EXPECT_FALSE(fs::exists(fresh));
}

TEST(WindowsFiles, FileHeldForAMomentIsWaitedFor) {
    TempDir dir;
    auto target = dir / "active.json", temporary = dir / "active.tmp";
    platform::write(target, "old");
    // MoveFileExW cannot replace a file that is open, even one shared for deletion.
    for (DWORD share : {DWORD{0}, SHARE_ALL}) {
        Holder holder(target, share);
        holder.release_after(150ms);
        platform::replace(target, temporary, "new");
        EXPECT_EQ(platform::read(target), "new");
        EXPECT_FALSE(fs::exists(temporary));
    }
    {
        Holder holder(target);
        holder.release_after(150ms);
        EXPECT_EQ(platform::read(target), "new");
    }
    {
        Holder holder(target);
        holder.release_after(150ms);
        platform::write(target, "again");
    }
    EXPECT_EQ(platform::read(target), "again");
    {
        Holder holder(target);
        holder.release_after(150ms);
        EXPECT_TRUE(platform::remove(target));
    }
    EXPECT_FALSE(platform::remove(target));
}

TEST(WindowsFiles, FileHeldForGoodFailsAfterTheRetries) {
    TempDir dir;
    auto target = dir / "active.json", temporary = dir / "active.tmp";
    platform::write(target, "old");
    Holder holder(target);
    EXPECT_THROW(platform::replace(target, temporary, "new"), fs::filesystem_error);
    EXPECT_THROW(platform::File(target, platform::File::Mode::truncate), fs::filesystem_error);
    EXPECT_THROW(platform::remove(target), fs::filesystem_error);
}

// The host's path of a Wine path, or empty on Windows itself.
std::string unix_name(const fs::path& path) {
    using Convert = char*(CDECL*)(LPCWSTR);
    auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!convert) return {};
    char* name = convert(path.c_str());
    std::string out = name ? name : "";
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// Makes link the host's symbolic link to target, which Wine shows as a reparse point.
void host_link(const fs::path& link, const fs::path& target) {
    std::string from = unix_name(link), to = unix_name(target);
    ASSERT_FALSE(from.empty()) << "links of the host exist only under Wine";
    // Wine runs a Linux program without a process handle to wait on: wait for its work.
    Process::start("Z:\\bin\\ln", {"-s", to, from}, target.parent_path());
    auto until = std::chrono::steady_clock::now() + 30s;
    while (GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(GetFileAttributesW(link.c_str()), INVALID_FILE_ATTRIBUTES);
}

// Makes link a junction to the folder target. Wine cannot make junctions; there
// the host's symbolic link, which Wine shows as a reparse point, stands in.
void junction(const fs::path& link, const fs::path& target) {
    fs::create_directory(link);
    HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    std::wstring substitute = L"\\??\\" + target.wstring(), print = target.wstring();
    struct {
        DWORD tag;
        WORD length, reserved, substitute_offset, substitute_length, print_offset, print_length;
        WCHAR names[2048];
    } data{};
    data.tag = IO_REPARSE_TAG_MOUNT_POINT;
    data.substitute_length = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
    data.print_offset = static_cast<WORD>(data.substitute_length + sizeof(WCHAR));
    data.print_length = static_cast<WORD>(print.size() * sizeof(WCHAR));
    std::memcpy(data.names, substitute.data(), data.substitute_length);
    std::memcpy(reinterpret_cast<char*>(data.names) + data.print_offset, print.data(),
                data.print_length);
    data.length = static_cast<WORD>(8 + data.print_offset + data.print_length + sizeof(WCHAR));
    DWORD returned = 0;
    BOOL made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &data, 8 + data.length, nullptr, 0,
                                &returned, nullptr);
    DWORD code = GetLastError();
    CloseHandle(handle);
    if (made) return;
    ASSERT_TRUE(code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION) << code;
    fs::remove(link);
    host_link(link, target);
}

// Makes link a symbolic link to the file target; false where the system
// makes none (Windows without the right to, or Wine, whose CreateSymbolicLinkW
// says it did and makes nothing).
bool file_link(const fs::path& link, const fs::path& target) {
    return CreateSymbolicLinkW(link.c_str(), target.c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
           GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(WindowsFiles, JunctionOutOfTheVersionFolderIsRefused) {
    TempDir dir;
    test::Tree tree{{"data/x.bin", "payload"}};
    Json body = test::body_for(tree);
    auto folder = dir / "versions" / "1.0.0";
    fs::create_directories(folder);
    fs::create_directories(dir / "outside");
    platform::write(dir / "outside" / "x.bin", "payload");
    junction(folder / "data", dir / "outside");
    if (testing::Test::HasFatalFailure()) return;

    EXPECT_TRUE(platform::link(folder / "data"));
    EXPECT_FALSE(platform::link(dir / "outside"));
    EXPECT_TRUE(
        fs::equivalent(platform::real(folder / "data" / "x.bin"), dir / "outside" / "x.bin"));
    EXPECT_FALSE(inside(folder, folder / "data" / "x.bin"));
    EXPECT_FALSE(inside(folder, folder / "data" / "missing" / "y.bin"));
    EXPECT_TRUE(inside(folder, folder / "other" / "y.bin"));

    Updater updater(dir.path(), std::string(64, '0'));
    EXPECT_FALSE(updater.checked(body));
}

// The system's error of opening path in mode, or none.
DWORD opening(const fs::path& path, platform::File::Mode mode) {
    try {
        platform::File file(path, mode);
        return ERROR_SUCCESS;
    } catch (const fs::filesystem_error& failure) {
        EXPECT_EQ(failure.path1(), path);
        return static_cast<DWORD>(failure.code().value());
    }
}

constexpr platform::File::Mode WRITE_MODES[] = {platform::File::Mode::truncate,
                                                platform::File::Mode::append};

TEST(WindowsFiles, WritesOpenNoJunctionNoFolderAndNoDevice) {
    // Under Wine the junction is the host's link, which Wine follows whatever
    // the flags: there the folder it leads to is what refuses to be written.
    TempDir dir;
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "data");
    platform::write(dir / "outside" / "precious.txt", "keep");
    junction(dir / "data" / "junction", dir / "outside");
    if (testing::Test::HasFatalFailure()) return;
    fs::create_directory(dir / "folder");
    for (auto mode : WRITE_MODES) {
        EXPECT_EQ(opening(dir / "folder", mode), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        const DWORD code = opening(dir / "data" / "junction", mode);
        EXPECT_TRUE(code == ERROR_ACCESS_DENIED || code == ERROR_CANT_ACCESS_FILE) << code;
        EXPECT_EQ(opening("\\\\.\\NUL", mode), static_cast<DWORD>(ERROR_BAD_DEVICE));
    }
    EXPECT_THROW(platform::write(dir / "data" / "junction", "new"), fs::filesystem_error);
    EXPECT_TRUE(platform::link(dir / "data" / "junction"));
    EXPECT_EQ(platform::examine(dir / "folder").kind, platform::Entry::Kind::folder);
    EXPECT_EQ(platform::list(dir / "outside"),
              std::vector<fs::path>{dir / "outside" / "precious.txt"});
    EXPECT_EQ(platform::read(dir / "outside" / "precious.txt"), "keep");
}

TEST(WindowsFiles, WritesOpenNoLinkToAFile) {
    TempDir dir;
    platform::write(dir / "precious.txt", "keep");
    if (!file_link(dir / "link.txt", dir / "precious.txt")) {
        // Nor can the host's link stand in, as it does for junctions: Wine
        // shows a link to a file as the file itself, and opens that file
        // whatever the flags.
        GTEST_SKIP() << "the system makes no symbolic link to a file here";
    }
    ASSERT_TRUE(platform::link(dir / "link.txt"));
    for (auto mode : WRITE_MODES)
        EXPECT_EQ(opening(dir / "link.txt", mode), static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
    EXPECT_THROW(platform::write(dir / "link.txt", "new"), fs::filesystem_error);
    EXPECT_THROW(platform::replace(dir / "record.json", dir / "link.txt", "{}"),
                 fs::filesystem_error);
    EXPECT_TRUE(platform::link(dir / "link.txt"));
    EXPECT_EQ(platform::read(dir / "precious.txt"), "keep");
    EXPECT_EQ(platform::examine(dir / "record.json").kind, platform::Entry::Kind::missing);
    // Reading goes on following links.
    EXPECT_EQ(platform::read(dir / "link.txt"), "keep");
}

TEST(WindowsFiles, FolderInPlaceOfAFileIsDeletedOnlyWhenEmpty) {
    // The ready file's rule, as on Linux: an empty folder of that name goes
    // like a stale file; one that holds something stays and is an error.
    TempDir dir;
    fs::create_directory(dir / "ready.txt");
    EXPECT_TRUE(platform::remove(dir / "ready.txt"));
    EXPECT_FALSE(fs::exists(dir / "ready.txt"));
    fs::create_directories(dir / "ready.txt");
    platform::write(dir / "ready.txt" / "inside", "x");
    EXPECT_THROW(platform::remove(dir / "ready.txt"), fs::filesystem_error);
    EXPECT_EQ(platform::read(dir / "ready.txt" / "inside"), "x");
}

TEST(WindowsFiles, TreeRemovalDeletesJunctionsWithoutFollowingThem) {
    TempDir dir;
    fs::create_directories(dir / "outside" / "deep");
    platform::write(dir / "outside" / "precious.txt", "keep");
    platform::write(dir / "outside" / "deep" / "more.txt", "keep too");
    auto old = dir / "versions" / "1.0.0";
    fs::create_directories(old / "data");
    platform::write(old / "data" / "a.bin", "a");
    junction(old / "data" / "escape", dir / "outside");
    if (testing::Test::HasFatalFailure()) return;
    junction(dir / "versions" / "0.5.0", dir / "outside");
    if (testing::Test::HasFatalFailure()) return;

    // Wine opens a host link as what it leads to, whatever the flags, so it
    // cannot delete one that leads to a folder holding something: there the
    // removal stops with an error, still without touching what is outside.
    const bool wine = !unix_name(dir.path()).empty();
    for (const auto& tree : {old, dir / "versions" / "0.5.0"}) {
        SCOPED_TRACE(path_text(tree));
        if (wine) {
            EXPECT_THROW(platform::remove_tree(tree), fs::filesystem_error);
        } else {
            platform::remove_tree(tree);
            EXPECT_EQ(GetFileAttributesW(tree.c_str()), INVALID_FILE_ATTRIBUTES);
        }
    }
    EXPECT_EQ(platform::read(dir / "outside" / "precious.txt"), "keep");
    EXPECT_EQ(platform::read(dir / "outside" / "deep" / "more.txt"), "keep too");
}

TEST(WindowsProcess, LeavingEndsTheProcessWithItsStatusWhileAThreadWorks) {
    TempDir dir;
    std::wstring line = L"\"" + probe().wstring() + L"\" leave";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(probe().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               dir.path().c_str(), &startup, &info));
    CloseHandle(info.hThread);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
    DWORD status = 1;
    GetExitCodeProcess(info.hProcess, &status);
    CloseHandle(info.hProcess);
    EXPECT_EQ(status, 0u);
}

// A process held to some of the machine's cores starts threads for those.
TEST(WindowsProcess, ProcessorsAreThoseItMayRunOn) {
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    EXPECT_EQ(platform::processors(),
              static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process))));
    const DWORD_PTR lowest = process & (~process + 1);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
    EXPECT_EQ(platform::processors(), 1u);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process));
}

TEST(WindowsFiles, RealPathFollowsCaseAndDotsAsWindowsDoes) {
    TempDir dir;
    fs::create_directories(dir / "Versions" / "1.0.0");
    auto resolved = platform::real(dir / "VERSIONS" / "x" / ".." / "1.0.0" / "new" / "file.bin");
    EXPECT_EQ(resolved.filename(), "file.bin");
    EXPECT_EQ(resolved.parent_path().filename(), "new");
    EXPECT_TRUE(fs::equivalent(resolved.parent_path().parent_path(), dir / "Versions" / "1.0.0"));
    // The name as the folder has it, not as written.
    EXPECT_EQ(resolved.parent_path().parent_path().parent_path().filename(), "Versions");
}

TEST(WindowsFiles, NonAsciiReleasePathsKeepTheirNames) {
    TempDir dir;
    test::Tree tree{{"données/Straße.txt", "ß"}, {"日本/ファイル.bin", "x"}};
    Json body = test::body_for(tree);
    auto archive = dir / "release.zip";
    test::write_zip(archive, tree);
    Updater updater(dir.path(), std::string(64, '0'));
    fs::path folder = updater.extract(archive, body);
    // The names on disk, read back as UTF-16.
    EXPECT_NE(GetFileAttributesW((folder.wstring() + L"\\donn\u00e9es\\Stra\u00dfe.txt").c_str()),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesW(
                  (folder.wstring() + L"\\\u65e5\u672c\\\u30d5\u30a1\u30a4\u30eb.bin").c_str()),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(updater.checked(body));
}

std::wstring current_folder() {
    std::wstring here(GetCurrentDirectoryW(0, nullptr), L'\0');
    here.resize(GetCurrentDirectoryW(static_cast<DWORD>(here.size()), here.data()));
    if (here.size() > 3 && here.back() == L'\\') here.pop_back();
    return here;
}

TEST(WindowsNames, ExtendedFormOfEveryKindOfName) {
    const std::wstring here = current_folder();
    ASSERT_EQ(here[1], L':') << utf8(here);
    const std::wstring drive = here.substr(0, 2), up = here.substr(0, here.rfind(L'\\'));
    const std::wstring n(200, L'n');
    struct Case {
        std::wstring given, expected;
    };
    const Case cases[] = {
        {L"C:\\Users\\Joueur\\AppData\\Local", L"\\\\?\\C:\\Users\\Joueur\\AppData\\Local"},
        {L"C:/Users/Joueur/AppData", L"\\\\?\\C:\\Users\\Joueur\\AppData"},
        {L"C:\\a\\.\\b\\..\\c", L"\\\\?\\C:\\a\\c"},
        {L"C:\\a\\b\\", L"\\\\?\\C:\\a\\b\\"},
        {L"C:\\données\\日本", L"\\\\?\\C:\\données\\日本"},
        // Network shares.
        {L"\\\\serveur\\partage\\dossier\\f.txt", L"\\\\?\\UNC\\serveur\\partage\\dossier\\f.txt"},
        {L"//serveur/partage/dossier", L"\\\\?\\UNC\\serveur\\partage\\dossier"},
        {L"\\\\serveur\\partage\\a\\..\\b", L"\\\\?\\UNC\\serveur\\partage\\b"},
        // Already extended, or a device: taken literally, never read again.
        {L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
        {L"\\\\?\\UNC\\serveur\\partage\\x", L"\\\\?\\UNC\\serveur\\partage\\x"},
        {L"\\\\.\\pipe\\ostrelin", L"\\\\.\\pipe\\ostrelin"},
        {L"//?/C:/a/b", L"\\\\?\\C:\\a\\b"},
        // Relative to the current folder, or to its drive's root.
        {L"x\\y.txt", L"\\\\?\\" + here + L"\\x\\y.txt"},
        {L"./x/y", L"\\\\?\\" + here + L"\\x\\y"},
        {L"..\\x", L"\\\\?\\" + up + L"\\x"},
        {L"\\x", L"\\\\?\\" + drive + L"\\x"},
        // Past MAX_PATH.
        {L"C:\\" + n + L"\\" + n, L"\\\\?\\C:\\" + n + L"\\" + n},
        {n + L"\\" + n, L"\\\\?\\" + here + L"\\" + n + L"\\" + n},
    };
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(utf8(platform::win::extended(fs::path(given))), utf8(expected)) << utf8(given);

    // And back, as the system returns names.
    EXPECT_EQ(utf8(platform::win::normal(L"\\\\?\\C:\\a\\b")), "C:\\a\\b");
    EXPECT_EQ(utf8(platform::win::normal(L"\\\\?\\UNC\\serveur\\partage\\x")),
              "\\\\serveur\\partage\\x");
    EXPECT_EQ(utf8(platform::win::normal(L"C:\\a")), "C:\\a");
}

// The data root itself past MAX_PATH, so that every name that an installation,
// a check, an offline start's decision, the log and a clean-up use is a long one.
TEST(WindowsUpdater, DataRootPastMaxPathInstallsChecksAndCleansUp) {
    TempDir dir;
    const fs::path root = deeper(dir.path(), 270, std::string(30, 'l')) / "OstrelinFRLauncher";
    const auto key = publish::PrivateKey::generate();
    const test::Tree tree{{"OstrelinClient.exe", "client"}, {"données/Straße.txt", "ß"}};
    const fs::path archive = dir / "launcher-1.0.0.zip";
    test::write_zip(archive, tree);
    const Json body = test::body_for(tree, 1, "1.0.0", sha(archive), fs::file_size(archive));
    const std::string document = test::document(key, body);
    const Release release{json::parse(document), metadata(document, key.public_hex())};

    // Nothing listens on port 1: the start's decision falls back at once.
    Updater updater(root, key.public_hex(), {}, "https://127.0.0.1:1/");
    updater.logging(Log(file_sink(root / "bootstrap.log", 400)));
    platform::create_folders(root / "downloads");
    platform::write(root / "downloads" / "launcher-1.0.0.zip.part", test::read_file(archive));
    const fs::path downloaded = updater.download(body); // complete already
    const fs::path folder = updater.extract(downloaded, body);
    EXPECT_EQ(platform::read(folder / utf8_path("données/Straße.txt")), "ß");
    EXPECT_TRUE(updater.checked(body));
    updater.activate(release);
    ASSERT_TRUE(updater.local().has_value());
    EXPECT_EQ(updater.local()->serial(), 1);
    updater.fail(release);
    EXPECT_EQ(json::parse(platform::read(root / "failed.json")), Json({{"serial", 1}}));
    EXPECT_EQ(updater.prepare().first.serial(), 1);

    platform::create_folders(root / "versions" / "0.9.0" / "data");
    platform::write(root / "versions" / "0.9.0" / "data" / "old.bin", "old");
    platform::write(root / "downloads" / "launcher-0.9.0.zip.part", "old");
    updater.clean(body, std::nullopt, body);
    std::set<fs::path> versions, downloads;
    for (const auto& entry : platform::list(root / "versions"))
        versions.insert(entry.filename());
    for (const auto& entry : platform::list(root / "downloads"))
        downloads.insert(entry.filename());
    EXPECT_EQ(versions, std::set<fs::path>{"1.0.0"});
    EXPECT_EQ(downloads, std::set<fs::path>{"launcher-1.0.0.zip.part"});

    // The log went on past its limit into a fresh file.
    EXPECT_EQ(platform::examine(root / "bootstrap.log.1").kind, platform::Entry::Kind::regular);
    EXPECT_EQ(platform::examine(root / "bootstrap.log").kind, platform::Entry::Kind::regular);
    EXPECT_NE(platform::read(root / "bootstrap.log").find("clean-up: done, 2 deleted"),
              std::string::npos);
}

TEST(WindowsPrivateFile, OnlyThisUserMayOpenIt) {
    // Wine keeps no access lists: it makes one up from the Unix file mode.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "Wine keeps no access lists";
    TempDir dir;
    const fs::path file = dir / "release.key";
    platform::create_private(file, "secret");
    EXPECT_EQ(test::read_file(file), "secret");

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    CloseHandle(token);
    LPWSTR sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid));
    const std::wstring expected = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::wstring rights = text;
    LocalFree(text);
    LocalFree(descriptor);
    // The user by name: "owner rights" would name the Administrators group in
    // an elevated process.
    EXPECT_EQ(utf8(rights), utf8(expected));
}

} // namespace
} // namespace ostrelin

namespace ostrelin {
namespace {

TEST(WindowsElevation, WineRunsTheNormalStartThoughItsTokenIsFull) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
    CloseHandle(token);
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (!wine && elevation.TokenIsElevated) GTEST_SKIP() << "the tests run elevated";
    EXPECT_FALSE(platform::elevated());
}

TEST(WindowsElevation, ShellStartsTheGivenProgram) {
    // A blank and a comma in the folder's name: explorer reads an unquoted
    // comma as the end of its argument.
    TempDir dir;
    const fs::path folder = dir / "a folder, with a comma";
    fs::create_directories(folder);
    fs::copy_file(probe(), folder / "probe.exe");
    platform::start_through_shell(folder / "probe.exe");
    const fs::path started = folder / "started.txt";
    for (int i = 0; i < 300 && !fs::exists(started); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(started));
    // The probe may still hold the file for a moment after it appears.
    std::string content;
    for (int i = 0; i < 100 && content != "started"; ++i) {
        content = test::read_file(started);
        if (content != "started") std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(content, "started");
}

} // namespace
} // namespace ostrelin

namespace ostrelin {
namespace {

using platform::Signature;

fs::path resources_bootstrap() {
    return platform::resources().parent_path().parent_path() / "src" / "bootstrap" / "OstrelinFR.exe";
}

fs::path signed_copy(const std::string& name) {
    return platform::resources() / "signed" / name;
}

TEST(WindowsSignature, UnsignedSignedAndChangedPrograms) {
    const Signature none = platform::signature(probe());
    EXPECT_EQ(none.state, Signature::State::none);
    EXPECT_TRUE(none.certificate.empty());

    // Wine trusts the self-made root without its being in any store (Windows
    // answers CERT_E_UNTRUSTEDROOT there); the digest and the signer are checked.
    const Signature a = platform::signature(signed_copy("probe-a.exe"));
    EXPECT_EQ(a.state, Signature::State::valid) << a.problem;
    EXPECT_EQ(a.certificate, test::read_file(signed_copy("a.der")));
    const Signature b = platform::signature(signed_copy("probe-b.exe"));
    EXPECT_EQ(b.state, Signature::State::valid) << b.problem;
    EXPECT_EQ(b.certificate, test::read_file(signed_copy("b.der")));

    // One byte of the DOS stub, which the signature's digest covers.
    TempDir dir;
    std::string bytes = test::read_file(signed_copy("probe-a.exe"));
    bytes[0x4E] ^= 1;
    test::write_file(dir / "changed.exe", bytes);
    const Signature changed = platform::signature(dir / "changed.exe");
    EXPECT_EQ(changed.state, Signature::State::invalid);
    EXPECT_NE(changed.problem.find("0x80096010"), std::string::npos) << changed.problem;

    const Signature missing = platform::signature(dir / "none.exe");
    EXPECT_EQ(missing.state, Signature::State::invalid);
    EXPECT_FALSE(missing.problem.empty());
}

TEST(WindowsSignature, NewProgramMustBeSignedAsTheRunningOne) {
    TempDir dir;
    std::string bytes = test::read_file(signed_copy("probe-a.exe"));
    bytes[0x4E] ^= 1;
    test::write_file(dir / "changed.exe", bytes);
    const Signature running_unsigned = platform::signature(resources_bootstrap());
    const Signature running = platform::signature(signed_copy("OstrelinFR-a.exe"));
    ASSERT_EQ(running.state, Signature::State::valid) << running.problem;
    struct Case {
        const char* what;
        const Signature& running;
        fs::path candidate;
        bool accepted;
    };
    const Case cases[] = {
        {"unsigned running, unsigned new", running_unsigned, probe(), true},
        {"unsigned running, new by B", running_unsigned, signed_copy("probe-b.exe"), true},
        {"unsigned running, changed new", running_unsigned, dir / "changed.exe", true},
        {"by A, new by A", running, signed_copy("probe-a.exe"), true},
        {"by A, new by B", running, signed_copy("probe-b.exe"), false},
        {"by A, unsigned new", running, probe(), false},
        {"by A, changed new", running, dir / "changed.exe", false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(platform::signed_alike(c.running, platform::signature(c.candidate), why), c.accepted)
            << c.what;
        EXPECT_EQ(why.empty(), c.accepted) << c.what << ": " << why;
    }
}

} // namespace
} // namespace ostrelin
