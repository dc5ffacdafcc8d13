// The notification worker against a stand-in for the notification command: a shell script
// written by each test that records its arguments and then answers by the notification's
// title ("open", a failure, a hang...), so the real worker, processes and waiters run.
#include "dezazo-rurodir/src/panels/notifications.hpp"

#include "dezazo-rurodir/tests/support/notify_stand_in.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

namespace pomeli::notifications {
namespace {

using namespace std::chrono_literals;

// Generous bounds for things that happen within milliseconds; a test only waits this long
// when the behaviour it guards is broken.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
    // The steady clock cannot jump when the system time is changed, which would cut a wait short
    // or stretch it.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The condition is tried before the clock is read, so it is checked at least once even with a
    // bound of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The process no longer exists, not even as a zombie waiting to be reaped.
bool is_reaped(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process ID exists. A zombie still has
    // one, so the call succeeds until its parent has waited for it; other errors, such as a lack
    // of permission, do not count as gone.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The stand-in's answer is chosen by the title (the tenth argument).
constexpr std::string_view stand_in_body = R"(
case "${10}" in
fail) exit 1 ;;
killed) kill -KILL $$ ;;
hang) exec sleep 60 ;;
flood) exec head -c 1000000 /dev/zero ;;
open) echo open ;;
padded) printf ' \t open \n' ;;
Open) echo Open ;;
opened) echo opened ;;
not-utf8) printf 'open\377' ;;
held-open) sleep 30 & echo open ;;
click-*) while [ ! -e "$d/release.${10}" ]; do sleep 0.02; done; echo open ;;
*) exit 0 ;;
esac
)";

struct Call {
    // Zero stands for a call that was not found. kill then addresses the test's own process group
    // and succeeds, so is_reaped answers false and a missing record cannot pass for a reaped
    // process.
    pid_t pid = 0;
    std::vector<std::string> arguments;

    // Index 9 is the tenth argument, after the nine fixed options. at() throws when there are
    // fewer, so call_titled checks the size first.
    const std::string& title() const { return arguments.at(9); }
};

class NotifierTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The waiter count is shared by the whole test program, so a waiter left from an earlier
        // test would spoil every count here.
        ASSERT_EQ(live_waiter_count(), 0u) << "an earlier test left waiters behind";
        std::ofstream script(stand_in());
        // Each call leaves its arguments, NUL-separated, in a file named by its process ID;
        // written beside it and renamed so that the test never reads half a record.
        script << "#!/bin/sh\nd='" << dir.path().string() << "'\n"
               << "printf '%s\\0' \"$@\" > \"$d/call.$$.tmp\"\n"
               << "mv \"$d/call.$$.tmp\" \"$d/call.$$\"\n"
               << stand_in_body;
        // Closing writes out the buffered text, without which the script could run truncated;
        // Linux also refuses to execute a file that is still open for writing.
        script.close();
        ::chmod(stand_in().c_str(), 0755);
    }

    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return live_waiter_count() == 0; }, 30s));
    }

    std::filesystem::path stand_in() const { return dir / "notify-send"; }

    // Uses the real way of starting waiters; tests that hold or refuse a waiter build their own
    // configuration instead.
    NotifierConfig config() const { return NotifierConfig{stand_in(), start_detached_waiter}; }

    // Reads the whole directory afresh on each call and returns the records in no particular
    // order.
    std::vector<Call> calls() const {
        std::vector<Call> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("call.") || name.ends_with(".tmp"))
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            // The process ID follows the five characters of the prefix: call.4711 gives 4711.
            Call call{static_cast<pid_t>(std::stol(name.substr(5))), {}};
            std::istringstream fields(text);
            // Every argument ends in a NUL, so empty ones survive and no extra field appears at
            // the end: a, NUL, NUL gives "a" and an empty string.
            for (std::string field; std::getline(fields, field, '\0');)
                call.arguments.push_back(field);
            found.push_back(std::move(call));
        }
        return found;
    }

    std::optional<Call> call_titled(std::string_view title) const {
        // When a title was sent more than once, any of its records may be returned, so tests that
        // look at a process ID use a title they send once.
        for (auto& call : calls())
            if (call.arguments.size() > 9 && call.title() == title)
                return call;
        return std::nullopt;
    }

    Call wait_for_call(std::string_view title) const {
        std::optional<Call> call;
        EXPECT_TRUE(wait_until([&] { return (call = call_titled(title)).has_value(); }))
            << "no call titled " << title;
        // After a timeout the caller gets an empty call with process ID 0; the failure is already
        // recorded and the test goes on.
        return call.value_or(Call{});
    }

    // A send is refused while another request is waiting, so this tries again until the place is
    // free. Tests about the refusal itself call notifier_send directly.
    static void send_when_free(const NotifierHandle& handle, NotificationRequest request) {
        EXPECT_TRUE(wait_until([&] { return notifier_send(handle, request); }));
    }

    // Waits until everything sent before has been shown and its waiter has ended: a further
    // request is shown only after the earlier ones.
    void settle(const NotifierHandle& handle) {
        // A new title each time, sync-1, sync-2 and so on, so that the record of an earlier settle
        // is not taken for this one.
        const std::string title = "sync-" + std::to_string(++syncs);
        send_when_free(handle, request(title));
        wait_for_call(title);
        EXPECT_TRUE(wait_until([] { return live_waiter_count() == 0; }));
    }

    static NotificationRequest request(std::string title, AccountId account = 7) {
        // The room is derived from the title: "open" with account 9 gives the room !open:x and a
        // tag labelled "open". Braces evaluate from left to right, so the title is copied into the
        // room before it is moved into the tag.
        return NotificationRequest{1, RoomKey{"!" + title + ":x", account},
                                   AccountTag{account, std::move(title)}};
    }

    // Holds the script, the records of its calls and the release files; each test gets a fresh
    // one.
    pomeli::testing::TempDir dir;
    int syncs = 0;
};

using testnotify::Gate;
using testnotify::ReleaseOnExit;

