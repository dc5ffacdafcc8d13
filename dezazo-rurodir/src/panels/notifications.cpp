// The notification worker, its request queue and its waiters. Each notification process is
// owned by exactly one thread at a time (the worker while it watches the start, then a waiter),
// and whoever owns it last kills and reaps it, so no process is left behind as a zombie and no
// process ID is signalled after it was reaped.
#include "dezazo-rurodir/src/panels/notifications.hpp"

#include "dezazo-rurodir/src/room_list/sidebar.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "matrix-domain/src/timeline.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <variant>

extern char** environ;

namespace pomeli::notifications {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a new process is watched before it counts as shown, and how often.
constexpr auto start_watch = 300ms;
constexpr auto start_poll = 10ms;
// How long a waiter waits for the user's answer, and how often it looks.
constexpr auto answer_wait = 10s;
constexpr auto answer_poll = 50ms;
constexpr std::size_t answer_limit = 64;

constexpr std::string_view open_action = "open";

std::atomic<unsigned> live_waiters{0};

} // namespace

struct QueueMessage {
    std::uint64_t generation = 0;
    NotificationRequest request;
};

// Everything the window, the worker and the waiters share. The queue holds at most one
// message: one may wait while the worker shows another, and a burst beyond that is dropped.
struct NotifierState {
    std::mutex queue_mutex;
    std::condition_variable queue_ready;
    std::optional<QueueMessage> queued;
    std::size_t senders = 0;
    bool receiver_alive = true;

    // Nothing done under this lock can throw (moving an optional value in or out), so no holder
    // can leave it half-written and it needs no poisoned state.
    std::mutex slot_mutex;
    std::optional<PendingOpen> pending_open;
    engine::Waker alarm;

    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> stop{false};
};

namespace {

// A notification process with the read end of its standard output.
class ChildProcess {
  public:
    ChildProcess(pid_t pid, int output) : pid_(pid), output_(output) {}
    ChildProcess(ChildProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), output_(std::exchange(other.output_, -1)),
          status_(other.status_) {}
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess() {
        kill_and_reap();
        if (output_ >= 0)
            ::close(output_);
    }

    struct Running {};
    struct QueryFailed {};
    struct Exited {
        int status;
    };

    // Asks without waiting whether the process has ended; once reaped it keeps the status.
    std::variant<Running, Exited, QueryFailed> poll() {
        if (status_)
            return Exited{*status_};
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == 0)
            return Running{};
        if (got == pid_) {
            status_ = status;
            return Exited{status};
        }
        if (errno == ECHILD)
            // Not ours to wait for any more, so not ours to signal either: the ID may have
            // been given to another process.
            status_ = -1;
        return QueryFailed{};
    }

    void kill_and_reap() {
        if (pid_ <= 0 || status_)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = status;
    }

