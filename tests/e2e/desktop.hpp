#pragma once
// What the end-to-end tests drive the real program with: child programs with
// their exit status, an X display of their own (Xvfb) on which windows are
// found by their class name and owner, closed, dismissed and photographed,
// and the folders and environment of one installed bootstrap.

#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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

// The built program, and the stand-in client that test releases hold.
std::filesystem::path program();
std::filesystem::path client();

// Waits for done, looking every few milliseconds, for limit at most.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// The lines of a file; none when it is missing.
std::size_t lines(const std::filesystem::path& file);

bool alive(int pid);

// One bootstrap installed in app, on a desktop of its own, with local as the
// parent of its data root, the test authority trusted and no proxy used.
class Stage : public ::testing::Test {
  public:
    TempDir dir;
    Desktop desktop;
    std::filesystem::path app = dir / "app", local = dir / "local";
    std::filesystem::path root = local / "OstrelinFRLauncher";
    std::map<std::string, std::string> environment;
    // Words put before the program's path (a shell that sets a limit).
    std::vector<std::string> wrapper;

    void SetUp() override;
    void TearDown() override { quit_all(); }

    std::unique_ptr<Program> start();
    // Ends every stand-in client still running, and waits for them.
    void quit_all();
};

} // namespace ostrelin::test
