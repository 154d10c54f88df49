#pragma once
// Runs independent pieces of work on several threads.

#include "platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace ostrelin::parallel {

// Threads worth starting for work that keeps each one busy: one per core that
// this process may use, a few at most, since the disk soon becomes the limit.
inline std::size_t workers() {
    return std::clamp<std::size_t>(platform::processors(), 1, 8);
}

// Calls work(index, slot) once for every index below count, on up to threads
// threads (the caller's among them), taking indexes in rising order; slot
// tells the threads apart (0 to threads - 1), for state that each keeps of its
// own. work must not throw: a caller that needs an error keeps it per index
// and looks at them in order.
inline void each(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work,
                 std::size_t threads = workers()) {
    std::atomic<std::size_t> next{0};
    auto run = [&](std::size_t slot) {
        for (std::size_t i; (i = next.fetch_add(1)) < count;)
            work(i, slot);
    };
    std::vector<std::jthread> helpers;
    for (std::size_t slot = 1; slot < std::min(threads, count); ++slot)
        helpers.emplace_back(run, slot);
    run(0);
}

// The lowest index of a set that several threads add to.
class Lowest {
  public:
    explicit Lowest(std::size_t none) : value_(none) {}
    std::size_t get() const { return value_.load(); }
    void offer(std::size_t index) {
        for (std::size_t seen = value_.load(); index < seen && !value_.compare_exchange_weak(seen, index);) {
        }
    }

  private:
    std::atomic<std::size_t> value_;
};

} // namespace ostrelin::parallel
