#pragma once
// The records that the worker hands to the UI thread, and the queue between them.

#include "updater/updater.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ostrelin::bootstrap {

// ("progress", percent, text): percent from 0 to 100, not rounded.
struct Progress {
    double percent = 0;
    std::string text;
};

// ("error", message): the preparation failed.
struct Failure {
    std::string message;
    // The error behind it, for the log only.
    std::string cause{};
};

// ("launch", current, previous): the release to start and the one to fall back to.
struct Launch {
    Release current;
    std::optional<Release> previous;
    // The body that "stable.json" offered, when one was verified: what the
    // clean-up after the start keeps beside the two releases.
    std::optional<Json> offered{};
};

using Event = std::variant<Progress, Failure, Launch>;

// An unbounded first-in first-out queue, safe between threads.
class Queue {
  public:
    void push(Event event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    // The oldest event, or none when the queue is empty; never blocks.
    std::optional<Event> take() {
        std::lock_guard lock(mutex_);
        if (events_.empty()) return std::nullopt;
        Event event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

  private:
    std::mutex mutex_;
    std::deque<Event> events_;
};

} // namespace ostrelin::bootstrap
