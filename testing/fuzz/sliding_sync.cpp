// A sliding-sync answer as the server (or whoever stands in its place) sends it, taken the way
// the sync connection takes it, by a fresh client: the crypto machine, the event cache and the
// room store take it, the push rules judge its events, and the rooms' summaries and rows are
// made of it. Every text a room shows is UTF-8, and what the room store wrote reads back as
// the rooms it holds.
#include "matrix-client/src/core/utf8.hpp"
#include "matrix-client/src/rooms/push_rules.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/timeline/timeline.hpp"
#include "testing/fuzz/fuzz_client.hpp"
#include "testing/fuzz/fuzz_support.hpp"
#include "zidaru-zozado/src/sync/room_summaries.hpp"
#include "zidaru-zozado/src/sync/timeline_rows.hpp"

using namespace pomeli;

namespace {

void check_text(const std::string& text) {
    FUZZ_CHECK(mx::is_valid_utf8(text));
}
void check_text(const std::optional<std::string>& text) {
    if (text)
        check_text(*text);
}

void judge_events(const mx::SlidingSyncResponse& answer, const mx::RoomStore& rooms) {
    const auto content = rooms.account_data("m.push_rules");
    const auto read = content ? mx::read_push_rules(*content) : std::nullopt;
    const auto rules = read ? *read : mx::predefined_push_rules(fuzz::fuzz_user);
    for (const auto& [room_id, room] : answer.rooms) {
        mx::PushContext context;
        context.room_id = room_id;
        context.user_id = fuzz::fuzz_user;
        context.display_name = "u38fuzz";
        context.member_count = room.joined_count.value_or(0);
        for (const auto& event : room.timeline)
            (void)mx::evaluate_push_rules(rules, event, context);
    }
}

void check_rooms(mx::Client& client) {
    const auto rooms = client.rooms();
    for (const auto& room : rooms->rooms()) {
        check_text(room.display_name().text);
        const auto summary = engine::room_summary_record(room, 1, {});
        check_text(summary.name);
        check_text(summary.topic);
        check_text(summary.preview);
        const auto timeline = room.live_timeline();
        const auto rows = engine::build_timeline_rows(room, *timeline, fuzz::fuzz_user);
        for (const auto& row : rows.rows) {
            check_text(row.text);
            check_text(row.sender.display_name);
            check_text(row.attachment_name);
            for (const auto& range : row.heading_ranges)
                FUZZ_CHECK(range.start < range.end && range.end <= row.text.size());
        }
    }
    // The store's records are what the next start reads: they give the same rooms.
    const auto again = mx::RoomStore::load(*client.stores().state, std::string(fuzz::fuzz_user));
    FUZZ_CHECK(again.has_value());
    const auto before = rooms->rooms();
    const auto after = (*again)->rooms();
    FUZZ_CHECK(before.size() == after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        FUZZ_CHECK(before[i].room_id() == after[i].room_id());
        FUZZ_CHECK(before[i].info() == after[i].info());
        FUZZ_CHECK(before[i].members() == after[i].members());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto body = fuzz::as_json(fuzz::as_text(data, size));
    if (!body)
        return 0;
    auto answer = mx::read_sliding_sync_response(std::move(*body));
    if (!answer)
        return 0;
    fuzz::FuzzClient fresh;
    if (!fresh.take_answer(*answer))
        return 0;
    fresh.settle();
    judge_events(*answer, *fresh.client().rooms());
    check_rooms(fresh.client());
    return 0;
}
