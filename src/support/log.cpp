/*
 * Turns each text into one UTC-stamped line for a sink, and formats times, errors, URLs and
 * transfer rates. The file sink is a closure whose copies share one Journal, which opens its file
 * at the first line, holds early lines back until that works, and rotates by size. Failures leave
 * the journal as exceptions and pass through the sink to Log::operator(), where they are dropped.
 */
#include "support/log.hpp"

#include "platform/files.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace ostrelin {

void Log::operator()(std::string_view text) const {
    if (!sink_) return;
    try {
        std::string line = utc(std::chrono::system_clock::now());
        line += ' ';
        line += text;
        (*sink_)(line);
    } catch (...) {
        // A log that cannot be written never changes what the program does.
    }
}

namespace {

// Further lines are dropped while the file cannot be opened, so the oldest ones survive and memory
// stays bounded.
constexpr std::size_t WAITING = 16;

// The mutex guards everything below it; open and rotate take no lock themselves and must be called
// with it held, as write does.
struct Journal {
    std::mutex mutex;
    fs::path path;
    std::uint64_t limit = 0;
    std::optional<platform::File> file;
    std::uint64_t size = 0;
    // Lines written before the file could be opened (the first start's
    // opening lines come before the data root exists), a few at most.
    std::vector<std::string> waiting;

    // Appending keeps what an earlier run wrote, so size starts at the present length of the file
    // and not at zero.
    void open() {
        file.emplace(path, platform::File::Mode::append);
        size = file->size();
    }

    // The full file becomes the one older copy.
    void rotate() {
        file.reset();
        fs::path older = path;
        older += ".1";
        platform::remove(older);
        platform::rename(path, older);
    }

    void write(const std::string& line) {
        std::lock_guard lock(mutex);
        std::string text;
        if (!file) {
            try {
                open();
            } catch (...) {
                if (waiting.size() < WAITING) waiting.push_back(line);
                throw;
            }
            for (const auto& early : waiting)
                text += early + '\n';
            waiting.clear();
        }
        // Tested before the line is added, so one write may carry the file past limit: with limit
        // 100 and size 99 the line still goes in, and the next one rotates.
        if (size >= limit) {
            rotate();
            open();
        }
        text += line + '\n';
        try {
            file->write(text.data(), text.size());
        } catch (...) {
            file.reset(); // opened afresh for the next line
            throw;
        }
        size += text.size();
    }
};

} // namespace

Log::Sink file_sink(const fs::path& file, std::uint64_t limit) {
    auto journal = std::make_shared<Journal>();
    journal->path = file;
    journal->limit = limit;
    return [journal](const std::string& line) { journal->write(line); };
}

std::string utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto ms = floor<milliseconds>(time);
    // Rounding down keeps the clock part from being negative before 1970: -1 ms falls on day -1
    // and gives 1969-12-31T23:59:59.999Z.
    auto day = floor<days>(ms);
    year_month_day date{day};
    hh_mm_ss clock{ms - day};
    char text[32];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

std::string cause(std::exception_ptr error) {
    try {
        // A null pointer throws nothing and falls through to the fixed text below.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
    }
    return "an error without a description";
}

std::string shown_url(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    auto authority = scheme + 3;
    auto end = url.find_first_of("/?#", authority);
    auto at = url.rfind('@', end == std::string_view::npos ? url.size() : end);
    if (at == std::string_view::npos || at < authority) return std::string(url);
    return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

std::string duration_and_rate(std::uint64_t bytes, std::chrono::steady_clock::duration took) {
    double seconds = std::chrono::duration<double>(took).count();
    // A transfer too short for the clock to measure shows a rate of 0 instead of dividing by zero.
    double rate = seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / seconds : 0;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f s, %.1f MiB/s", seconds, rate);
    return text;
}

} // namespace ostrelin
