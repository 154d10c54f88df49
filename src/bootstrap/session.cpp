#include "bootstrap/session.hpp"

#include "platform/files.hpp"
#include "platform/utf8.hpp"

#include <exception>
#include <future>
#include <system_error>
#include <type_traits>
#include <utility>

namespace fs = std::filesystem;

namespace ostrelin::bootstrap {

Session::Session(Window& window, Queue& queue, const Updater& updater, Clock clock, bool clean,
                 bool quiet)
    : window_(window), queue_(queue), updater_(updater), clock_(std::move(clock)),
      ready_(updater.data().ready()), clean_(clean), quiet_(quiet) {}

Session::~Session() {
    {
        std::lock_guard lock(stop_lock_);
        stopping_ = true;
    }
    stop_signal_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    // Its work uses the Updater; it ends within the grace and one check.
    if (verdict_.valid()) verdict_.wait();
    if (cleaner_.joinable()) cleaner_.join();
    if (renewer_.joinable()) renewer_.join();
}

bool Session::poll() {
    // Nothing may leave the toolkit's timer handler: an error of the process
    // functions, or any other, ends the program as a failed supervision does.
    try {
        return tick();
    } catch (...) {
        return end(CANNOT_START, cause(std::current_exception()));
    }
}

bool Session::tick() {
    // A tick after the watch finds what woke it for itself.
    if (watcher_.joinable()) {
        watcher_.join();
        if (auto error = std::exchange(watch_error_, nullptr)) std::rethrow_exception(error);
    }
    while (auto event = queue_.take())
        if (!apply(*event)) return false;
    if (verdict_.valid()) return fall_back();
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
                return end(item.message.c_str(), item.cause);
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
    ready_seen_ = false;
    recorded_ = false;
    try {
        process_ = this->launch(*release_);
    } catch (const std::system_error& failure) {
        return end(CANNOT_OPEN, failure.what());
    }
    deadline_ = clock_() + DEADLINE;
    clean(launch.offered);
    return true;
}

platform::Process Session::launch(const Release& candidate) const {
    platform::remove(ready_);
    auto folder = fs::absolute(updater_.folder(candidate.body));
    auto client = platform::executable(folder, CLIENT);
    // Arguments are UTF-8 (path::string() is the ANSI code page on Windows).
    auto process =
        platform::Process::start(client, {"--ready-file", platform::utf8(ready_)}, folder);
    updater_.log()("client: started " + named(candidate) + ", process " +
                   std::to_string(process.id()));
    return process;
}

void Session::clean(const std::optional<Json>& offered) {
    const Log& log = updater_.log();
    if (!clean_ || cleaner_.joinable()) return;
    if (!offered) {
        log("clean-up: skipped, this start had no verified stable.json");
        return;
    }
    // In the background: the start is never delayed by it. Interrupted when
    // the program ends, it is continued by the next start.
    cleaner_ =
        std::thread([this, log, current = release_->body,
                     previous = previous_ ? std::optional<Json>(previous_->body) : std::nullopt,
                     offer = *offered] {
            try {
                updater_.clean(current, previous, offer);
            } catch (...) {
                log("clean-up: stopped, " + cause(std::current_exception()));
            }
        });
}

void Session::renew() {
    if (!renewal_ || !clean_ || renewer_.joinable()) return;
    // Never in the client's way: it is running, and a renewal cut short by the
    // program's end leaves a program that starts.
    renewer_ = std::thread([this, release = *release_] { renewal_->renew(release); });
}

bool Session::supervise() {
    // Whether the client has ended is taken before the file is looked at: a
    // client that deletes the file as it exits is then never judged as one
    // that ended with it in place.
    bool ended = process_->ended();
    if (ready_now()) {
        if (!ready_seen_) updater_.log()("client: ready, " + named(*release_));
        ready_seen_ = true;
        keep_active();
        window_.hide();
        if (!ended) return watch();
        updater_.log()("client: ended with its ready file in place; the bootstrap ends");
        window_.destroy();
        return false;
    }
    if (ready_seen_) updater_.log()("client: the ready file has gone, " + named(*release_));
    ready_seen_ = false;
    if (ended || clock_() > deadline_)
        judge(ended ? "ended without the ready file"
                    : "no ready file within " + std::to_string(DEADLINE.count()) + " s");
    return true;
}

bool Session::watch() {
    if (!quiet_) return true;
    try {
        watcher_ = std::thread([this] { watching(); });
    } catch (const std::system_error& failure) {
        // The ticks watch as well, at the toolkit's cost.
        updater_.log()(std::string("client: watched by the ticks, ") + failure.what());
        quiet_ = false;
        return true;
    }
    return false;
}

void Session::watching() {
    try {
        std::unique_lock lock(stop_lock_);
        while (!stop_signal_.wait_for(lock, TICK, [this] { return stopping_; })) {
            if (process_->ended() || !ready_now()) break;
            keep_active();
        }
        if (stopping_) return;
    } catch (...) {
        watch_error_ = std::current_exception();
    }
    window_.wake();
}

bool Session::ready_now() {
    // Only a regular file (or a link to one) counts. One that a scanner or the
    // client holds for a moment may not be examinable: taking that for absent
    // would end a client that came up long ago once its deadline has passed.
    try {
        const bool ready = platform::examine(ready_, true).kind == platform::Entry::Kind::regular;
        unexamined_ = false;
        return ready;
    } catch (const std::system_error& failure) {
        if (!unexamined_)
            updater_.log()(std::string("client: the ready file cannot be examined, ") +
                           (ready_seen_ ? "still taken as present: " : "still taken as absent: ") +
                           failure.what());
        unexamined_ = true;
        return ready_seen_;
    }
}

void Session::keep_active() {
    const auto now = clock_();
    try {
        if (recorded_) {
            if (now < next_look_) return;
            next_look_ = now + LOOK;
            if (updater_.data().stamp() == stamp_) return;
            updater_.log()("active record: changed on disk, written again if need be");
        }
        updater_.activate(*release_);
        stamp_ = updater_.data().stamp();
        recorded_ = true;
        next_look_ = now + LOOK;
        unwritten_ = false;
        // The program renewed with checks this installation by the record: a
        // renewal before it would refuse that program for what it cannot see.
        renew();
    } catch (const std::exception& failure) {
        // Tried again on the next tick on which the file is present; a client
        // that has ended still ends the program, which must not live on unseen.
        if (!unwritten_)
            updater_.log()(std::string("active record not written: ") + failure.what());
        unwritten_ = true;
        recorded_ = false;
    }
}

void Session::judge(std::string why) {
    bool restorable = previous_ && previous_->serial() != release_->serial();
    std::string refusal = !previous_   ? "no previous release"
                          : restorable ? "the previous release is damaged"
                                       : "the previous release is this one";
    // The player sees at once what the next seconds are for.
    if (restorable) window_.status(RESTORING);
    // Waiting for a terminated client and reading the whole previous release
    // take seconds: they run on a thread of their own, and the ticks keep the
    // window answering until fall_back finds the verdict. The work has copies
    // of its own, so nothing it reads changes under it. Where no thread can be
    // started, the work runs on this thread when the verdict is taken, rather
    // than leaving the client running unjudged.
    verdict_ = std::async(
        std::launch::async | std::launch::deferred,
        [this, process = std::move(*process_), failed = *release_,
         previous = restorable ? std::optional<Json>(previous_->body) : std::nullopt,
         why = std::move(why), refusal = std::move(refusal)]() mutable {
            if (!process.ended()) {
                process.terminate();
                // One that outlives the grace is recorded as failed all the same.
                why += process.wait(GRACE) ? ", terminated"
                                           : ", still running " + std::to_string(GRACE.count()) +
                                                 " s after it was terminated";
            }
            updater_.log()("client: failed, " + named(failed) + ", " + why);
            Verdict verdict;
            try {
                updater_.fail(failed);
                verdict.again = previous && updater_.checked(*previous);
            } catch (const std::exception& failure) {
                verdict.reason = failure.what();
            }
            if (!verdict.again && verdict.reason.empty()) verdict.reason = std::move(refusal);
            return verdict;
        });
    process_.reset();
}

bool Session::fall_back() {
    if (verdict_.wait_for(std::chrono::seconds(0)) == std::future_status::timeout) return true;
    // An error of the process functions in the work reaches poll from here.
    Verdict verdict = verdict_.get();
    if (!verdict.again) return end(CANNOT_START, verdict.reason);
    release_ = *previous_;
    updater_.log()("client: falling back to " + named(*release_));
    ready_seen_ = false;
    recorded_ = false;
    try {
        process_ = launch(*release_);
    } catch (const std::system_error& failure) {
        return end(CANNOT_OPEN, failure.what());
    }
    deadline_ = clock_() + DEADLINE;
    return true;
}

bool Session::end(const char* message, const std::string& cause) {
    updater_.log()(std::string("box: ") + message + (cause.empty() ? "" : " (" + cause + ")"));
    window_.error(message);
    window_.destroy();
    return false;
}

} // namespace ostrelin::bootstrap