TEST(NotificationArgumentsTest, FixedOptionsThenTitleAndBody) {
    const std::vector<std::string> fixed = {"--app-name=Pomeli",
                                            "--urgency=low",
                                            "--expire-time=5000",
                                            "--hint=boolean:suppress-sound:true",
                                            "--hint=boolean:transient:true",
                                            "--category=im.received",
                                            "--action=open=Apri",
                                            "--wait",
                                            "--"};
    struct Case {
        std::string_view name;
        std::optional<std::uint64_t> unread;
        std::optional<AccountTag> account;
        std::string_view title;
        std::string_view body;
    };
    // The singular is used for exactly 1, counts above 99 become "99+", and zero is written out.
    // An empty label is kept and not replaced by "Pomeli".
    const Case cases[] = {
        {"one message, no account", 1, std::nullopt, "Pomeli", "1 nuovo messaggio"},
        {"no count", std::nullopt, std::nullopt, "Pomeli", "Nuovi messaggi"},
        {"two", 2, std::nullopt, "Pomeli", "2 nuovi messaggi"},
        {"ninety-nine", 99, std::nullopt, "Pomeli", "99 nuovi messaggi"},
        {"a hundred", 100, std::nullopt, "Pomeli", "99+ nuovi messaggi"},
        {"five thousand", 5000, std::nullopt, "Pomeli", "99+ nuovi messaggi"},
        {"zero", 0, std::nullopt, "Pomeli", "0 nuovi messaggi"},
        {"account label is the title", 3, AccountTag{4, "Lavoro"}, "Lavoro", "3 nuovi messaggi"},
        {"empty label stays empty", 1, AccountTag{4, ""}, "", "1 nuovo messaggio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto want = fixed;
        want.emplace_back(c.title);
        want.emplace_back(c.body);
        // The same room is used throughout and appears in none of the expected arguments.
        EXPECT_EQ(notification_arguments({c.unread, RoomKey{"!r:x", 4}, c.account}), want);
    }
}

TEST_F(NotifierTest, TheCommandGetsTheArgumentVectorAsItStandsWithNoShellBetween) {
    auto notifier = start_notifications(config());
    ASSERT_TRUE(notifier);
    const auto handle = notifier->handle();
    // Shell syntax and a leading dash in a label reach the command as plain text.
    const std::string label = "--help $(touch injected) `touch injected2` 'q\" ; x";
    const NotificationRequest tagged{std::nullopt, RoomKey{"!a:x", 3}, AccountTag{3, label}};
    ASSERT_TRUE(notifier_send(handle, tagged));
    // Finding the call by its whole label already shows that the label arrived as one argument;
    // the comparison then covers the rest.
    const Call call = wait_for_call(label);
    EXPECT_EQ(call.arguments, notification_arguments(tagged));

    send_when_free(handle, NotificationRequest{1, RoomKey{"!b:x", 3}, std::nullopt});
    EXPECT_EQ(wait_for_call("Pomeli").arguments.back(), "1 nuovo messaggio");
    // Both commands have to be finished before the files are looked for, or a late one would be
    // missed.
    settle(handle);
    EXPECT_FALSE(std::filesystem::exists(dir / "injected"));
    EXPECT_FALSE(std::filesystem::exists(dir / "injected2"));
    // The label names a relative path, so a shell would have created the file in its working
    // directory; the test's own is checked as well.
    EXPECT_FALSE(std::filesystem::exists("injected"));
    stop_notifications(std::move(*notifier));
}

TEST_F(NotifierTest, OnlyTheOpenActionOpensTheRoom) {
    struct Case {
        std::string_view answer;
        bool opens;
    };
    // Blanks around the word are accepted, a different case or a longer word is not, and "quiet"
    // falls to the script's default, which prints nothing. In "held-open" a background sleep keeps
    // the output pipe open for 30 seconds after the script ends, so the waiter must not wait for
    // the end of the output.
    const Case cases[] = {
        {"open", true},      {"padded", true}, {"Open", false},     {"opened", false},
        {"not-utf8", false}, {"quiet", false}, {"held-open", true},
    };
    auto notifier = start_notifications(config());
    ASSERT_TRUE(notifier);
    const auto handle = notifier->handle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        send_when_free(handle, request(std::string(c.answer), 5));
        // The waiter has ended after this, so the slot is final and can be read without polling.
        // The 20 second bound also fails a waiter that waits out the 30 second sleep.
        settle(handle);
        const auto open = take_pending_open(handle);
        if (c.opens)
            EXPECT_EQ(open, (PendingOpen{5, RoomKey{"!" + std::string(c.answer) + ":x", 5}}));
        else
            EXPECT_EQ(open, std::nullopt);
        EXPECT_EQ(take_pending_open(handle), std::nullopt) << "taking empties the slot";
        // An answer other than "open" is an ordinary end, not a failure, as long as the command
        // exits with 0.
        EXPECT_FALSE(notifier_failed(handle));
    }

    stop_notifications(std::move(*notifier));
}

TEST_F(NotifierTest, AClickWithoutAnAccountTagNamesNoAccount) {
    // This stand-in answers "open" whatever the title.
    std::ofstream script(dir / "open-always");
    // It writes no record of its call, so this test can only watch for the pending open.
    script << "#!/bin/sh\necho open\n";
    script.close();
    ::chmod((dir / "open-always").c_str(), 0755);
    auto notifier = start_notifications({dir / "open-always", start_detached_waiter});
    ASSERT_TRUE(notifier);
    const auto handle = notifier->handle();
    ASSERT_TRUE(notifier_send(handle, {std::nullopt, RoomKey{"!plain:x", 2}, std::nullopt}));
    std::optional<PendingOpen> open;
    EXPECT_TRUE(wait_until([&] { return (open = take_pending_open(handle)).has_value(); }));
    // The account comes from the tag alone: the room's key says 2, yet the open names none.
    EXPECT_EQ(open, (PendingOpen{std::nullopt, RoomKey{"!plain:x", 2}}));
    stop_notifications(std::move(*notifier));
}

