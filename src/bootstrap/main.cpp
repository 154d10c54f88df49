// The bootstrap's entry: one instance per session, the configuration, the
// window, the worker that prepares the release and the tick that starts it.

#include "bootstrap/configuration.hpp"
#include "bootstrap/events.hpp"
#include "bootstrap/session.hpp"
#include "bootstrap/window.hpp"
#include "platform/elevation.hpp"
#include "platform/files.hpp"
#include "platform/instance.hpp"
#include "platform/places.hpp"
#include "platform/process.hpp"
#include "updater/renewal.hpp"
#include "updater/updater.hpp"

#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace ostrelin::bootstrap {

namespace {

// Everything the two threads share. It is never destroyed: when the window
// closes during a download the process ends under a worker that is still
// using the Updater and the queue.
struct Program {
    platform::Instance guard{platform::INSTANCE};
    std::optional<platform::Lock> lock;
    Queue queue;
    std::optional<Updater> updater;
    std::unique_ptr<Window> window;
    std::optional<Session> session;
    std::optional<Renewal> renewal;
};

// The worker: one preparation, then exactly one "launch" or "error".
void work(const Updater& updater, Queue& queue) {
    try {
        auto [current, previous] = updater.prepare();
        queue.push(Launch{std::move(current), std::move(previous), updater.offered()});
    } catch (...) {
        queue.push(Failure{UNAVAILABLE, cause(std::current_exception())});
    }
}

// The guard is the session's, the data root the user's: two sessions of one
// user (a desktop and a remote one) would run two bootstraps on one data root,
// which the lock held on a file in it keeps apart. With create, a missing data
// root is made for it; without, it waits for one.
void lock_data_root(Program& program, const fs::path& parent, bool create) {
    if (program.lock || program.guard.running()) return;
    const DataRoot root = DataRoot::in(parent);
    try {
        if (platform::examine(root.path(), true).kind != platform::Entry::Kind::folder) {
            if (!create) return;
            root.create();
        }
    } catch (const std::exception&) {
        return; // the Updater's construction reports it
    }
    program.lock.emplace(root.lock());
}

// Whether another bootstrap of this session, or of this data root, runs.
bool second(const Program& program) {
    return program.guard.running() || (program.lock && program.lock->running());
}

// Ends the process without running destructors under the worker or the
// clean-up. The guard goes with the process, after every thread has stopped,
// so no clean-up ever runs without it.
[[noreturn]] void leave() {
    platform::leave(0);
}

// A box shown on its own, before the window exists, and the program's end.
[[noreturn]] void refuse(const Log& log, const char* message, const std::string& why) {
    log(std::string("box: ") + message + " (" + why + ")");
    error(message);
    leave();
}

// The check mode, for the bootstrap that renews itself with this program:
// this program's version, then whether it reads this installation (its
// configuration, and the active record verified with it). No guard, no log,
// nothing written; status 0 when both hold. Started with raised rights it
// reads nothing at all: they would reach what the user may not read.
[[noreturn]] void check() {
    try {
        if (platform::elevated()) throw std::runtime_error("started with raised rights");
    } catch (const std::exception& failure) {
        platform::say(std::string("refused: ") + failure.what() + "\n");
        platform::leave(1);
    }
    platform::say(announced(OSTRELIN_VERSION) + "\n");
    try {
        const Configuration settings = load(platform::resources() / CONFIGURATION);
        const auto parent = platform::local_data(false);
        if (!parent) throw std::runtime_error("no folder for the data root");
        const DataRoot root = DataRoot::in(*parent);
        const std::optional<Release> active =
            recorded(root, release_key(root, settings.public_key, Log()));
        if (!active) throw std::runtime_error("no active release");
        platform::say("active: " + named(*active) + "\n");
        leave();
    } catch (const std::exception& failure) {
        platform::say(std::string("refused: ") + failure.what() + "\n");
        platform::leave(1);
    }
}

// Started elevated, the program hands over to a restart with the user's own
// rights and ends, before it takes the guard or writes anything; where no
// such restart can be, it shows the box and still writes nothing. The causes
// go to the standard error only.
void unelevated(int argc, char** argv) {
    auto said = [](const std::string& why) { std::cerr << "ostrelin-bootstrap: " << why << '\n'; };
    auto start = platform::Start::refused;
    try {
        const bool raised = platform::elevated();
        const bool shell = raised && platform::shell_unelevated();
        if (raised && !shell) said("elevated, and no shell without elevation runs");
        start = platform::start_as(raised, shell, [&] {
            try {
                platform::restart_through_shell();
                return true;
            } catch (const std::exception& failure) {
                said(failure.what());
                return false;
            }
        });
    } catch (const std::exception& failure) {
        said(failure.what());
    }
    if (start == platform::Start::restarted) leave();
    if (start == platform::Start::refused) {
        try {
            toolkit(argc, argv);
            error(CANNOT_START);
        } catch (const std::exception& failure) {
            said(failure.what());
        }
        leave();
    }
}

} // namespace
} // namespace ostrelin::bootstrap

