// Long histories built into the fixture homeserver: every message kind, relation and state
// change shows up in a filled room, the whole of it pages back over /messages, and the same
// seed builds the same history.
#include "testing/homeserver/history_builder.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"
#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// The kind of change a member event makes, named as a timeline shows it.
std::string membership_change(const json& event) {
    // An event with no membership gives an empty string here, which matches none of the named
    // cases and falls through to the last ones.
    const std::string after = event["content"].value("membership", "");
    // The event must carry "unsigned", since a lookup in a const json object needs the key to be
    // there. The earlier membership is found inside it, as prev_content.
    const auto& unsigned_data = event["unsigned"];
    // A user's first member event has no prev_content, so before stays empty and a join counts as
    // a plain "join".
    const std::string before = unsigned_data.contains("prev_content")
                                   ? unsigned_data["prev_content"].value("membership", "")
                                   : std::string();
    // A member event's state key is the user it is about, so an equal sender means that users
    // changed their own membership.
    const bool by_self = event["sender"] == event["state_key"];
    // Has to come before the plain join test, or a profile change would be counted as a join. The
    // name is compared first, so an event that changes both name and avatar counts as "display
    // name".
    if (before == "join" && after == "join") {
        const auto& old = unsigned_data["prev_content"];
        if (old.value("displayname", "") != event["content"].value("displayname", ""))
            return "display name";
        return "avatar";
    }
    if (after == "join")
        return "join";
    if (after == "invite")
        return "invite";
    // Tested before the earlier membership is looked at, so banning an invited user is a "ban" and
    // not a withdrawn invite.
    if (after == "ban")
        return "ban";
    // From here on the user is out of the room, and the earlier membership says what ended. From
    // "invite" to "leave" is "invite rejected" when the sender is the invited user and "invite
    // revoked" when it is someone else.
    if (before == "invite")
        return by_self ? "invite rejected" : "invite revoked";
    if (before == "ban")
        return "unban";
    return by_self ? "leave" : "kick";
}

// Every kind a built history is meant to hold, as found in the room's events.
std::set<std::string> kinds_in(const Room& room) {
    std::set<std::string> out;
    for (const auto& stored : room.events) {
        const auto& event = stored.event;
        const std::string type = event["type"];
        const auto& content = event["content"];
        // Added beside the event's own kind, not in place of it, so the checks below still run for
        // a redacted event.
        if (event["unsigned"].contains("redacted_because"))
            out.insert("redacted");
        // Member events are split by the change they make. They have a state key too, so this must
        // come before the general state branch.
        if (type == "m.room.member") {
            out.insert("member: " + membership_change(event));
        } else if (event.contains("state_key")) {
            out.insert(type);
        } else if (type == "m.room.message" && content.contains("m.relates_to")) {
            const auto& relates = content["m.relates_to"];
            // A thread or an edit names its rel_type, while a plain reply has a relation without
            // one.
            out.insert(relates.contains("rel_type") ? relates["rel_type"].get<std::string>()
                                                    : std::string("reply"));
        } else if (type == "m.room.message") {
            // A voice message is an m.audio with an extra marker in its content, so it is recorded
            // as "m.audio voice", apart from "m.audio".
            out.insert(content.value("msgtype", "") +
                       (content.contains("org.matrix.msc3245.voice") ? " voice" : ""));
        } else if (!content.empty() || type == "m.room.redaction") {
            // Redaction empties an event's content, so an emptied reaction or sticker is not
            // counted as an example of its type. Redaction events themselves count even with empty
            // content.
            out.insert(type);
        }
    }
    return out;
}

