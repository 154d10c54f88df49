#include "bootstrap/session.hpp"

#include "platform/files.hpp"

#include <system_error>
#include <type_traits>

namespace fs = std::filesystem;

namespace ostrelin::bootstrap {

namespace {

// Only a regular file (or a link to one) counts; a path that cannot be
// examined is taken as absent.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

} // namespace

Session::Session(Window& window, Queue& queue, const Updater& updater, Clock clock)
    : window_(window), queue_(queue), updater_(updater), clock_(std::move(clock)),
      ready_(fs::absolute(updater.root()) / "ready.txt") {}

bool Session::poll() {
    while (auto event = queue_.take())
        if (!apply(*event)) return false;
    if (process_) return supervise();
    return true;
}

bool Session::apply(Event& event) {
    return std::visit(
        [this](auto& item) {
            using Kind = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<Kind, Progress>) {
                window_.progress(item.percent);
                window_.status(item.text);
                return true;
            } else if constexpr (std::is_same_v<Kind, Failure>) {
                return end(item.message.c_str());
            } else {
                return start(item);
            }
        },
        event);
}

bool Session::start(Launch& launch) {
    release_ = std::move(launch.current);
    previous_ = std::move(launch.previous);
    window_.status(OPENING);
    try {
        process_ = this->launch(*release_);
    } catch (const std::system_error&) {
        return end(CANNOT_OPEN);
    }
    deadline_ = clock_() + DEADLINE;
    return true;
}

platform::Process Session::launch(const Release& candidate) const {
    platform::remove(ready_);
    auto folder = fs::absolute(updater_.folder(candidate.body));
    auto client = platform::executable(folder, CLIENT);
    // Arguments are UTF-8 (path::string() is the ANSI code page on Windows).
    std::u8string ready = ready_.u8string();
    return platform::Process::start(client, {"--ready-file", std::string(ready.begin(), ready.end())}, folder);
}

bool Session::supervise() {
    // Whether the client has ended is taken before the file is looked at: a
    // client that deletes the file as it exits is then never judged as one
    // that ended with it in place.
    bool ended = process_->ended();
    if (present(ready_)) {
        try {
            updater_.activate(*release_);
        } catch (const std::exception&) {
            // The record is written again on the next tick on which the file is
            // present; a client that has ended still ends the program, which
            // must not live on unseen.
        }
        window_.hide();
        if (!ended) return true;
        window_.destroy();
        return false;
    }
    if (ended || clock_() > deadline_) {
        if (!process_->ended()) {
            process_->terminate();
            // One that outlives the grace is recorded as failed all the same.
            process_->wait(GRACE);
        }
        return fall_back();
    }
    return true;
}

bool Session::fall_back() {
    bool again = false;
    try {
        updater_.fail(*release_);
        again = previous_ && previous_->serial() != release_->serial() &&
                updater_.checked(previous_->body);
    } catch (const std::exception&) {
        again = false;
    }
    if (!again) return end(CANNOT_START);
    release_ = *previous_;
    try {
        process_ = launch(*release_);
    } catch (const std::system_error&) {
        return end(CANNOT_OPEN);
    }
    deadline_ = clock_() + DEADLINE;
    window_.status(RESTORING);
    return true;
}

bool Session::end(const char* message) {
    window_.error(message);
    window_.destroy();
    return false;
}

} // namespace ostrelin::bootstrap