    // What the process wrote, at most `answer_limit` bytes. Only called once it has ended, so
    // what it wrote is already in the pipe; the read never waits, because a process it started
    // may still hold the pipe open without writing.
    std::string read_output() {
        std::string text;
        char buffer[answer_limit];
        while (text.size() < answer_limit) {
            const ssize_t n = ::read(output_, buffer, answer_limit - text.size());
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        return text;
    }

  private:
    pid_t pid_;
    int output_;
    std::optional<int> status_;
};

class SpawnFileActions {
  public:
    SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    posix_spawnattr_t* get() { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

// Starts the command with the argument vector as it stands, no shell between: standard input
// and error on the null device, standard output into a pipe whose read end is kept.
std::optional<ChildProcess> spawn_child(const std::filesystem::path& command,
                                        const std::vector<std::string>& arguments) {
    int pipe_ends[2];
    // Close-on-exec, so that no other child of the program inherits either end and keeps the
    // pipe open past this child.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        return std::nullopt;
    const int read_end = pipe_ends[0];
    const int write_end = pipe_ends[1];
    ::fcntl(read_end, F_SETFL, ::fcntl(read_end, F_GETFL) | O_NONBLOCK);

    SpawnFileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), write_end, STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    // The child starts with no signal blocked and a broken pipe ending it, whatever this
    // thread and the program have set for themselves.
    SpawnAttributes attributes;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(attributes.get(), &none);
    ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string program = command.string();
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int failed =
        ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    ::close(write_end);
    if (failed != 0) {
        ::close(read_end);
        return std::nullopt;
    }
    return ChildProcess(pid, read_end);
}

void ring_alarm(NotifierState& state) {
    engine::Waker alarm;
    {
        std::lock_guard lock(state.slot_mutex);
        alarm = state.alarm.clone();
    }
    std::move(alarm).wake();
}

void store_pending_open(NotifierState& state, PendingOpen open) {
    {
        std::lock_guard lock(state.slot_mutex);
        state.pending_open = std::move(open);
    }
    ring_alarm(state);
}

// One waiter thread: waits for the process to end, at most `answer_wait`, and leaves the room
// for the window when the user picked the notification's action.
void wait_notification_action(ChildProcess child, RoomKey room, std::optional<AccountId> account,
                              const std::shared_ptr<NotifierState>& state) {
    const auto deadline = Clock::now() + answer_wait;
    std::string answer;
    for (;;) {
        const auto polled = child.poll();
        if (std::holds_alternative<ChildProcess::QueryFailed>(polled)) {
            child.kill_and_reap();
            break;
        }
        if (const auto* exited = std::get_if<ChildProcess::Exited>(&polled)) {
            if (exited->status == 0)
                answer = child.read_output();
            break;
        }
        if (Clock::now() >= deadline) {
            child.kill_and_reap();
            break;
        }
        std::this_thread::sleep_for(answer_poll);
    }
    if (mx::is_valid_utf8(answer) && trim_text(answer) == open_action)
        store_pending_open(*state, PendingOpen{account, std::move(room)});
}

// Runs the command for one request and hands the process to a waiter. True when the process
// started and did not fail within its first moments: nothing more is known of a notification.
bool show_notification(const NotificationRequest& request,
                       const std::shared_ptr<NotifierState>& state, const NotifierConfig& config) {
    auto child = spawn_child(config.command, notification_arguments(request));
    if (!child)
        return false;

    const auto deadline = Clock::now() + start_watch;
    while (Clock::now() < deadline) {
        const auto polled = child->poll();
        if (const auto* exited = std::get_if<ChildProcess::Exited>(&polled)) {
            if (exited->status != 0)
                return false;
            break;
        }
        std::this_thread::sleep_for(start_poll);
    }

    // Copied before the count is taken, so that nothing between taking and giving it back
    // can fail.
    RoomKey room = request.room;
    std::optional<AccountId> account;
    if (request.account)
        account = request.account->id;

    if (live_waiters.fetch_add(1) >= max_live_waiters) {
        live_waiters.fetch_sub(1);
        // No click can be reported for this one.
        child->kill_and_reap();
        return true;
    }
    auto waiter = [child = std::move(*child), room = std::move(room), account, state]() mutable {
        try {
            wait_notification_action(std::move(child), std::move(room), account, state);
        } catch (...) {
            // Nothing of a notification is worth ending the program for; the process has been
            // killed and reaped on the way out.
        }
        live_waiters.fetch_sub(1);
    };
    // A waiter that cannot be started takes its process with it, killed and reaped as the
    // starter drops it; the notification then counts as failed, and the worker goes on.
    bool started = false;
    try {
        started = config.start_waiter(std::move(waiter));
    } catch (...) {
    }
    if (!started) {
        live_waiters.fetch_sub(1);
        return false;
    }
    return true;
}

bool try_show(const NotificationRequest& request, const std::shared_ptr<NotifierState>& state,
              const NotifierConfig& config) {
    try {
        return show_notification(request, state, config);
    } catch (...) {
        // Out of memory or threads: a notification is not worth the worker.
        return false;
    }
}

struct Ended {};
struct Stopped {};
using Received = std::variant<Ended, Stopped, QueueMessage>;

// Every change the wait looks at (a request queued, the last sender gone, the stop) is made
// under the queue's mutex and signalled, so an idle worker sleeps until one comes instead of
// waking to look.
Received receive(NotifierState& state) {
    std::unique_lock lock(state.queue_mutex);
    state.queue_ready.wait(lock,
                           [&] { return state.queued || state.senders == 0 || state.stop.load(); });
    if (state.queued)
        return *std::exchange(state.queued, std::nullopt);
    if (state.senders == 0)
        return Ended{};
    return Stopped{};
}

// Once the worker ends nothing more is queued, and what waits is dropped unshown.
void close_receiver(NotifierState& state) {
    std::optional<QueueMessage> dropped;
    std::lock_guard lock(state.queue_mutex);
    state.receiver_alive = false;
    dropped = std::exchange(state.queued, std::nullopt);
}

void notification_worker(const std::shared_ptr<NotifierState>& state,
                         const NotifierConfig& config) {
    while (!state->stop) {
        Received received = receive(*state);
        if (std::holds_alternative<Ended>(received))
            break;
        auto* message = std::get_if<QueueMessage>(&received);
        if (!message)
            continue;
        // A request in hand is carried through whatever happens to the flags meanwhile.
        if (state->stop || message->generation != state->generation)
            continue;
        const bool failed = !try_show(message->request, state, config);
        if (state->failed.exchange(failed) != failed)
            ring_alarm(*state);
    }
    close_receiver(*state);
}

} // namespace

bool start_detached_waiter(std::move_only_function<void()> waiter) {
    try {
        std::thread(std::move(waiter)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

NotifierHandle::NotifierHandle(std::shared_ptr<NotifierState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->queue_mutex);
    ++state_->senders;
}

NotifierHandle::NotifierHandle(const NotifierHandle& other) : NotifierHandle(other.state_) {}

NotifierHandle& NotifierHandle::operator=(NotifierHandle other) noexcept {
    std::swap(state_, other.state_);
    return *this;
}

NotifierHandle::~NotifierHandle() {
    if (!state_)
        return;
    std::lock_guard lock(state_->queue_mutex);
    if (--state_->senders == 0)
        state_->queue_ready.notify_all();
}

void Notifier::request_stop() const {
    NotifierState& state = *sender_.state_;
    std::lock_guard lock(state.queue_mutex);
    state.stop = true;
    state.queue_ready.notify_all();
}

Notifier::~Notifier() {
    if (!worker_.joinable())
        return;
    request_stop();
    worker_.join();
}

std::expected<Notifier, std::error_code> start_notifications(NotifierConfig config) {
    auto state = std::make_shared<NotifierState>();
    Notifier notifier{NotifierHandle(state)};
    try {
        notifier.worker_ = std::thread([state, config = std::move(config)] {
            pthread_setname_np(pthread_self(), std::string(worker_thread_os_name).c_str());
            notification_worker(state, config);
        });
    } catch (const std::system_error& error) {
        return std::unexpected(error.code());
    }
    return notifier;
}

void stop_notifications(Notifier notifier) {
    notifier.request_stop();
    notifier.worker_.join();
}

bool notifier_send(const NotifierHandle& handle, NotificationRequest request) {
    NotifierState& state = *handle.state_;
    QueueMessage message{state.generation.load(), std::move(request)};
    {
        std::lock_guard lock(state.queue_mutex);
        if (!state.receiver_alive || state.queued)
            return false;
        state.queued = std::move(message);
    }
    state.queue_ready.notify_one();
    return true;
}

std::optional<PendingOpen> take_pending_open(const NotifierHandle& handle) {
    NotifierState& state = *handle.state_;
    std::lock_guard lock(state.slot_mutex);
    return std::exchange(state.pending_open, std::nullopt);
}

void advance_generation(const NotifierHandle& handle) {
    handle.state_->generation.fetch_add(1);
}

bool notifier_failed(const NotifierHandle& handle) {
    return handle.state_->failed.load();
}

void set_notifier_alarm(const NotifierHandle& handle, engine::Waker alarm) {
    std::lock_guard lock(handle.state_->slot_mutex);
    handle.state_->alarm = std::move(alarm);
}

std::vector<std::string> notification_arguments(const NotificationRequest& request) {
    return {
        "--app-name=Pomeli",
        "--urgency=low",
        "--expire-time=5000",
        "--hint=boolean:suppress-sound:true",
        "--hint=boolean:transient:true",
        "--category=im.received",
        "--action=open=Apri",
        "--wait",
        // A title that begins with a dash is not an option.
        "--",
        request.account ? request.account->label : std::string("Pomeli"),
        domain::unread_label(request.unread),
    };
}

unsigned live_waiter_count() {
    return live_waiters.load();
}

} // namespace pomeli::notifications