TEST_F(NotifierTest, AFailedProcessSetsTheFlagUntilTheNextSuccessAndIsReaped) {
    auto notifier = start_notifications(config());
    ASSERT_TRUE(notifier);
    const auto handle = notifier->handle();
    // One ends with exit code 1, the other kills itself with a signal; both kinds of end must
    // count as a failure.
    for (std::string_view failure : {"fail", "killed"}) {
        SCOPED_TRACE(failure);
        send_when_free(handle, request(std::string(failure)));
        EXPECT_TRUE(wait_until([&] { return notifier_failed(handle); }));
        // Checked without polling, so the process must already be reaped by the time the flag is
        // seen.
        EXPECT_TRUE(is_reaped(wait_for_call(failure).pid));
        // The success clears the flag, so the second failure is seen as a new one and not as what
        // the first left behind.
        send_when_free(handle, request("quiet"));
        EXPECT_TRUE(wait_until([&] { return !notifier_failed(handle); }));
    }
    stop_notifications(std::move(*notifier));
}

TEST_F(NotifierTest, ACommandThatCannotStartIsAFailure) {
    // Three ways for the start to fail: no such file, a file without the execute bit, and a
    // directory.
    std::filesystem::create_directory(dir / "a-directory");
    std::ofstream(dir / "not-executable") << "#!/bin/sh\nexit 0\n";
    for (const auto& command : {dir / "missing", dir / "not-executable", dir / "a-directory"}) {
        SCOPED_TRACE(command.string());
        // A new notifier for each command, so that a flag set by one cannot stand in for the next.
        auto notifier = start_notifications({command, start_detached_waiter});
        ASSERT_TRUE(notifier);
        const auto handle = notifier->handle();
        ASSERT_TRUE(notifier_send(handle, request("quiet")));
        EXPECT_TRUE(wait_until([&] { return notifier_failed(handle); }));
        stop_notifications(std::move(*notifier));
    }
}

TEST_F(NotifierTest, OneRequestWaitsWhileTheWorkerIsBusyAndTheRestOfABurstIsDropped) {
    Gate gate;
    // The gate takes the place of the real waiter start, so the worker can be held in the middle
    // of its first notification.
    auto notifier = start_notifications({stand_in(), gate.starter()});
    ASSERT_TRUE(notifier);
    // Declared after the notifier and so destroyed before it: when an ASSERT leaves the test
    // early, the worker is let go before the notifier is torn down.
    ReleaseOnExit release{gate};
    const auto handle = notifier->handle();
    ASSERT_TRUE(notifier_send(handle, request("first")));
    // Without this wait the first request might still be in the queue, and the second would be
    // refused in place of the third.
    gate.wait_entered();
    EXPECT_TRUE(notifier_send(handle, request("second")));
    EXPECT_FALSE(notifier_send(handle, request("third")));
    gate.release();
    // The sync request is sent after all the others, so once it has been shown the absence of
    // "third" is final.
    settle(handle);
    EXPECT_TRUE(call_titled("first"));
    EXPECT_TRUE(call_titled("second"));
    EXPECT_FALSE(call_titled("third"));
    stop_notifications(std::move(*notifier));
}

