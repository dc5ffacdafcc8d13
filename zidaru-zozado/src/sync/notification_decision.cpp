// The new-message notification decision.
#include "zidaru-zozado/src/sync/notification_decision.hpp"

#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/rooms/push_rules.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/sync/sync_notifications.hpp"
#include "matrix-domain/src/invariant.hpp"

#include <nlohmann/json.hpp>

namespace pomeli::engine {
namespace {

// This is 9007199254740991, the largest integer Matrix allows in an event. It bounds the watch's
// start; timestamps read from events are not held against it.
constexpr std::uint64_t max_protocol_timestamp_ms = (std::uint64_t{1} << 53) - 1;

// Accepts JSON integers only: a missing field, a string or a fraction such as 1.5 gives no
// timestamp, and neither does a negative number.
std::optional<std::uint64_t> read_timestamp(const nlohmann::json& event) {
    const auto it = event.find("origin_server_ts");
    if (it == event.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    // The library keeps signed and unsigned integers apart. Only signed ones get here, and their
    // sign must be checked before the cast, which would turn -1 into a huge, far-future time.
    const auto value = it->get<std::int64_t>();
    if (value < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

// A sender that is not a user ID counts as absent.
std::optional<std::string> read_sender(const nlohmann::json& event) {
    const auto it = event.find("sender");
    if (it == event.end() || !it->is_string())
        return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (!mx::UserId::parse(text))
        return std::nullopt;
    return text;
}

// Built anew for each event, since the sender's power level depends on the event. Without a
// power-levels state event, both power-level fields keep their defaults, and the display name does
// so when the own member is not known.
mx::PushContext push_context(const mx::Room& room, const std::string& own_user_id,
                             const nlohmann::json& event) {
    const mx::RoomInfo& info = room.info();
    mx::PushContext context;
    context.room_id = info.room_id;
    context.user_id = own_user_id;
    if (auto own = room.member(own_user_id))
        context.display_name = own->display_name;
    context.member_count = info.joined_members;
    const auto power_levels = room.state_content("m.room.power_levels", "");
    const auto sender = event.find("sender");
    if (power_levels) {
        context.notification_power_levels = mx::notification_power_levels(*power_levels);
        if (sender != event.end() && sender->is_string())
            context.sender_power_level =
                mx::user_power_level(*power_levels, sender->get_ref<const std::string&>());
    }
    return context;
}

} // namespace

// The sign is tested before the conversion because duration_cast truncates toward zero: half a
// millisecond before the epoch would otherwise pass as 0. Truncation also puts the start at the
// beginning of its millisecond, so an event stamped in that same millisecond is not older than the
// watch.
std::uint64_t notification_start_ms(std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    if (since_epoch < std::chrono::system_clock::duration::zero())
        domain::fatal("date out of range");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    if (static_cast<std::uint64_t>(ms) > max_protocol_timestamp_ms)
        domain::fatal("date out of range");
    return static_cast<std::uint64_t>(ms);
}

NotificationWatch watch_notifications_from(std::chrono::system_clock::time_point now,
                                           std::optional<std::string> own_user_id,
                                           domain::AccountId account_id) {
    return NotificationWatch{notification_start_ms(now), std::move(own_user_id), account_id};
}

// Each check can only rule the event out. An event without a usable timestamp does not notify,
// while one stamped exactly at the start does, provided the other checks pass.
std::optional<session_event::NotifyRoom>
notification_decision(const NotificationWatch& watch, std::string_view room_id,
                      const nlohmann::json& event, EventSource source, bool push_notifies) {
    if (!push_notifies || source == EventSource::stripped_state || !event.is_object())
        return std::nullopt;
    const auto timestamp = read_timestamp(event);
    if (!timestamp || *timestamp < watch.start_ms)
        return std::nullopt;
    // Both absent counts as the account's own too: an event nobody can be named for is not
    // worth waking the user.
    if (read_sender(event) == watch.own_user_id)
        return std::nullopt;
    // Also reached when just one of the two IDs is absent, for example a malformed sender while
    // the own ID is known: the comparison of the optionals rules out equal pairs only.
    return session_event::NotifyRoom{std::string(room_id), watch.account_id};
}

// Yields one entry per notifying event, so a room with three such events appears three times, in
// timeline order. The rules are read at most once per call and shared by all rooms, whereas the
// room is looked up at most once per room with a candidate event.
std::vector<session_event::NotifyRoom> notifications_of(const mx::RoomUpdates& updates,
                                                        const NotificationWatch& watch,
                                                        const mx::RoomStore& rooms) {
    std::vector<session_event::NotifyRoom> out;
    std::optional<mx::PushRuleSet> rules;
    for (const auto& [room_id, update] : updates.joined) {
        std::optional<mx::Room> room;
        for (const auto& event : update.timeline) {
            // The cheap checks first: on a first sync every event is older than the watch, and
            // the rules need not be read or evaluated at all.
            if (!notification_decision(watch, room_id, event, EventSource::timeline, true))
                continue;
            // A room the store does not know gives no push context, so its remaining events are
            // skipped as well; the other rooms still get their turn.
            if (!room && !(room = rooms.room(room_id)))
                break;
            if (!rules) {
                // Missing account data and data that cannot be read as rules end the same way,
                // with the predefined rules for the own user.
                auto content = rooms.account_data("m.push_rules");
                auto read = content ? mx::read_push_rules(*content) : std::nullopt;
                rules = read ? std::move(*read) : mx::predefined_push_rules(rooms.own_user_id());
            }
            const auto actions = mx::evaluate_push_rules(
                *rules, event, push_context(*room, rooms.own_user_id(), event));
            // The event has already passed every other check in the first call, made with
            // push_notifies as true. Here the outcome rests on what the push rules said.
            if (auto notify = notification_decision(watch, room_id, event, EventSource::timeline,
                                                    actions.notify))
                out.push_back(std::move(*notify));
        }
    }
    return out;
}

} // namespace pomeli::engine
