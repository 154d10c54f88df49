#pragma once
// Progress display for the command-line tools: on a terminal one bar redrawn
// in place, otherwise plain lines now and then, so that logs stay short.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace ostrelin::publish {

class Meter {
  public:
    // terminal: whether out is an interactive terminal.
    Meter(std::ostream& out, bool terminal);
    // Ends a bar left unfinished (by an error), so that what follows starts on its own line.
    ~Meter();
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    // fraction from 0 to 1 and a status text. A terminal is redrawn at most
    // every 100 ms; otherwise a line is printed when another tenth is reached,
    // at most one a second, so that short runs print only their final line.
    void show(double fraction, std::string_view text);
    // Shows the final state and ends the line.
    void finish(std::string_view text);
    // A line of its own above the bar, which is drawn again below it.
    void note(std::string_view line);

  private:
    void draw(double fraction, std::string_view text);

    std::ostream& out_;
    bool terminal_;
    bool open_ = false;
    int tenth_ = -1;
    std::chrono::steady_clock::time_point last_;
    double fraction_ = 0;
    std::string text_;
};

// The progress of an update as players' window shows it: on a terminal the
// meter's bar with the status line, otherwise one line "NN% status" each time
// the whole percent or the status changes, so that logs show every stage.
class StatusLines {
public:
    StatusLines(std::ostream& out, bool terminal);
    void show(double percent, std::string_view text);
    // A line of its own (a log line), never run into the bar.
    void note(std::string_view line);
    // Ends a bar left on the terminal's line.
    void finish();

private:
    std::ostream& out_;
    bool terminal_;
    Meter meter_;
    int percent_ = -1;
    std::string text_;
    bool shown_ = false;
};

// "12/200 files, 230.5/512.0 MiB"
std::string counts(std::uint64_t files, std::uint64_t total_files, std::uint64_t bytes,
                   std::uint64_t total_bytes);

} // namespace ostrelin::publish