TEST_F(NotifierTest, ANewGenerationDropsTheWaitingRequestUnshown) {
    Gate gate;
    auto notifier = start_notifications({stand_in(), gate.starter()});
    ASSERT_TRUE(notifier);
    ReleaseOnExit release{gate};
    const auto handle = notifier->handle();
    ASSERT_TRUE(notifier_send(handle, request("first")));
    gate.wait_entered();
    // The title is "fail" on purpose: if this request were shown after all, it would set the
    // failure flag as well as leave a record.
    ASSERT_TRUE(notifier_send(handle, request("fail")));
    // The generation moves on while the worker is still held, so the waiting request is already
    // outdated when the worker reaches it.
    advance_generation(handle);
    gate.release();
    // Queued only once the dropped one has left the queue.
    send_when_free(handle, request("after"));
    EXPECT_FALSE(notifier_failed(handle)) << "a dropped request leaves the flag as it was";
    wait_for_call("after");
    EXPECT_FALSE(call_titled("fail"));
    stop_notifications(std::move(*notifier));
}

TEST_F(NotifierTest, StopDropsTheWaitingRequestAndLaterRequestsAreRefused) {
    Gate gate;
    auto notifier = start_notifications({stand_in(), gate.starter()});
    ASSERT_TRUE(notifier);
    ReleaseOnExit release{gate};
    const auto handle = notifier->handle();
    ASSERT_TRUE(notifier_send(handle, request("first")));
    gate.wait_entered();
    ASSERT_TRUE(notifier_send(handle, request("second")));
    // Stop is asked for before the gate opens, so the worker finds it as soon as it is done with
    // the first request, which is still shown.
    notifier->request_stop();
    gate.release();
    stop_notifications(std::move(*notifier));
    EXPECT_TRUE(call_titled("first"));
    EXPECT_FALSE(call_titled("second"));
    // The handle stays usable after the notifier is gone and answers with a refusal.
    EXPECT_FALSE(notifier_send(handle, request("late")));
}

TEST_F(NotifierTest, TheWorkerThreadCarriesItsName) {
    auto notifier = start_notifications(config());
    ASSERT_TRUE(notifier);
    auto named = [] {
        // Linux lists one directory per thread here, and the file comm in each holds the thread's
        // name.
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == worker_thread_os_name)
                return true;
        }
        return false;
    };
    // Polled, because the new thread may not have its name yet when start_notifications returns.
    EXPECT_TRUE(wait_until(named));
    stop_notifications(std::move(*notifier));
    // The join returns once the thread has let go of its stack; the kernel may list the task a
    // moment longer while it reaps it.
    EXPECT_TRUE(wait_until([&] { return !named(); }));
}

TEST_F(NotifierTest, AFifthNotificationIsKilledWhileFourWaitAndTheFourStillReportClicks) {
    auto notifier = start_notifications(config());
    ASSERT_TRUE(notifier);
    const auto handle = notifier->handle();
    // Each request's account number equals its place, so a click can be traced to its
    // notification.
    for (AccountId id = 1; id <= 5; ++id)
        send_when_free(handle, request("click-" + std::to_string(id), id));
    // Shown only after the fifth has been handled.
    send_when_free(handle, request("sync"));
    wait_for_call("sync");
    // Still four although six were sent: the fifth was killed, and "sync" came while all four
    // places were taken.
    EXPECT_EQ(live_waiter_count(), 4u);
    // No polling is needed, because the worker is done with the fifth before it turns to "sync".
    EXPECT_TRUE(is_reaped(wait_for_call("click-5").pid));

    // Creates the empty file that the matching script looks for every 20 milliseconds before it
    // answers.
    auto click = [&](AccountId id) {
        std::ofstream(dir / ("release.click-" + std::to_string(id)));
    };
    for (AccountId id = 1; id <= 2; ++id) {
        click(id);
        std::optional<PendingOpen> open;
        // Each open is taken before the next click, since the slot holds only one.
        EXPECT_TRUE(wait_until([&] { return (open = take_pending_open(handle)).has_value(); }));
        EXPECT_EQ(open->account, id);
    }
    // Two clicks before the window looks: the later one is what it finds.
    click(3);
    // Clicks 1 and 2 are finished, so one waiter left means that the third has answered. Only then
    // is the fourth released, which fixes the order of the two.
    EXPECT_TRUE(wait_until([] { return live_waiter_count() == 1; }));
    click(4);
    // The fifth process is long dead, so releasing it must change nothing; the slot has to name
    // the fourth.
    click(5);
    EXPECT_TRUE(wait_until([] { return live_waiter_count() == 0; }));
    EXPECT_EQ(take_pending_open(handle), (PendingOpen{4, RoomKey{"!click-4:x", 4}}));
    EXPECT_EQ(take_pending_open(handle), std::nullopt);
    EXPECT_FALSE(notifier_failed(handle));
    stop_notifications(std::move(*notifier));
}

