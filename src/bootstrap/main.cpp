// The bootstrap's entry: one instance per session, the configuration, the
// window, the worker that prepares the release and the tick that starts it.

#include "bootstrap/configuration.hpp"
#include "bootstrap/events.hpp"
#include "bootstrap/session.hpp"
#include "bootstrap/window.hpp"
#include "platform/instance.hpp"
#include "platform/places.hpp"
#include "platform/process.hpp"
#include "updater/updater.hpp"

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace ostrelin::bootstrap {

namespace {

// Everything the two threads share. It is never destroyed: when the window
// closes during a download the process ends under a worker that is still
// using the Updater and the queue.
struct Program {
    platform::Instance guard{platform::INSTANCE};
    Queue queue;
    std::optional<Updater> updater;
    std::unique_ptr<Window> window;
    std::optional<Session> session;
};

// The worker: one preparation, then exactly one "launch" or "error".
void work(const Updater& updater, Queue& queue) {
    try {
        auto [current, previous] = updater.prepare();
        queue.push(Launch{std::move(current), std::move(previous)});
    } catch (...) {
        queue.push(Failure{UNAVAILABLE});
    }
}

// Ends the process without running destructors under the worker.
[[noreturn]] void leave(Program& program) {
    program.guard.release();
    std::_Exit(0); // quick_exit without handlers; the Windows run-time has no quick_exit
}

std::optional<Configuration> configured() {
    try {
        return load(platform::resources() / CONFIGURATION);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace
} // namespace ostrelin::bootstrap

int main(int argc, char** argv) {
    using namespace ostrelin;
    using namespace ostrelin::bootstrap;
    platform::load_from_system_only(); // before anything loads a library
    static Program& program = *new Program;
    toolkit(argc, argv);
    if (program.guard.running()) {
        information(ALREADY_OPEN);
        leave(program);
    }

    auto settings = configured();
    auto parent = platform::local_data();
    std::error_code ignored;
    if (!settings || !parent || !fs::is_directory(*parent, ignored)) {
        error(CANNOT_START);
        leave(program);
    }

    program.window = open(SEARCHING);
    Window& window = *program.window;
    try {
        Queue& queue = program.queue;
        program.updater.emplace(
            *parent / "OstrelinFRLauncher", settings->public_key,
            [&queue](double percent, const std::string& text) {
                queue.push(Progress{percent, text});
            },
            settings->downloads_base.value_or(std::string(BASE)));
    } catch (const std::exception&) {
        window.error(CANNOT_START);
        window.destroy();
        leave(program);
    }

    std::thread([] { work(*program.updater, program.queue); }).detach();
    Session& session = program.session.emplace(window, program.queue, *program.updater);
    window.run([&session] { return session.poll(); });
    leave(program);
}
