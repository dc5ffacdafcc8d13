// Building sliding sync requests.
#include "matrix-client/src/sync/sliding_sync_request.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace pomeli::mx {
namespace {

using nlohmann::json;

// What a room's row and summary show of it and nothing more: its names and picture, what it is
// (a space, encrypted), where it sits among spaces and the account's own membership.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> row_required_state = {{
    {"m.room.name", ""},
    {"m.room.avatar", ""},
    {"m.room.topic", ""},
    {"m.room.canonical_alias", ""},
    {"m.room.create", ""},
    {"m.room.encryption", ""},
    {"m.space.parent", "*"},
    {"m.space.child", "*"},
    {"m.room.member", "$ME"},
}};
// What a room's events need beside: who may do what, for the push rules and redactions, and the
// senders of the events sent along (other members come only that way).
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> event_required_state = {{
    {"m.room.power_levels", ""},
    {"m.room.member", "$LAZY"},
}};

// One event per room is enough for its last message; an open room asks for a screenful.
constexpr int preview_timeline_limit = 1;
constexpr int subscription_timeline_limit = 20;
constexpr int to_device_limit = 100;
// A first answer of thousands of rooms with their state runs to megabytes; far past this, the
// answer is not one a client should hold in memory.
constexpr std::size_t answer_cap_bytes = 64 * 1024 * 1024;

json required_state(bool with_events) {
    json out = json::array();
    for (const auto& [type, state_key] : row_required_state)
        out.push_back(json::array({type, state_key}));
    if (with_events)
        for (const auto& [type, state_key] : event_required_state)
            out.push_back(json::array({type, state_key}));
    return out;
}

json list_body(std::uint64_t range_end, bool with_events) {
    return {
        {"ranges", json::array({json::array({0, range_end})})},
        {"required_state", required_state(with_events)},
        {"timeline_limit", with_events ? preview_timeline_limit : 0},
    };
}

} // namespace

std::uint64_t next_range_end(std::uint64_t answered_end, std::uint64_t count,
                             std::optional<std::chrono::microseconds> per_room) {
    const std::uint64_t answered = answered_end + 1;
    std::uint64_t step = std::max(range_step_rooms, answered / 2);
    if (per_room && per_room->count() > 0) {
        const auto in_time = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(range_step_time) / *per_room);
        step = std::clamp(in_time, range_step_rooms, step);
    }
    const std::uint64_t grown =
        answered < second_range_rooms ? second_range_rooms : answered + step;
    return std::max(std::min(grown, count), first_range_rooms) - 1;
}

json sliding_sync_request_body(const SlidingSyncRequestShape& shape) {
    json body = {
        {"conn_id", "main"},
        {"lists",
         {{std::string(all_rooms_list_name), list_body(shape.range_end, false)},
          {std::string(previews_list_name), list_body(shape.preview_range_end, true)}}},
    };
    if (!shape.subscriptions.empty()) {
        json subscriptions = json::object();
        for (const auto& room_id : shape.subscriptions)
            subscriptions[room_id] = {{"required_state", required_state(true)},
                                      {"timeline_limit", subscription_timeline_limit}};
        body["room_subscriptions"] = std::move(subscriptions);
    }
    const json everywhere = {
        {"enabled", true}, {"lists", json::array({"*"})}, {"rooms", json::array({"*"})}};
    body["extensions"] = {
        {"e2ee", {{"enabled", true}}},
        {"account_data", everywhere},
        {"receipts", everywhere},
        {"typing", everywhere},
    };
    if (shape.to_device) {
        json to_device = {{"enabled", true}, {"limit", to_device_limit}};
        if (shape.to_device_since)
            to_device["since"] = *shape.to_device_since;
        body["extensions"]["to_device"] = std::move(to_device);
    }
    return body;
}

MatrixRequest sliding_sync_request(const SlidingSyncRequestShape& shape,
                                   std::chrono::milliseconds margin) {
    MatrixRequest request;
    request.method = "POST";
    // The position in the query makes a repeated poll answer the same.
    request.repeat_safe = true;
    request.path = {"_matrix", "client", "unstable", "org.matrix.simplified_msc3575", "sync"};
    if (shape.pos) {
        request.query.emplace_back("pos", *shape.pos);
        // Without a position the server answers at once anyway.
        request.query.emplace_back("timeout", std::to_string(shape.poll_timeout.count()));
    }
    request.body = sliding_sync_request_body(shape);
    request.timeout = shape.poll_timeout + margin;
    request.max_body_bytes = answer_cap_bytes;
    return request;
}

} // namespace pomeli::mx
