#pragma once
// What the end-to-end tests drive the real program with: child programs with
// their exit status, and an X display of their own (Xvfb) on which windows are
// found by their class name and owner, closed, dismissed and photographed.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrelin::test {

// A child program, killed by the destructor if it still runs.
class Program {
  public:
    // Starts argv[0] (a path) with the test's environment plus extra.
    Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
            const std::filesystem::path& directory);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    int pid() const { return pid_; }
    // The exit status once it has ended within timeout (128 + N for signal N).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();

  private:
    int pid_ = -1;
    std::optional<int> status_;
};

// Runs a command to its end (bounded) and returns its exit status.
int run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra = {},
        std::chrono::milliseconds timeout = std::chrono::seconds(60));

struct Shown {
    unsigned long id = 0;
    std::string title; // _NET_WM_NAME
    int width = 0, height = 0;
};

class Desktop {
  public:
    // Starts Xvfb on a free display number and connects to it.
    Desktop();
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // ":N", the value of DISPLAY for programs on this desktop.
    const std::string& name() const { return name_; }

    // The mapped top-level windows of class "ostrelin-bootstrap" owned by pid.
    std::vector<Shown> windows(int pid) const;
    // Waits (bounded) for a mapped window of pid titled title.
    std::optional<Shown>
    wait_for(int pid, const std::string& title,
             std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Asks the window to close, as a window manager's close button does.
    void close(unsigned long id) const;
    // Presses Return in the window (dismisses a message box).
    void press_return(unsigned long id) const;
    // Saves a picture of the window.
    void screenshot(unsigned long id, const std::filesystem::path& png) const;

  private:
    std::optional<Program> server_;
    std::string name_;
    void* display_ = nullptr;
};

} // namespace ostrelin::test
