// What one sliding sync request asks for: the all-rooms list and its range, the rooms held
// open by subscription, the extensions, and how long the server may hold the request.
#pragma once

#include "matrix-client/src/http/matrix_request.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace pomeli::mx {

// The list of every room: what each row and its summary need, without events. A server builds
// a room's timeline at several times the cost of its state, so a thousand rooms with one event
// each take it seconds longer than the rooms alone.
inline constexpr std::string_view all_rooms_list_name = "all_rooms";
// The same rooms in the same order with their latest event, over a shorter range: the first
// rooms, the rows in view, at once; once every room is listed, the range grows over the rest,
// and the rooms not reached yet have no last message known.
inline constexpr std::string_view previews_list_name = "previews";
// The first answer of a connection covers this many rooms, so they show before the rest.
inline constexpr std::uint64_t first_range_rooms = 20;
// The second answer covers this many; each one after it grows the range by half of what it
// covered, by at least `range_step_rooms`, and by no more rooms than the server builds in
// `range_step_time` at the pace it took for the step before. Each answer costs the client a pass
// over the rooms listed so far, so growth by a share keeps the whole fill linear in the rooms on
// a fast server; a server's time goes to the rooms new to it, so the pace keeps each answer of a
// slow one short enough for the count on screen to move about once a second.
inline constexpr std::uint64_t second_range_rooms = 100;
inline constexpr std::uint64_t range_step_rooms = 100;
inline constexpr std::chrono::milliseconds range_step_time{500};

struct SlidingSyncRequestShape {
    std::optional<std::string> pos;                  // absent on a connection's first request
    std::chrono::milliseconds poll_timeout{};        // 0: the server answers at once
    std::uint64_t range_end = first_range_rooms - 1; // inclusive
    std::uint64_t preview_range_end = first_range_rooms - 1; // inclusive
    std::set<std::string> subscriptions;                     // room IDs held open
    // Answering with a `since` makes the server delete what it delivered, so to-device messages
    // are asked for only once something reads them inside the answer's transaction.
    bool to_device = false;
    std::optional<std::string> to_device_since;
};

// The request body, as servers of today accept it.
nlohmann::json sliding_sync_request_body(const SlidingSyncRequestShape& shape);

// The request, with its time limit (`poll_timeout` plus `margin`: the server's hold must not
// count against the answer's own time) and the answer's size cap.
MatrixRequest sliding_sync_request(const SlidingSyncRequestShape& shape,
                                   std::chrono::milliseconds margin);

// The range end of the request after one answered up to `answered_end` on a list of `count`
// rooms, whose new rooms took `per_room` each to answer (absent or zero: not known): one step
// further, never past the list's end once it is reached, and never below the first range (a
// list may grow between two answers).
std::uint64_t next_range_end(std::uint64_t answered_end, std::uint64_t count,
                             std::optional<std::chrono::microseconds> per_room = std::nullopt);

} // namespace pomeli::mx
