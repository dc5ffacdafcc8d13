// A stand-in for the desktop's notification command and the real notification worker running
// it: each call appends its title and body as one line "title|body" to a file, then answers
// "open" as a click on "Apri" would, or fails for the title "fail".
#pragma once

#include "dezazo-rurodir/src/panels/notifications.hpp"

#include "testing/temp_dir.hpp"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pomeli::testnotify {

// Generous: a test only waits this long when what it guards is broken.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Holds the worker at its first hand-over to a waiter, so that a test can queue while the
// worker is known to be busy.
class Gate {
  public:
    notifications::WaiterStarter starter() {
        return [this](std::move_only_function<void()> waiter) {
            std::unique_lock lock(mutex_);
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            lock.unlock();
            return notifications::start_detached_waiter(std::move(waiter));
        };
    }
    void wait_entered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// Lets the worker go on however the test ends, before the notifier joins it.
struct ReleaseOnExit {
    Gate& gate;
    ~ReleaseOnExit() { gate.release(); }
};

class StandInNotifier {
  public:
    explicit StandInNotifier(
        notifications::WaiterStarter start_waiter = notifications::start_detached_waiter) {
        const std::filesystem::path script = dir_ / "notify-send";
        std::ofstream out(script);
        out << "#!/bin/sh\n"
            << "printf '%s|%s\\n' \"${10}\" \"${11}\" >> '" << (dir_ / "calls").string() << "'\n"
            << "case \"${10}\" in fail) exit 1 ;; esac\n"
            << "echo open\n";
        out.close();
        ::chmod(script.c_str(), 0755);
        auto started = notifications::start_notifications(
            notifications::NotifierConfig{script, std::move(start_waiter)});
        if (started)
            notifier_.emplace(std::move(*started));
    }
    ~StandInNotifier() {
        if (notifier_)
            notifications::stop_notifications(std::move(*notifier_));
        // The waiters of answered notifications end on their own, soon after the answer.
        wait_until([] { return notifications::live_waiter_count() == 0; });
    }

    bool running() const { return notifier_.has_value(); }
    notifications::NotifierHandle handle() const { return notifier_->handle(); }

    // Every call so far, in order, as "title|body".
    std::vector<std::string> calls() const {
        std::ifstream in(dir_ / "calls");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Waits until at least `count` calls were made.
    bool wait_for_calls(std::size_t count) const {
        return wait_until([&] { return calls().size() >= count; });
    }

  private:
    pomeli::testing::TempDir dir_;
    std::optional<notifications::Notifier> notifier_;
};

} // namespace pomeli::testnotify
