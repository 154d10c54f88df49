/*
 * Child processes are spawned with a merged environment, then polled with non-blocking waitpid
 * until they end or a deadline passes. Desktop runs Xvfb as such a child, learns its display
 * number from a file, and then reads windows over its own Xlib connection; key presses and
 * pictures go through the external commands xdotool and import. Stage ties both together: SetUp
 * lays out the folders and environment, start() launches the installed copy on that display, and
 * quit_all() stops clients through files in their version folders. SetUp must run before start(),
 * since it fills the environment and copies the program.
 */
#include "e2e/desktop.hpp"

#include "support/fixtures.hpp"
#include "support/tls.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ostrelin::test {

namespace {

// Going through a map leaves one entry per name, so a value in extra replaces the inherited one:
// DISPLAY=:0 with extra DISPLAY=:5 gives just DISPLAY=:5.
std::vector<std::string> environment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals != std::string::npos) all[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : extra)
        all[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : all)
        out.push_back(name + "=" + value);
    return out;
}

// The result points into texts, which must outlive it and stay unchanged while it is used. The
// closing null is how the spawned program finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Windows come and go while they are looked at: their errors are expected.
int ignore(Display*, XErrorEvent*) {
    return 0;
}

Display* x(void* display) {
    return static_cast<Display*>(display);
}

// Gives a property as text: bytes as they are, a 32-bit number in decimal, and an empty string
// when the property or the window is missing. The length 1024 counts 32-bit units, so at most 4096
// bytes are read.
std::string property(Display* display, Window window, const char* name) {
    Atom atom = XInternAtom(display, name, False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display, window, atom, 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
        // Xlib hands out format 32 items as unsigned long, even where that is 64 bits wide, so the
        // cast must not be to a 32-bit type.
        if (format == 32 && count > 0)
            out = std::to_string(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return out;
}

} // namespace

Program::Program(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& extra, const fs::path& directory) {
    std::vector<std::string> arguments(argv);
    std::vector<std::string> variables = environment(extra);
    auto args = pointers(arguments);
    auto envp = pointers(variables);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The change of directory happens in the child; the test's own current directory stays as it
    // is.
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    pid_t pid = 0;
    int code = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error code instead of setting errno.
    if (code != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(code));
    pid_ = pid;
}

Program::~Program() {
    // An ended child has been reaped by running(), and its pid may already belong to another
    // process, so it must not be signalled.
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    // Five seconds to end after SIGTERM, then SIGKILL; the second wait reaps the child so that no
    // zombie stays.
    if (!wait(5s)) {
        ::kill(pid_, SIGKILL);
        wait(5s);
    }
}

// Polls every 20 ms. An empty result means the child still runs; it is left running.
std::optional<int> Program::wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    return status_;
}

bool Program::running() {
    // A child can be reaped once, so the status is kept and later calls answer from it.
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    // An exit code of 3 gives 3; death by SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

int run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
        std::chrono::milliseconds timeout) {
    // On a timeout the throw below destroys program, which ends the command.
    Program program(argv, extra, fs::current_path());
    auto status = program.wait(timeout);
    if (!status) throw std::runtime_error(argv[0] + " did not end in time");
    return *status;
}

// The shell opens descriptor 3 on the file and then becomes Xvfb through exec, so the pid in
// server_ is the server's own and signals reach it.
Desktop::Desktop() {
    // Shared by every Desktop in this process; the counter gives each its own file, so an earlier
    // display's number is not read by mistake.
    static TempDir folder;
    static int desktops = 0;
    fs::path file = folder / ("display-" + std::to_string(++desktops));
    // Xvfb writes the display number it took once it accepts connections.
    server_.emplace(std::vector<std::string>{"/bin/sh", "-c",
                                             "exec Xvfb -displayfd 3 -screen 0 1280x800x24 "
                                             "-nolisten tcp 3>'" +
                                                 file.string() + "' 2>/dev/null"},
                    std::map<std::string, std::string>{}, folder.path());
    auto until = std::chrono::steady_clock::now() + 30s;
    std::string number;
    while (std::chrono::steady_clock::now() < until) {
        number = fs::exists(file) ? read_file(file) : "";
        // The newline shows that the number is complete: without it, a "1" could be the start of
        // "12". A server that has ended stops the wait early.
        if (number.find('\n') != std::string::npos || !server_->running()) break;
        std::this_thread::sleep_for(20ms);
    }
    if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number.substr(0, number.find('\n'));
    // The handler holds for the whole process. Xlib's default one would end the test when a window
    // vanishes between being listed and being queried.
    XSetErrorHandler(ignore);
    display_ = XOpenDisplay(name_.c_str());
    if (!display_) throw std::runtime_error("cannot connect to " + name_);
}

