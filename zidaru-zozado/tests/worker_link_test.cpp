// One pump pass over a worker link takes at most its budget from each reply channel, in
// arrival order, and leaves the rest for the next pass.
#include "zidaru-zozado/src/worker/worker_link.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <string_view>
#include <thread>

namespace pomeli::engine {
namespace {

// The number rides in the account ID, a field no drain looks at.
SessionEvent numbered_event(std::uint8_t n) {
    return session_event::RoomActivity{"!r:x", n};
}
int event_number(const SessionEvent& event) {
    return static_cast<int>(std::get<session_event::RoomActivity>(event).account_id);
}

// A link whose worker side the test holds.
struct LinkedChannels {
    WorkerLink link = new_worker_link();
    ChannelSender<SessionEvent> events;
    ChannelSender<MediaResult> media;
    ChannelSender<DeviceReply> devices;
    ChannelSender<CommandResult> commands;
    ChannelSender<OutboxReport> outbox;
    ChannelSender<LiveHistoryUpdate> history;

    LinkedChannels() {
        auto [events_tx, events_rx] =
            make_channel<SessionEvent>(worker_channel::SessionEvents::capacity);
        events = std::move(events_tx);
        link.events.emplace(std::move(events_rx));
        media = attach(link.media);
        devices = attach(link.devices);
        commands = attach(link.commands);
        outbox = attach(link.outbox);
        history = attach(link.history);
    }

