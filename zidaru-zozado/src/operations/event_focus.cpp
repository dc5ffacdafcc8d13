// Looking one event up in a room's timeline and what the account may do with it.
#include "zidaru-zozado/src/operations/event_focus.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/rooms/push_rules.hpp"
#include "zidaru-zozado/src/operations/operation_support.hpp"
#include "zidaru-zozado/src/sync/room_timelines.hpp"
#include "zidaru-zozado/src/worker/deadline.hpp"
#include "zidaru-zozado/src/worker/until_stopped.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <string_view>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {

namespace asio = boost::asio;

namespace {

// Looks an event up by ID in an opened room timeline, waiting and paging back while it is not
// there, then works out from the found item and the room's power levels what the signed-in user
// may do with it. focus_on_event does the search and hands over the room, the timeline and perhaps
// an item; event_permissions turns these into the lookup's answer, and focus_on_event_task puts
// that under a time limit and the worker's stop flag. An event that was not found is no failure of
// the search itself, so callers must check the item before using it.
constexpr int focus_passes = 20;
constexpr std::chrono::milliseconds focus_pause{150};
constexpr std::size_t focus_page_events = 25;

// Virtual items are passed over before their event is read.
std::optional<mx::TimelineItem> item_of(const mx::Timeline& timeline, const std::string& id) {
    for (auto& item : timeline.items())
        if (!item.is_virtual() && item.event.event_id == id)
            return std::move(item);
    return std::nullopt;
}

// A value of the wrong type counts as a missing one: a level written as the string "50" gives the
// fallback, not 50.
std::int64_t level_member(const nlohmann::json& content, std::string_view key,
                          std::int64_t fallback) {
    const auto* value = mx::json_member(content, key);
    return value && value->is_number_integer() ? value->get<std::int64_t>() : fallback;
}

// The level a message event of `type` needs.
std::int64_t event_level(const nlohmann::json& content, const std::string& type) {
    // The type's own entry wins over the default. With events {"m.reaction": 10} and
    // events_default 5, a reaction needs 10 and a message 5; with neither member, both need 0.
    if (const auto* events = mx::json_member(content, "events"))
        if (const auto* level = mx::json_member(*events, type); level && level->is_number_integer())
            return level->get<std::int64_t>();
    return level_member(content, "events_default", 0);
}

bool may_send(const nlohmann::json& levels, const std::string& user, const std::string& type) {
    return mx::user_power_level(levels, user) >= event_level(levels, type);
}

bool editable_msgtype(std::string_view msgtype) {
    constexpr std::array<std::string_view, 6> kinds{"m.text", "m.emote", "m.audio",
                                                    "m.file", "m.image", "m.video"};
    return std::ranges::find(kinds, msgtype) != kinds.end();
}

} // namespace

bool may_redact(const nlohmann::json& levels, const std::string& user, bool own_event) {
    const bool may_send_redaction = may_send(levels, user, "m.room.redaction");
    if (own_event)
        return may_send_redaction;
    // With no levels set for redactions, a user at 49 may redact an own event (49 >= 0) but not
    // another's (49 < 50); at 50 both are allowed.
    return may_send_redaction &&
           mx::user_power_level(levels, user) >= level_member(levels, "redact", 50);
}

asio::awaitable<OrCode<FocusedEvent>>
focus_on_event(mx::Client& client, domain::AccountId account_id, TimelineCache& timelines,
               const domain::RoomKey& key, const std::string& event_id, bool wait) {
    auto room = resolve_room_key(client, account_id, key, mx::Membership::joined);
    if (!room)
        co_return std::unexpected(room.error());
    auto opening = open_timeline(timelines, *room);
    auto timeline = co_await std::move(opening);
    if (!timeline)
        co_return std::unexpected(OperationFailure::not_found);
    // Looked for once before the loop, so an event already there costs no pause, and without wait
    // this is the only look.
    auto item = item_of(**timeline, event_id);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int pass = 0; pass < focus_passes && !item && wait; ++pass) {
        // Passes count from 0, so paging happens at passes 4, 9, 14 and 19: at most 100 events
        // asked for, on top of 3 s of pauses. The paging result is dropped because the next look
        // decides either way.
        if (pass % 5 == 4) {
            auto paging = (*timeline)->paginate_backwards(focus_page_events);
            (void)co_await std::move(paging);
        }
        pause.expires_after(focus_pause);
        co_await pause.async_wait(asio::use_awaitable);
        item = item_of(**timeline, event_id);
    }
    co_return FocusedEvent{std::move(*room), std::move(*timeline), std::move(item)};
}

asio::awaitable<OrCode<command_result::ActionLookup>>
event_permissions(mx::Client& client, domain::AccountId account_id, TimelineCache& timelines,
                  const domain::RoomKey& room, const std::string& event_id) {
    auto focusing = focus_on_event(client, account_id, timelines, room, event_id, true);
    auto focused = co_await std::move(focusing);
    if (!focused)
        co_return std::unexpected(focused.error());
    const auto* session = client.session();
    const auto& item = focused->item;
    // The item is tested first, since the other conditions read through it. Redacted and
    // undecryptable messages get the same answer as a missing one.
    if (!item || !session || item->event.type != "m.room.message" || item->redacted ||
        item->undecryptable)
        co_return std::unexpected(OperationFailure::not_found);
    // Without a readable power level state no default levels are assumed: the whole lookup fails
    // rather than offering actions on a guess.
    const auto levels = focused->room.state_content("m.room.power_levels", "");
    if (!levels || !levels->is_object())
        co_return std::unexpected(OperationFailure::not_found);
    const std::string user = session->user_id.str();
    const auto* body = mx::json_member(item->content(), "body");
    const auto* msgtype = mx::json_member(item->event.content, "msgtype");

    command_result::ActionLookup lookup;
    lookup.text = body && body->is_string() ? body->get<std::string>() : std::string();
    const bool may_write = may_send(*levels, user, "m.room.message");
    lookup.reply = may_write && !item->event.event_id.empty();
    // The msgtype must be known to be a string before get_ref, which throws on any other JSON
    // type.
    lookup.edit = may_write && item->own && msgtype && msgtype->is_string() &&
                  editable_msgtype(msgtype->get_ref<const std::string&>());
    lookup.redaction = may_redact(*levels, user, item->own);
    lookup.reaction = may_send(*levels, user, "m.reaction");
    co_return lookup;
}

asio::awaitable<std::optional<OrCode<command_result::ActionLookup>>>
focus_on_event_task(WorkerFlag stop, mx::Client& client, domain::AccountId account_id,
                    TimelineCache& timelines, const domain::RoomKey& room,
                    const std::string& event_id) {
    if (!mx::EventId::parse(event_id))
        co_return std::unexpected(OperationFailure::invalid_input);
    // The time limit sits inside the stop watch, so the result is unwrapped in the reverse order:
    // an empty outer layer means the worker stopped, an empty second one that the time ran out,
    // and only then comes the lookup's own answer or failure.
    auto bounded = with_timeout(permission_lookup_timeout,
                                event_permissions(client, account_id, timelines, room, event_id));
    auto watched = until_stopped(std::move(stop), std::move(bounded));
    auto outcome = co_await std::move(watched);
    if (!outcome)
        co_return std::nullopt;
    if (!*outcome)
        co_return std::unexpected(OperationFailure::other);
    co_return std::move(**outcome);
}

} // namespace pomeli::engine