Desktop::~Desktop() {
    // The connection closes here, before the member server_ is destroyed and stops Xvfb.
    if (display_) XCloseDisplay(x(display_));
}

std::vector<Shown> Desktop::windows(int pid) const {
    Display* display = x(display_);
    Window root = DefaultRootWindow(display), parent, *children = nullptr;
    unsigned int count = 0;
    std::vector<Shown> out;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return out;
    for (unsigned int i = 0; i < count; ++i) {
        Window window = children[i];
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, window, &attributes) ||
            attributes.map_state != IsViewable)
            continue;
        XClassHint hint{};
        if (!XGetClassHint(display, window, &hint)) continue;
        bool ours = hint.res_name && std::string(hint.res_name) == "ostrelin-bootstrap";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        // property() turns the owner's pid into decimal text, so a window without one yields an
        // empty string and never matches.
        if (!ours || property(display, window, "_NET_WM_PID") != std::to_string(pid)) continue;
        out.push_back({window, property(display, window, "_NET_WM_NAME"), attributes.width,
                       attributes.height});
    }
    if (children) XFree(children);
    return out;
}

// Looks at least once, even with a zero timeout, and needs the exact title.
std::optional<Shown> Desktop::wait_for(int pid, const std::string& title,
                                       std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    do {
        for (const auto& shown : windows(pid))
            if (shown.title == title) return shown;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

void Desktop::close(unsigned long id) const {
    Display* display = x(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the message goes to the client that created the window, which
    // decides itself whether to close.
    XSendEvent(display, id, False, NoEventMask, &event);
    // XSendEvent merely queues the request; without the flush it could sit in Xlib's buffer.
    XFlush(display);
}

// Keys go to the focused window, so --sync waits for the focus to arrive before Return is sent.
void Desktop::press_return(unsigned long id) const {
    int status = run({"xdotool", "windowfocus", "--sync", std::to_string(id), "key", "Return"},
                     {{"DISPLAY", name_}}, 30s);
    if (status != 0) throw std::runtime_error("xdotool failed");
}

void Desktop::screenshot(unsigned long id, const fs::path& png) const {
    int status =
        run({"import", "-window", std::to_string(id), png.string()}, {{"DISPLAY", name_}}, 30s);
    if (status != 0) throw std::runtime_error("import failed");
}

fs::path program() {
    return build_dir() / "src" / "bootstrap" / "ostrelin-bootstrap";
}

fs::path client() {
    return build_dir() / "tests" / "support" / "client" / "OstrelinClient.exe";
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    // Asks once more, so a condition met during the last sleep still counts. done must therefore
    // bear repeated calls.
    return done();
}

// Counts newlines, so a last line still being written is left out: "a\nb" gives 1.
std::size_t lines(const fs::path& file) {
    if (!fs::exists(file)) return 0;
    std::string text = read_file(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool alive(int pid) {
    // Signal 0 checks for the process without disturbing it. Zero and negative values would
    // address process groups, hence the guard.
    return pid > 0 && ::kill(pid, 0) == 0;
}

void Stage::SetUp() {
    fs::create_directories(app);
    fs::create_directories(local);
    fs::create_directories(dir / "run");
    fs::copy_file(program(), app / "ostrelin-bootstrap");
    environment = {{"DISPLAY", desktop.name()},
                   {"LOCALAPPDATA", local.string()},
                   {"XDG_RUNTIME_DIR", (dir / "run").string()},
                   {"SSL_CERT_FILE", certificates().ca.string()},
                   {"NO_AT_BRIDGE", "1"},
                   {"GDK_BACKEND", "x11"},
                   {"no_proxy", "127.0.0.1,localhost"},
                   {"NO_PROXY", "127.0.0.1,localhost"}};
}

// The program's path comes last, so a wrapper of shell, "-c" and script receives it as $0. If the
// script ends in exec, the pid stays the one that windows() looks for.
std::unique_ptr<Program> Stage::start() {
    std::vector<std::string> argv = wrapper;
    argv.push_back((app / "ostrelin-bootstrap").string());
    return std::make_unique<Program>(argv, environment, app);
}

void Stage::quit_all() {
    if (!fs::exists(root / "versions")) return;
    for (const auto& version : fs::directory_iterator(root / "versions")) {
        // The file stays behind in each version folder, so it has to be removed before that
        // release is started again.
        write_file(version.path() / "quit", "");
        if (fs::exists(version.path() / "pid.txt")) {
            int pid = std::stoi(read_file(version.path() / "pid.txt"));
            // An expectation, not an assertion: one client that lingers does not keep the others
            // from being told to quit.
            EXPECT_TRUE(eventually([&] { return !alive(pid); }, 10s));
        }
    }
}

} // namespace ostrelin::test