// Checks one filled room twice: first in the server's state, for its kinds and timestamps, then
// through /messages, where the paged IDs must equal the stored ones.
TEST(FixtureHistoryBuilder, AFilledRoomHoldsEveryKindAndPagesBackWhole) {
    FixtureHomeserver server;
    UserClient alice(server, "alice");
    std::string room_id;
    std::vector<std::string> stored;
    server.with_state([&](HomeserverState& state) {
        AccountBuilder account(state, alice.user_id());
        const auto bob = account.other_user("bob", "Roberto");
        // Built with no messages, so the history comes from the filler and not from the account
        // builder.
        room_id = account.named_room("Storia", {bob}, 0);
        HistoryBuilder(state, room_id, 7).fill(3000);
        const auto& room = state.data.rooms.at(room_id);
        // The least that must turn up; other kinds may be present too. The strings have to match
        // what kinds_in() and membership_change() produce.
        const std::set<std::string> want = {"m.text",
                                            "m.notice",
                                            "m.emote",
                                            "m.image",
                                            "m.file",
                                            "m.audio",
                                            "m.audio voice",
                                            "m.video",
                                            "m.location",
                                            "m.sticker",
                                            "m.poll.start",
                                            "m.room.encrypted",
                                            "m.reaction",
                                            "m.room.redaction",
                                            "redacted",
                                            "reply",
                                            "m.thread",
                                            "m.replace",
                                            "member: join",
                                            "member: leave",
                                            "member: invite",
                                            "member: invite rejected",
                                            "member: invite revoked",
                                            "member: kick",
                                            "member: ban",
                                            "member: unban",
                                            "member: display name",
                                            "member: avatar",
                                            "m.room.create",
                                            "m.room.name",
                                            "m.room.topic",
                                            "m.room.avatar",
                                            "m.room.power_levels",
                                            "m.room.join_rules",
                                            "m.room.history_visibility",
                                            "m.room.pinned_events"};
        const auto found = kinds_in(room);
        for (const auto& kind : want)
            EXPECT_TRUE(found.contains(kind)) << kind;

        // Time runs forward through the history and ends by now.
        std::int64_t last = 0;
        // Equal timestamps are accepted, but a step back is not. The same loop records the event
        // IDs, oldest first, for comparison with the pages.
        for (const auto& event : room.events) {
            const auto ts = event.event["origin_server_ts"].get<std::int64_t>();
            EXPECT_LE(last, ts);
            last = ts;
            stored.push_back(event.event["event_id"]);
        }
        EXPECT_LE(last, now_ms(state));
    });
    // More than the number given to fill(), as the room also has the events that set it up.
    ASSERT_GT(stored.size(), 3000u);

    std::vector<std::string> paged;
    std::string query = "dir=b&limit=1000";
    // Over 3000 events at 1000 a page need at least four pages. The limit of ten ends the loop
    // even if the server keeps returning an "end" token.
    for (int page = 0; page < 10; ++page) {
        auto answer =
            alice.get("/_matrix/client/v3/rooms/" + segment(room_id) + "/messages?" + query)
                .json_body();
        for (const auto& event : answer["chunk"])
            paged.push_back(event["event_id"]);
        // An answer without "end" means the start of the room has been reached.
        if (!answer.contains("end"))
            break;
        query = "dir=b&limit=1000&from=" + segment(answer["end"]);
    }
    // Paging with dir=b runs from newest to oldest, so the list is turned round to match the
    // stored order. The comparison then catches gaps, repeats and swapped events alike.
    std::reverse(paged.begin(), paged.end());
    EXPECT_EQ(paged, stored);
}

// What stays the same between two builds of one seed: everything but the random event IDs.
std::vector<std::string> shape_of(std::uint64_t seed) {
    // Each call has its own server, so two builds share nothing but the seed.
    FixtureHomeserver server;
    const auto alice = server.register_user("alice", "password of alice");
    std::vector<std::string> out;
    server.with_state([&](HomeserverState& state) {
        AccountBuilder account(state, alice);
        const auto room_id = account.named_room("Storia", {account.other_user("bob")}, 0);
        HistoryBuilder(state, room_id, seed).fill(500);
        for (const auto& stored : state.data.rooms.at(room_id).events) {
            const auto& event = stored.event;
            // Joins type, sender, msgtype, body and membership with bars, leaving absent fields
            // empty: a join reads as the type m.room.member, the sender, then "|||join". Other
            // fields, such as timestamps, take no part in the comparison.
            out.push_back(
                event["type"].get<std::string>() + "|" + event["sender"].get<std::string>() + "|" +
                event["content"].value("msgtype", "") + "|" + event["content"].value("body", "") +
                "|" + event["content"].value("membership", ""));
        }
    });
    return out;
}

TEST(FixtureHistoryBuilder, TheSameSeedBuildsTheSameHistory) {
    // The order of events counts too, as the vectors are compared element by element.
    EXPECT_EQ(shape_of(3), shape_of(3));
    // Without this, a builder that ignored its seed would still pass the line above.
    EXPECT_NE(shape_of(3), shape_of(4));
}

} // namespace
} // namespace pomeli::testing