int main(int argc, char** argv) {
    using namespace ostrelin;
    using namespace ostrelin::bootstrap;
    platform::load_from_system_only(); // before anything loads a library
    platform::settle_heap();
    if (platform::arguments(argc, argv) == std::vector<std::string>{"--check"}) check();
    unelevated(argc, argv);
    static Program& program = *new Program;
    auto parent = platform::local_data();
    if (parent) lock_data_root(program, *parent, false);

    // Only the bootstrap that holds the guard writes the log: a second start
    // changes nothing on disk.
    Log log;
    if (parent && !second(program)) log = Log(file_sink(DataRoot::in(*parent).log()));
    log(std::string("start: ostrelin-bootstrap ") + OSTRELIN_VERSION);

    try {
        toolkit(argc, argv);
    } catch (const std::exception& failure) {
        // No display, or no window class: nothing can be shown.
        log(std::string("end: no window can be shown (") + failure.what() + ")");
        leave();
    }
    if (second(program)) {
        information(ALREADY_OPEN);
        leave();
    }

    Configuration settings;
    try {
        settings = load(platform::resources() / CONFIGURATION);
    } catch (const std::exception& failure) {
        refuse(log, CANNOT_START, std::string("configuration: ") + failure.what());
    }
    if (!parent) refuse(log, CANNOT_START, "no folder for the data root");
    try {
        if (platform::examine(*parent, true).kind != platform::Entry::Kind::folder)
            refuse(log, CANNOT_START, "the data root's folder is missing: " + parent->string());
    } catch (const std::system_error& failure) {
        refuse(log, CANNOT_START, std::string("the data root's folder: ") + failure.what());
    }
    // A first start: its data root is made now, and may be another session's
    // bootstrap's by then.
    lock_data_root(program, *parent, true);
    if (second(program)) {
        information(ALREADY_OPEN);
        leave();
    }

    try {
        program.window = open(SEARCHING);
    } catch (const std::exception& failure) {
        log(std::string("end: the window cannot be created (") + failure.what() + ")");
        leave();
    }
    Window& window = *program.window;
    try {
        Queue& queue = program.queue;
        program.updater.emplace(
            DataRoot::in(*parent).path(), settings.public_key,
            [&queue](double percent, const std::string& text) {
                queue.push(Progress{percent, text});
            },
            settings.downloads_base.value_or(std::string(BASE)));
    } catch (const std::exception& failure) {
        log(std::string("box: ") + CANNOT_START + " (data root: " + failure.what() + ")");
        window.error(CANNOT_START);
        window.destroy();
        leave();
    }
    program.updater->logging(log);
    // Only the holder of the guard touches the program's folder.
    if (program.guard.held()) {
        try {
            program.renewal.emplace(*program.updater, platform::program(), OSTRELIN_VERSION);
            program.renewal->tidy();
        } catch (const std::exception& failure) {
            log(std::string("bootstrap: no renewal, the program is not found: ") + failure.what());
        }
    }

    std::thread([] { work(*program.updater, program.queue); }).detach();
    Session& session =
        program.session.emplace(window, program.queue, *program.updater,
                                std::chrono::steady_clock::now, program.guard.held(), true);
    if (program.renewal) session.renew_with(*program.renewal);
    window.run([&session] { return session.poll(); });
    log("end");
    leave();
}
