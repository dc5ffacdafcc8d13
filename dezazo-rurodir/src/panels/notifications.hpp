// The desktop notification worker: one thread that runs the notification command for each
// request the window queues, and short-lived waiter threads that wait for the user's click.
// The window's side never waits: it tries to queue, reads and bumps atomics, and takes the
// room of a clicked notification from a slot.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/channel.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

// The window's account state has its own `NotificationRequest` (the record an account's events
// produce); the worker's requests live in their own namespace so that both can be seen at once.
namespace pomeli::notifications {

using domain::AccountId;
using domain::RoomKey;

// The desktop's command-line notification client, the command the program runs.
inline constexpr std::string_view notify_send_path = "/usr/bin/notify-send";

inline constexpr std::string_view worker_thread_name = "matrix-notifications";
// Linux keeps 15 bytes of a thread's name.
inline constexpr std::string_view worker_thread_os_name = "matrix-notific";

// At most this many notification processes are watched for a click at once.
inline constexpr unsigned max_live_waiters = 4;

// The account a notification belongs to, shown as its title; only set when several accounts
// are configured.
struct AccountTag {
    AccountId id = 0;
    std::string label;
};

struct NotificationRequest {
    // Absent when the count is not to be shown.
    std::optional<std::uint64_t> unread;
    RoomKey room;
    std::optional<AccountTag> account;
};

// What a clicked notification leaves for the window: the account is present exactly when the
// request carried an account tag.
struct PendingOpen {
    std::optional<AccountId> account;
    RoomKey room;

    friend bool operator==(const PendingOpen&, const PendingOpen&) = default;
};

// Runs one waiter on a thread of its own, detached. False when no thread could be made; the
// waiter has then been dropped without running.
using WaiterStarter = std::function<bool(std::move_only_function<void()>)>;

// The starter the program uses: a detached `std::thread`.
bool start_detached_waiter(std::move_only_function<void()> waiter);

struct NotifierConfig {
    // Absolute; run as it is, never looked up on the executable path.
    std::filesystem::path command{notify_send_path};
    WaiterStarter start_waiter = start_detached_waiter;
};

struct NotifierState;
class Notifier;

// The window's part of the notifier: a sending end of the request queue, the pending-open slot,
// the generation and the failed flag. Copies are further sending ends.
class NotifierHandle {
  public:
    NotifierHandle(const NotifierHandle& other);
    NotifierHandle(NotifierHandle&& other) noexcept = default;
    NotifierHandle& operator=(NotifierHandle other) noexcept;
    ~NotifierHandle();

  private:
    friend class Notifier;
    friend std::expected<Notifier, std::error_code> start_notifications(NotifierConfig);
    friend bool notifier_send(const NotifierHandle&, NotificationRequest);
    friend std::optional<PendingOpen> take_pending_open(const NotifierHandle&);
    friend void advance_generation(const NotifierHandle&);
    friend bool notifier_failed(const NotifierHandle&);
    friend void set_notifier_alarm(const NotifierHandle&, engine::Waker);
    explicit NotifierHandle(std::shared_ptr<NotifierState> state);

    std::shared_ptr<NotifierState> state_;
};

// The worker as the program's entry function owns it until shutdown. Dropping a notifier whose
// worker still runs stops and joins it.
class Notifier {
  public:
    Notifier(Notifier&&) noexcept = default;
    Notifier& operator=(Notifier&&) = delete;
    ~Notifier();

    // A further handle for the window.
    NotifierHandle handle() const { return sender_; }
    // Tells the worker to end once the request in hand, if any, is finished; queued requests
    // are then never shown. Does not wait.
    void request_stop() const;

  private:
    friend std::expected<Notifier, std::error_code> start_notifications(NotifierConfig);
    friend void stop_notifications(Notifier);
    explicit Notifier(NotifierHandle sender) : sender_(std::move(sender)) {}

    NotifierHandle sender_;
    std::thread worker_;
};

// Starts the worker thread; the error is the one of creating the thread.
std::expected<Notifier, std::error_code> start_notifications(NotifierConfig config);
// Tells the worker to stop and waits for it. Waiter threads are not waited for.
void stop_notifications(Notifier notifier);

// Queues the request under the current generation without waiting; false when a request
// already waits or the worker has ended, and the request is then dropped.
bool notifier_send(const NotifierHandle& handle, NotificationRequest request);
// Takes what the last click left, emptying the slot.
std::optional<PendingOpen> take_pending_open(const NotifierHandle& handle);
// Requests queued before this are dropped by the worker unshown.
void advance_generation(const NotifierHandle& handle);
// True when the last request the worker tried to show failed.
bool notifier_failed(const NotifierHandle& handle);
// Rung (a clone of it) whenever a click leaves a room in the slot or a shown request's outcome
// changes the failed flag, so the window need not look for them on a clock.
void set_notifier_alarm(const NotifierHandle& handle, engine::Waker alarm);

// The notification command's arguments for a request: the fixed options, "--", title, body.
std::vector<std::string> notification_arguments(const NotificationRequest& request);

// Waiter threads alive in this process.
unsigned live_waiter_count();

} // namespace pomeli::notifications
