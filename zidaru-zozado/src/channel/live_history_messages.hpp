// The live-history request the UI sends for a room's server history and the update the
// room-sync task answers with. The request key ties an answer to the one request it answers.
#pragma once

#include "zidaru-zozado/src/channel/history_rows.hpp"
#include "zidaru-zozado/src/worker/request_slot.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pomeli::engine {

struct LiveHistoryRequest {
    RequestTicket ticket;
    // The continuation point from an earlier page of this room; opaque to the UI.
    std::optional<std::string> anchor;
    // True only for the request made when the chat column selects a room.
    bool room_selected = false;
};

struct LiveHistoryPage {
    RequestTicket ticket;
    std::vector<HistoryRow> rows;
    std::optional<std::string> next_anchor; // absent when there is nothing further
};

struct LiveHistoryUpdate {
    RequestTicket ticket; // the answered request's, with the very same cancel flag object
    std::optional<LiveHistoryPage> page; // absent when the request failed
};

} // namespace pomeli::engine