    template <class Channel>
    static ChannelSender<typename Channel::Reply>
    attach(std::optional<RequestPair<Channel>>& pair) {
        auto opened = open_pair<Channel>();
        pair.emplace(std::move(opened.ui));
        return std::move(opened.worker.replies);
    }
};

template <class T, class Make> void queue(ChannelSender<T>& sender, int count, Make make) {
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(sender.try_send(make(i)));
}

TEST(DrainWorkerLink, TakesAtMostTheBudgetOfEachChannelPerPass) {
    LinkedChannels c;
    queue(c.events, 40, [](int i) { return numbered_event(static_cast<std::uint8_t>(i)); });
    queue(c.media, 2, [](int) { return MediaResult{}; });
    queue(c.devices, 8, [](int) { return DeviceReply{}; });
    queue(c.commands, 8, [](int) { return CommandResult{}; });
    queue(c.outbox, 8, [](int) { return OutboxReport{}; });
    queue(c.history, 8, [](int) { return LiveHistoryUpdate{}; });

    auto first = drain_worker_link(c.link);
    EXPECT_EQ(first.events.size(), 32u);
    EXPECT_EQ(first.media_results.size(), 2u);
    EXPECT_EQ(first.device_replies.size(), 8u);
    EXPECT_EQ(first.command_results.size(), 8u);
    EXPECT_EQ(first.outbox_reports.size(), 8u);
    EXPECT_EQ(first.history_updates.size(), 8u);
    EXPECT_FALSE(first.events_closed);
    for (std::size_t i = 0; i < first.events.size(); ++i)
        EXPECT_EQ(event_number(first.events[i]), static_cast<int>(i)) << "arrival order is kept";

    // The rest waits for the next pass; the channels had room again meanwhile.
    queue(c.commands, 2, [](int) { return CommandResult{}; });
    queue(c.media, 1, [](int) { return MediaResult{}; });
    auto second = drain_worker_link(c.link);
    ASSERT_EQ(second.events.size(), 8u);
    EXPECT_EQ(event_number(second.events.front()), 32);
    EXPECT_EQ(second.command_results.size(), 2u);
    EXPECT_EQ(second.media_results.size(), 1u);
    EXPECT_TRUE(second.device_replies.empty());

    EXPECT_TRUE(drain_worker_link(c.link).empty());
}

TEST(DrainWorkerLink, TenCommandResultsTakeTwoPasses) {
    // The command reply channel holds eight; a worker refilling it as the pass empties it
    // must still wait for the next pass.
    LinkedChannels c;
    queue(c.commands, 8, [](int) { return CommandResult{}; });
    auto first = drain_worker_link(c.link);
    queue(c.commands, 2, [](int) { return CommandResult{}; });
    auto second = drain_worker_link(c.link);
    EXPECT_EQ(first.command_results.size(), 8u);
    EXPECT_EQ(second.command_results.size(), 2u);
}

TEST(DrainWorkerLink, OnlyTheSessionEventChannelReportsItsEnd) {
    LinkedChannels c;
    queue(c.events, 3, [](int i) { return numbered_event(static_cast<std::uint8_t>(i)); });
    c.events = ChannelSender<SessionEvent>();
    c.commands = ChannelSender<CommandResult>();

    auto batch = drain_worker_link(c.link);
    EXPECT_EQ(batch.events.size(), 3u) << "queued events are delivered before the end";
    EXPECT_TRUE(batch.events_closed);
    EXPECT_TRUE(drain_worker_link(c.link).events_closed);
}

TEST(DrainWorkerLink, AFullBudgetDoesNotReportTheEndBehindIt) {
    LinkedChannels c;
    queue(c.events, 32, [](int i) { return numbered_event(static_cast<std::uint8_t>(i)); });
    c.events = ChannelSender<SessionEvent>();
    auto first = drain_worker_link(c.link);
    EXPECT_EQ(first.events.size(), 32u);
    EXPECT_FALSE(first.events_closed) << "the end is seen only once the queue is empty";
    EXPECT_TRUE(drain_worker_link(c.link).events_closed);
}

TEST(DrainWorkerLink, AnEmptyLinkYieldsNothing) {
    WorkerLink link = new_worker_link();
    auto batch = drain_worker_link(link);
    EXPECT_TRUE(batch.empty());
    EXPECT_FALSE(batch.events_closed);
}

TEST(DrainWorkerLink, ABusyChannelIsLeftForTheNextPass) {
    LinkedChannels c;
    queue(c.events, 2, [](int i) { return numbered_event(static_cast<std::uint8_t>(i)); });
    {
        // The worker thread holds the channel's lock at this instant.
        std::latch locked(1), drained(1);
        std::jthread worker([&] {
            auto guard = c.events.shared_state()->mutex.lock();
            locked.count_down();
            drained.wait();
        });
        locked.wait();
        auto batch = drain_worker_link(c.link);
        drained.count_down();
        EXPECT_TRUE(batch.events.empty());
        EXPECT_FALSE(batch.events_closed);
    }
    EXPECT_EQ(drain_worker_link(c.link).events.size(), 2u);
}

// A link parks its waker only where nothing is left to take: a reply channel whose worker end is
// gone will bring nothing more, but a session event channel that ended must still be drained,
// since its end is news to the pump.
TEST(ParkWorkerLink, ParksOnlyWhenNothingWaitsAndAnySendWakesIt) {
    class Counter : public WakeTarget {
      public:
        void wake() override { ++wakes; }
        int wakes = 0;
    };
    struct Case {
        const char* name;
        void (*act)(LinkedChannels&);
        bool parks;
    };
    const Case cases[] = {
        {"nothing queued", [](LinkedChannels&) {}, true},
        {"a command result queued",
         [](LinkedChannels& c) { ASSERT_TRUE(c.commands.try_send(command_result::RoomDone{})); },
         false},
        {"a session event queued",
         [](LinkedChannels& c) { ASSERT_TRUE(c.events.try_send(numbered_event(1))); }, false},
        {"the media results ended", [](LinkedChannels& c) { auto gone = std::move(c.media); },
         true},
        {"the session events ended", [](LinkedChannels& c) { auto gone = std::move(c.events); },
         false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        LinkedChannels c;
        test.act(c);
        auto counter = std::make_shared<Counter>();
        EXPECT_EQ(park_worker_link(c.link, Waker(counter)), test.parks);
        if (!test.parks)
            continue;
        ASSERT_TRUE(c.history.try_send(LiveHistoryUpdate{}));
        EXPECT_EQ(counter->wakes, 1) << "the send after the park woke nobody";
    }
}

} // namespace
} // namespace pomeli::engine
