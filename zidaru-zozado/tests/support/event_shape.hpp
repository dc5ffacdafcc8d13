// A compact picture of a list of session events, for tests that compare what a pass sends.
#pragma once

#include "zidaru-zozado/src/channel/session_events.hpp"

#include <string>
#include <variant>
#include <vector>

namespace pomeli::engine {

// One letter per variant and the room it names: "U !a" updated, "R !a" removed, "O 2" an order
// of two rooms, "A !a" activity, "?" anything else.
inline std::vector<std::string> event_shape(const std::vector<SessionEvent>& events) {
    namespace se = session_event;
    std::vector<std::string> out;
    for (const auto& event : events) {
        if (const auto* e = std::get_if<se::RoomUpdated>(&event))
            out.push_back("U " + e->summary.room_id);
        else if (const auto* e = std::get_if<se::RoomRemoved>(&event))
            out.push_back("R " + e->room_id);
        else if (const auto* e = std::get_if<se::RoomOrder>(&event))
            out.push_back("O " + std::to_string(e->rooms.size()));
        else if (const auto* e = std::get_if<se::RoomActivity>(&event))
            out.push_back("A " + e->room_id);
        else
            out.push_back("?");
    }
    return out;
}

} // namespace pomeli::engine
