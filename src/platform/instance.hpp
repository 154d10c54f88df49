#pragma once
// The single-instance guard: one bootstrap per user session.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ostrelin::platform {

// The name of the guard shared by every bootstrap of one user session.
inline constexpr std::string_view INSTANCE = "Local\\QuenvarOstrelinLauncher";

// Takes the guard named name for as long as the object lives (or until
// release). Only another process holding it counts as "already running" (on
// Windows also one whose guard this process may not open, such as an elevated
// one's); any other failure leaves the guard untaken and the start goes on.
// Never throws.
class Instance {
  public:
    explicit Instance(std::string_view name);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // True when another process already holds the guard.
    bool running() const { return running_; }
    // True while this process holds the guard.
    bool held() const { return handle_ != -1; }
    // Gives the guard up; the destructor does the same.
    void release();

  private:
    std::intptr_t handle_ = -1;
    bool running_ = false;
};

} // namespace ostrelin::platform
