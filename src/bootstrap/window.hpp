#pragma once
// The program's one window and its boxes, behind which the toolkit stays: the
// window of each operating system is one implementation of this header.

#include <functional>
#include <memory>
#include <string>

namespace ostrelin::bootstrap {

inline constexpr const char* TITLE = "Ostrelin FR";

class Window {
  public:
    virtual ~Window() = default;

    virtual void status(const std::string& text) = 0;
    // Sets the bar, percent from 0 to 100.
    virtual void progress(double percent) = 0;
    // Hides the window for good.
    virtual void hide() = 0;
    // Destroys the window, which ends run.
    virtual void destroy() = 0;
    // A modal error box titled TITLE, owned by the window.
    virtual void error(const std::string& message) = 0;
    // Runs the event loop until the window is destroyed (by destroy or by the
    // user closing it). tick runs 100 ms after the loop starts and then 100 ms
    // after each tick that returns true; one returning false ends the ticks.
    virtual void run(std::function<bool()> tick) = 0;
    // Safe from any thread: when the ticks have ended, the next one runs at
    // once on the loop's thread and they go on as before. Nothing once the
    // window is destroyed.
    virtual void wake() = 0;
};

// Sets up the toolkit; once per process, before anything else in this header.
void toolkit(int& argc, char** argv);

// Boxes shown on their own, with no window, titled TITLE.
void information(const std::string& message);
void error(const std::string& message);

// Builds and shows the window, its status line reading status.
std::unique_ptr<Window> open(const std::string& status);

} // namespace ostrelin::bootstrap
