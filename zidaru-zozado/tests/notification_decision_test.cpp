// Which notify-worthy events become a NotifyRoom: the watch's start time, the account's own
// messages, invitations and unreadable fields.
#include "zidaru-zozado/src/sync/notification_decision.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace pomeli::engine {
namespace {

using nlohmann::json;

// Each event is checked against a watch, which holds a start time, the account's own user ID if
// known and an account number. The table expects a notification only for timeline events that the
// push rules accept, that are not older than the start and that are not known to be the account's
// own. The last tests cover how a watch gets its start from the clock. This constant is that
// start, in milliseconds.
constexpr std::uint64_t start = 1'700'000'000'000;

// A null argument leaves the field out, so a missing field and one of the wrong type are separate
// cases. Both parameters are JSON to let a row pass a number, a string or nothing.
json message(json ts, json sender) {
    json event = {{"type", "m.room.message"}, {"content", {{"body", "ciao"}}}};
    if (!ts.is_null())
        event["origin_server_ts"] = ts;
    if (!sender.is_null())
        event["sender"] = sender;
    return event;
}

TEST(NotificationDecisionTest, Table) {
    const NotificationWatch me{start, "@me:example.org", 7};
    const NotificationWatch nobody{start, std::nullopt, 7};
    struct Case {
        std::string name;
        // Held by reference, so the watches must be declared before the table and outlive it.
        const NotificationWatch& watch;
        json event;
        EventSource source;
        bool push_notifies;
        bool want;
    };
    // The start itself counts, one millisecond less does not. The fractional stamp is later than
    // the start and is still refused, for its type alone. With the own ID known, a missing or
    // unreadable sender still notifies; without it, the sender must be a valid user ID. IDs are
    // compared with case.
    const Case cases[] = {
        {"another user's message at the start time", me, message(start, "@you:example.org"),
         EventSource::timeline, true, true},
        {"later message", me, message(start + 5000, "@you:example.org"), EventSource::timeline,
         true, true},
        {"one millisecond older than the start", me, message(start - 1, "@you:example.org"),
         EventSource::timeline, true, false},
        {"push rules say no", me, message(start, "@you:example.org"), EventSource::timeline, false,
         false},
        {"own message from another device", me, message(start, "@me:example.org"),
         EventSource::timeline, true, false},
        {"invitation's stripped state", me, message(start, "@you:example.org"),
         EventSource::stripped_state, true, false},
        {"time stamp missing", me, message(nullptr, "@you:example.org"), EventSource::timeline,
         true, false},
        {"time stamp a string", me, message(std::to_string(start), "@you:example.org"),
         EventSource::timeline, true, false},
        {"time stamp negative", me, message(-5, "@you:example.org"), EventSource::timeline, true,
         false},
        {"time stamp fractional", me, message(1.0e13, "@you:example.org"), EventSource::timeline,
         true, false},
        {"no sender, own ID known", me, message(start, nullptr), EventSource::timeline, true, true},
        {"unreadable sender, own ID known", me, message(start, 42), EventSource::timeline, true,
         true},
        {"no sender, no own ID", nobody, message(start, nullptr), EventSource::timeline, true,
         false},
        {"sender that is no user ID, no own ID", nobody, message(start, "me"),
         EventSource::timeline, true, false},
        {"any sender, no own ID", nobody, message(start, "@you:example.org"), EventSource::timeline,
         true, true},
        {"own ID differs only in case", me, message(start, "@Me:example.org"),
         EventSource::timeline, true, true},
        {"not an object", me, json::array(), EventSource::timeline, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got =
            notification_decision(c.watch, "!room:example.org", c.event, c.source, c.push_notifies);
        // A wrong row ends the test here, so the rows after it do not run.
        ASSERT_EQ(got.has_value(), c.want);
        if (got) {
            EXPECT_EQ(got->room_id, "!room:example.org");
            EXPECT_EQ(got->account_id, 7u);
        }
    }
}

TEST(NotificationDecisionTest, TheWatchStartsAtTheClockInWholeMilliseconds) {
    using namespace std::chrono;
    // The extra 999 microseconds must be cut off. Rounding up would move the start past events
    // stamped in the same millisecond.
    const system_clock::time_point now{milliseconds{start} + microseconds{999}};
    const NotificationWatch watch = watch_notifications_from(now, "@me:example.org", 3);
    EXPECT_EQ(watch.start_ms, start);
    EXPECT_EQ(watch.own_user_id, "@me:example.org");
    EXPECT_EQ(watch.account_id, 3u);
}

TEST(NotificationDecisionDeathTest, AClockBeforeTheEpochIsABrokenInvariant) {
    using namespace std::chrono;
    // The call runs in a child process that has to die with this text on its error output. The
    // cast discards the result.
    EXPECT_DEATH((void)notification_start_ms(system_clock::time_point{} - seconds{1}),
                 "date out of range");
}

} // namespace
} // namespace pomeli::engine
