#pragma once
// The log that support asks players for: one line per step, each with its UTC
// time. Writing a line never fails and never waits on stable storage, so a log
// that cannot be written changes nothing else.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ostrelin {

class Log {
  public:
    // Receives each whole line, time included, without its line end.
    using Sink = std::function<void(const std::string& line)>;

    // A log that keeps nothing.
    Log() = default;
    explicit Log(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}

    // Writes "TIME text"; whatever the sink throws is dropped.
    void operator()(std::string_view text) const;

    explicit operator bool() const { return sink_ != nullptr; }

  private:
    std::shared_ptr<const Sink> sink_;
};

// Largest size of the log file before it is rotated (1 MiB).
inline constexpr std::uint64_t LOG_LIMIT = 1'048'576;

// A sink that appends lines to file, safe between threads. Once the file has
// passed limit it becomes file + ".1" (replacing an older one) and a new file
// starts. A file that cannot be opened is tried again at the next line, which
// brings the few lines kept meanwhile; its folder is never created.
Log::Sink file_sink(const std::filesystem::path& file, std::uint64_t limit = LOG_LIMIT);

// "2026-12-16T19:20:13.042Z"
std::string utc(std::chrono::system_clock::time_point time);

// The text of a caught exception: its what(), or a note that it has none.
std::string cause(std::exception_ptr error);

// A URL as it may be written down: without a user name or password.
std::string shown_url(std::string_view url);

// Seconds and rate of a transfer: "2.41 s, 5.3 MiB/s".
std::string duration_and_rate(std::uint64_t bytes, std::chrono::steady_clock::duration took);

} // namespace ostrelin
