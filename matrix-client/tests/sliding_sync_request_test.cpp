// Sliding sync requests: the list, its range, subscriptions, extensions and time limits.
#include "matrix-client/src/sync/sliding_sync_request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::map<std::string, std::string> query_of(const MatrixRequest& request) {
    return {request.query.begin(), request.query.end()};
}

TEST(SlidingSyncRequest, FirstRequestAsksForTheFirstRoomsAtOnce) {
    SlidingSyncRequestShape shape;
    shape.poll_timeout = 30s; // ignored by the server without a position; not sent
    const auto request = sliding_sync_request(shape, 10s);
    EXPECT_EQ(request.method, "POST");
    EXPECT_TRUE(request.query.empty()) << "no pos, no timeout on a connection's first request";
    const json& list = request.body->at("lists").at(std::string(all_rooms_list_name));
    EXPECT_EQ(list.at("ranges"), json::parse("[[0, 19]]"));
    EXPECT_EQ(list.at("timeline_limit"), 0)
        << "a server builds each room's timeline at a cost: the whole list carries none";
    const json& previews = request.body->at("lists").at(std::string(previews_list_name));
    EXPECT_EQ(previews.at("ranges"), json::parse("[[0, 19]]"))
        << "the first rooms, the rows in view, come with their latest event";
    EXPECT_EQ(previews.at("timeline_limit"), 1);
    EXPECT_FALSE(request.body->contains("room_subscriptions"));
    EXPECT_FALSE(request.body->at("extensions").contains("to_device"))
        << "nothing reads to-device messages yet: acknowledging them would delete them unread";
}

TEST(SlidingSyncRequest, RequiredStateIsWhatARoomListShows) {
    SlidingSyncRequestShape shape;
    shape.subscriptions = {"!open:example.org"};
    const auto body = sliding_sync_request_body(shape);
    const json row = json::parse(R"([
        ["m.room.name", ""], ["m.room.avatar", ""], ["m.room.topic", ""],
        ["m.room.canonical_alias", ""], ["m.room.create", ""], ["m.room.encryption", ""],
        ["m.space.parent", "*"], ["m.space.child", "*"], ["m.room.member", "$ME"]])");
    // A room with events also needs who may do what (push rules, redactions) and their senders.
    json with_events = row;
    with_events.push_back({"m.room.power_levels", ""});
    with_events.push_back({"m.room.member", "$LAZY"});
    EXPECT_EQ(body.at("lists").at(std::string(all_rooms_list_name)).at("required_state"), row)
        << "no wildcard: every other member's state would come along";
    EXPECT_EQ(body.at("lists").at(std::string(previews_list_name)).at("required_state"),
              with_events);
    EXPECT_EQ(body.at("room_subscriptions").at("!open:example.org").at("required_state"),
              with_events);
}

TEST(SlidingSyncRequest, LaterRequestCarriesPositionHoldTokenAndSubscriptions) {
    SlidingSyncRequestShape shape;
    shape.pos = "p 7&x"; // percent-encoded by the request layer, never spliced into the path
    shape.poll_timeout = 30s;
    shape.range_end = 999;
    shape.preview_range_end = 199;
    shape.subscriptions = {"!open:example.org"};
    shape.to_device = true;
    shape.to_device_since = "td42";
    const auto request = sliding_sync_request(shape, 10s);
    EXPECT_EQ(query_of(request),
              (std::map<std::string, std::string>{{"pos", "p 7&x"}, {"timeout", "30000"}}));
    EXPECT_EQ(request.timeout, 40s) << "the server's hold must not eat the answer's own time";
    EXPECT_GE(request.max_body_bytes, 16u * 1024 * 1024);
    const json& body = *request.body;
    EXPECT_EQ(body.at("lists").at(std::string(all_rooms_list_name)).at("ranges"),
              json::parse("[[0, 999]]"));
    EXPECT_EQ(body.at("lists").at(std::string(previews_list_name)).at("ranges"),
              json::parse("[[0, 199]]"));
    const json& subscription = body.at("room_subscriptions").at("!open:example.org");
    EXPECT_GT(subscription.at("timeline_limit").get<int>(), 1);
    const json& extensions = body.at("extensions");
    EXPECT_EQ(extensions.at("to_device").at("since"), "td42");
    for (const char* name : {"to_device", "e2ee", "account_data", "receipts", "typing"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(extensions.at(name).at("enabled"), true);
    }
}

TEST(SlidingSyncRequest, RangeGrowsInStepsToTheWholeCountAndFollowsItThen) {
    struct Case {
        std::uint64_t answered_end;
        std::uint64_t count;
        std::optional<std::chrono::microseconds> per_room; // the last step's server time
        std::uint64_t end;
    };
    // By half of what is listed, at least 100 rooms, and no more than the server builds in
    // about half a second at the pace of the step before: a slow server must not keep the count
    // on screen still, and a fast one is asked in few answers.
    const Case cases[] = {
        {19, 0, {}, 19},           {19, 5, {}, 19},          {19, 20, {}, 19},
        {19, 45, {}, 44},          {19, 1000, {}, 99},       {19, 1000, 50ms, 99},
        {99, 1000, {}, 199},       {199, 1000, {}, 299},     {299, 1000, {}, 449},
        {449, 1000, 2500us, 649},  {299, 1000, 1ms, 449},    {299, 1000, 50ms, 399},
        {899, 1000, 5ms, 999},     {6999, 20000, {}, 10499}, {6999, 20000, 2ms, 7249},
        {6999, 20000, 0us, 10499}, {999, 1000, {}, 999},     {999, 1001, 50ms, 1000},
        {999, 990, {}, 989},       {44, 30, {}, 29},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.answered_end << " of " << c.count << ", "
                                        << (c.per_room ? c.per_room->count() : -1) << " us");
        EXPECT_EQ(next_range_end(c.answered_end, c.count, c.per_room), c.end);
    }
}

} // namespace
} // namespace pomeli::mx
