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

// An exclusive lock on the file at path, created when missing and never
// through a link, for as long as the object lives: what keeps two bootstraps
// of one user (two sessions) off one data root. Only another holder counts as
// "already running" (another Lock of this process too); any other failure
// leaves it untaken. Never inherited by a child; never throws.
class Lock {
  public:
    explicit Lock(const std::filesystem::path& path);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    bool running() const { return running_; }
    bool held() const { return handle_ != -1; }

  private:
    std::intptr_t handle_ = -1;
    bool running_ = false;
};

} // namespace ostrelin::platform
