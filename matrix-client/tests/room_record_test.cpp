// The room record of the state store: a room's data reads back whole, and is written as the
// smallest MessagePack of its document, the form the records already stored have, whatever size
// its lists reach (the headers change form past 15 and 65535 entries) or its keys (past 31, 255
// and 65535 bytes).
#include "matrix-client/src/rooms/room_entry.hpp"
#include "matrix-client/src/timeline/timeline_event.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace pomeli::mx {
namespace {

using Json = nlohmann::json;

TimelineEvent event(const std::string& id, const std::string& type,
                    std::optional<std::string> state_key = {}) {
    Json raw = {{"type", type},
                {"event_id", id},
                {"sender", "@ada:example.org"},
                {"origin_server_ts", 1700000000000},
                {"content", {{"msgtype", "m.text"}, {"body", "testo " + id}}}};
    if (state_key)
        raw["state_key"] = *state_key;
    return *read_timeline_event(raw);
}

// A room with `n` members and room account data types, and as many receipts and recent events
// as a room keeps, up to `n`.
RoomData room_of(std::size_t n) {
    RoomData data;
    data.room_id = "!stanza:example.org";
    data.membership = Membership::joined;
    data.state_complete = n % 2 == 0;
    data.server_name = "Stanza";
    data.is_dm = false;
    data.joined_count = n;
    data.notification_count = n;
    data.bump_stamp = -static_cast<std::int64_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto user = "@u" + std::to_string(i) + ":example.org";
        data.state.edit().insert_or_assign(
            std::pair{std::string("m.room.member"), user},
            Json{{"type", "m.room.member"},
                 {"state_key", user},
                 {"sender", user},
                 {"content", {{"membership", "join"}, {"displayname", "Utente " + user}}}});
        if (i < 5)
            data.heroes.push_back({user, "Utente", std::nullopt});
        // The first types' names are long enough for every form of a string's header.
        const std::size_t padding[] = {40, 300, 70000};
        data.account_data.emplace("org.example.tipo" + std::to_string(i) +
                                      std::string(i < 3 ? padding[i] : 0, 'x'),
                                  Json{{"valore", i}, {"elenco", Json::array({1, 2})}});
        if (i < 20) {
            Receipt receipt{"$e" + std::to_string(i), user, ReceiptType::read,
                            i % 3 == 0 ? ReceiptThread::main() : ReceiptThread::unthreaded(), i};
            data.receipts.insert_or_assign(ReceiptKey{user, receipt.type, receipt.thread}, receipt);
        }
        if (i < recent_events_kept)
            data.recent.push_back(event("$m" + std::to_string(i), "m.room.message"));
    }
    if (!data.recent.empty())
        data.latest_event = *data.recent.back();
    return data;
}

TEST(RoomRecord, ReadsBackWholeInTheSmallestMessagePack) {
    for (const std::size_t n : {0, 1, 15, 16, 70, 65536}) {
        SCOPED_TRACE(n);
        const RoomData data = room_of(n);
        const auto record = write_room_record(data);

        const auto read = read_room_record(record);
        ASSERT_TRUE(read.has_value()) << read.error().detail;
        EXPECT_EQ(*read, data);

        const Json document = Json::from_msgpack(record);
        EXPECT_EQ(Json::to_msgpack(document), record);
    }
}

} // namespace
} // namespace pomeli::mx
