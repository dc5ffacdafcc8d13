// A room's history as one user may read it: the tokens that name places in it (shared by sliding
// sync's `prev_batch` and the history endpoints, so either can continue the other), which events
// history visibility lets the user see, and the events as they are served to a device.
#pragma once

#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/http_message.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::testing {

struct HomeserverState;
struct Session;

// A place between events: those stamped before `position` lie behind it, the others ahead.
// Positions are server-wide stream positions, so one token works in every room.
std::string history_token(std::uint64_t position);
// Nothing for text that is no token of this server, or names a place not reached yet.
std::optional<std::uint64_t> parse_history_token(const HomeserverState& state,
                                                 std::string_view token);

// Query parameters the history endpoints share, each with the 400 a malformed one gets.
std::optional<std::string_view> query_value(const HttpRequest& request, std::string_view name);
// `limit`, `fallback` when absent, capped so that one answer stays bounded.
std::expected<std::uint64_t, HttpResponse> page_limit(const HttpRequest& request,
                                                      std::uint64_t fallback);
// A token parameter; nothing when absent.
std::expected<std::optional<std::uint64_t>, HttpResponse>
token_param(const HomeserverState& state, const HttpRequest& request, std::string_view name);
// `dir`: true for "b"; `fallback` when absent, or M_MISSING_PARAM without one.
std::expected<bool, HttpResponse> backwards_param(const HttpRequest& request,
                                                  std::optional<bool> fallback);

// For each of the room's events (by place in `room.events`), whether the user may see it.
std::vector<bool> visible_events(const Room& room, std::string_view user_id);

// The room, when the user may read its history: a member now or before, or a room anyone may
// read. Unknown rooms and strangers get the same 403, so the answer tells nothing of a room.
std::expected<const Room*, HttpResponse>
readable_history(HomeserverState& state, std::string_view room_id, std::string_view user_id);

// The event as the session's device receives it: the sender's own transaction ID for the device
// that sent it, and the aggregations of the events that relate to it. `depth` is for the
// aggregations themselves, which serve events inside events.
nlohmann::json served_event(const HomeserverState& state, const Room& room,
                            const StoredEvent& stored, const Session& session, int depth = 0);

} // namespace pomeli::testing
