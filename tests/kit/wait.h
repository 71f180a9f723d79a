// Waiting on a condition with a generous time-out instead of a fixed sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace waiting {

constexpr int kWaitMs = 10000;  // generous time-out of every wait

// Checks condition() every few milliseconds until it holds (true) or
// timeoutMs have passed (false).
template <typename Condition>
bool waitFor(Condition condition, int timeoutMs = kWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A one-way gate: threads wait until some thread opens it.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> guard(lock);
            opened = true;
        }
        changed.notify_all();
    }
    bool wait(int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return opened; });
    }
    bool isOpen() {
        std::lock_guard<std::mutex> guard(lock);
        return opened;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool opened = false;
};

}  // namespace waiting
