/*
 * Draws progress in one of two ways, chosen by the terminal flag given at construction. On a
 * terminal, show redraws a single line in place and leaves it open until finish or the destructor
 * ends it; elsewhere whole lines are printed, thinned by time and by change. Meter remembers the
 * last state drawn, so that note can put the bar back below its line. StatusLines hands its
 * terminal drawing and notes to a Meter of its own.
 */
#include "release/progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ostrelin::publish {

namespace {

constexpr int WIDTH = 30;
constexpr auto INTERVAL = std::chrono::milliseconds(100);
constexpr auto PLAIN_INTERVAL = std::chrono::seconds(1);

} // namespace

Meter::Meter(std::ostream& out, bool terminal)
    : out_(out), terminal_(terminal), last_(std::chrono::steady_clock::now()) {}

Meter::~Meter() {
    if (open_) out_ << '\n' << std::flush;
}

void Meter::show(double fraction, std::string_view text) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (terminal_) {
        auto now = std::chrono::steady_clock::now();
        // The first call draws at once because open_ is still false; later calls inside the
        // interval are dropped, not queued.
        if (open_ && now - last_ < INTERVAL) return;
        last_ = now;
        draw(fraction, text);
        return;
    }
    // A line for each further tenth, but not more than one a second; the last
    // line is finish's.
    int tenth = static_cast<int>(std::floor(fraction * 10));
    auto now = std::chrono::steady_clock::now();
    // last_ starts at construction, so nothing is printed in the first second. With tenth_ at 3, a
    // fraction of 0.58 gives 5 and prints; the skipped 4 is not made up for.
    if (tenth <= tenth_ || tenth >= 10 || now - last_ < PLAIN_INTERVAL) return;
    tenth_ = tenth;
    last_ = now;
    draw(fraction, text);
}

void Meter::finish(std::string_view text) {
    draw(1.0, text);
    if (terminal_) out_ << '\n';
    open_ = false;
    out_ << std::flush;
}

void Meter::note(std::string_view line) {
    if (!open_) {
        out_ << line << '\n' << std::flush;
        return;
    }
    out_ << "\r\x1b[K" << line << '\n';
    draw(fraction_, text_);
}

void Meter::draw(double fraction, std::string_view text) {
    fraction_ = fraction;
    text_ = text;
    char percent[16];
    std::snprintf(percent, sizeof percent, "%5.1f%%", fraction * 100);
    if (terminal_) {
        // The fraction must lie in 0 to 1, or WIDTH - filled could go negative and convert to a
        // huge length; 0.5 gives 15 of each character.
        int filled = static_cast<int>(fraction * WIDTH);
        // Carriage return, then erase the rest of the old line.
        out_ << '\r' << '[' << std::string(static_cast<std::size_t>(filled), '#')
             << std::string(static_cast<std::size_t>(WIDTH - filled), '.') << "] " << percent
             << "  " << text << "\x1b[K" << std::flush;
        // Plain output leaves open_ false, so note and the destructor emit no bar handling there.
        open_ = true;
    } else {
        out_ << percent << "  " << text << '\n';
    }
}

StatusLines::StatusLines(std::ostream& out, bool terminal)
    : out_(out), terminal_(terminal), meter_(out, terminal) {}

void StatusLines::show(double percent, std::string_view text) {
    shown_ = true;
    if (terminal_) {
        meter_.show(percent / 100, text);
        return;
    }
    int whole = static_cast<int>(std::floor(std::clamp(percent, 0.0, 100.0)));
    // 41.2 and 41.9 both floor to 41, so the second prints only if the status differs.
    if (whole == percent_ && text == text_) return;
    percent_ = whole;
    text_ = text;
    out_ << whole << "% " << text << '\n' << std::flush;
}

void StatusLines::note(std::string_view line) {
    if (terminal_)
        meter_.note(line);
    else
        out_ << line << '\n' << std::flush;
}

void StatusLines::finish() {
    if (terminal_ && shown_) out_ << '\n' << std::flush;
}

std::string counts(std::uint64_t files, std::uint64_t total_files, std::uint64_t bytes,
                   std::uint64_t total_bytes) {
    constexpr double MIB = 1024.0 * 1024.0;
    char text[96];
    std::snprintf(text, sizeof text, "%llu/%llu files, %.1f/%.1f MiB",
                  static_cast<unsigned long long>(files),
                  static_cast<unsigned long long>(total_files), static_cast<double>(bytes) / MIB,
                  static_cast<double>(total_bytes) / MIB);
    return text;
}

} // namespace ostrelin::publish