TEST_F(NotifierTest, AProcessThatNeverAnswersIsKilledAndReapedAfterItsWait) {
    auto notifier = start_notifications(config());
    ASSERT_TRUE(notifier);
    const auto handle = notifier->handle();
    // One sleeps, one fills its pipe and blocks: both are still running after their start.
    send_when_free(handle, request("hang"));
    send_when_free(handle, request("flood"));
    // Both commands replace the script through exec, so the recorded process ID is that of the
    // sleep or head itself, and a kill hits the right process. The flood of 1,000,000 bytes is far
    // more than a Linux pipe holds by default.
    const pid_t hung = wait_for_call("hang").pid;
    const pid_t flooding = wait_for_call("flood").pid;
    EXPECT_TRUE(wait_until([] { return live_waiter_count() == 2; }));
    // A process that has not answered yet is not a failure.
    EXPECT_FALSE(notifier_failed(handle));
    // The bound of 30 seconds is shorter than the 60 second sleep, so the wait can only succeed if
    // the process was stopped and did not end by itself.
    EXPECT_TRUE(wait_until([] { return live_waiter_count() == 0; }, 30s));
    EXPECT_TRUE(is_reaped(hung));
    EXPECT_TRUE(is_reaped(flooding));
    EXPECT_EQ(take_pending_open(handle), std::nullopt);
    stop_notifications(std::move(*notifier));
}

TEST_F(NotifierTest, AWaiterThatCannotStartFailsThatNotificationOnlyAndReapsItsProcess) {
    // The starter uses this by reference while the notifier runs, so it is declared before the
    // notifier and outlives it.
    int refusals = 1;
    auto starter = [&](std::move_only_function<void()> waiter) {
        // The first call sees 1 and refuses; the next sees 0 and starts a real waiter, as do all
        // after it, the counter simply going below zero.
        if (refusals-- > 0)
            return false;
        return start_detached_waiter(std::move(waiter));
    };
    auto notifier = start_notifications({stand_in(), starter});
    ASSERT_TRUE(notifier);
    const auto handle = notifier->handle();
    ASSERT_TRUE(notifier_send(handle, request("hang")));
    EXPECT_TRUE(wait_until([&] { return notifier_failed(handle); }));
    // "hang" would sleep for a minute, so it can only be gone this soon because it was killed once
    // no waiter could take it over.
    EXPECT_TRUE(is_reaped(wait_for_call("hang").pid));
    // A waiter that was refused must not stay counted, or it would hold one of the four places for
    // good.
    EXPECT_EQ(live_waiter_count(), 0u);

    send_when_free(handle, request("open", 9));
    std::optional<PendingOpen> open;
    EXPECT_TRUE(wait_until([&] { return (open = take_pending_open(handle)).has_value(); }));
    EXPECT_EQ(open, (PendingOpen{9, RoomKey{"!open:x", 9}}));
    // The later success has cleared the flag that the refused waiter set.
    EXPECT_FALSE(notifier_failed(handle));
    stop_notifications(std::move(*notifier));
}

} // namespace
} // namespace pomeli::notifications
