#pragma once
// The UI thread's state and its tick: applying the worker's events to the
// window, then starting and watching the client.

#include "bootstrap/events.hpp"
#include "bootstrap/messages.hpp"
#include "bootstrap/window.hpp"
#include "platform/process.hpp"
#include "updater/renewal.hpp"
#include "updater/updater.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ostrelin::bootstrap {

// How long a started client has to create the ready file.
inline constexpr std::chrono::seconds DEADLINE{45};
// How often the client is watched.
inline constexpr std::chrono::milliseconds TICK{100};
// How long a terminated client is waited for.
inline constexpr std::chrono::seconds GRACE{5};
// How often the active record is looked at, by its size and time, while a
// ready client runs.
inline constexpr std::chrono::seconds LOOK{1};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Session {
  public:
    // clean: whether the data root is cleaned up after the client has been
    // started, which only the holder of the single-instance guard may do.
    // quiet: whether a ready client, the window hidden, is watched by a thread
    // of the session's own at the pace of the ticks, which then end until it
    // wakes the window: the toolkit's loop sleeps for the whole game, instead
    // of waking ten times a second.
    Session(Window& window, Queue& queue, const Updater& updater,
            Clock clock = std::chrono::steady_clock::now, bool clean = false,
            bool quiet = false);
    // Stops the watch, and waits for a clean-up and for the judging of a
    // failed client still running.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The tick: applies every queued event, oldest first, then watches the
    // client. False when no further tick is to be scheduled.
    bool poll();

    // Starts candidate's client, the ready file deleted first. Throws
    // std::system_error when the file cannot be deleted or the client started.
    platform::Process launch(const Release& candidate) const;

    const std::filesystem::path& ready() const { return ready_; }

    // Once a started release's client is ready and the active record holds
    // it, renewal puts the bootstrap program that release carries in place,
    // in the background (with clean only).
    void renew_with(const Renewal& renewal) { renewal_ = &renewal; }

  private:
    bool tick();
    bool apply(Event& event);
    bool start(Launch& launch);
    bool supervise();
    // Hands a ready, running client to the watch; false once it watches.
    bool watch();
    // The watch: the ready file, the process and the record, every TICK,
    // until the client ends, the file goes or the session stops.
    void watching();
    // Whether the ready file is there; with no answer (the file cannot be
    // examined), what the last tick found.
    bool ready_now();
    // Keeps the active record holding the ready release.
    void keep_active();
    void renew();
    void judge(std::string why);
    bool fall_back();
    bool end(const char* message, const std::string& cause = {});
    void clean(const std::optional<Json>& offered);

    Window& window_;
    Queue& queue_;
    const Updater& updater_;
    Clock clock_;
    std::filesystem::path ready_;

    std::optional<platform::Process> process_;
    std::optional<Release> release_;
    std::optional<Release> previous_;
    std::chrono::steady_clock::time_point deadline_{};
    // Whether the last tick found the ready file, so that readiness is
    // written down once, not on every tick.
    bool ready_seen_ = false;
    // Whether the active record could not be written, written down once.
    bool unwritten_ = false;
    // Whether the ready file could not be examined, written down once.
    bool unexamined_ = false;
    // Whether the active record holds the ready release, as it stood when it
    // was written or last looked at, and when it is looked at next: once it
    // holds it, a tick reads nothing.
    bool recorded_ = false;
    Stamp stamp_;
    std::chrono::steady_clock::time_point next_look_{};
    bool clean_ = false;
    std::thread cleaner_;
    const Renewal* renewal_ = nullptr;
    std::thread renewer_;
    bool quiet_ = false;
    std::thread watcher_;
    // What ended the watch with an error, rethrown by the next tick.
    std::exception_ptr watch_error_;
    std::mutex stop_lock_;
    std::condition_variable stop_signal_;
    bool stopping_ = false;

    // What became of a failed client, decided off the UI thread: whether the
    // previous release is to be started, or why not.
    struct Verdict {
        bool again = false;
        std::string reason;
    };
    std::future<Verdict> verdict_;
};

} // namespace ostrelin::bootstrap
