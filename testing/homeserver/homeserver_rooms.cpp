// Changes to the fixture homeserver's rooms and user data, each stamped with the next stream
// position and followed by a wake-up of the waiting long polls.
#include "testing/homeserver/homeserver_rooms.hpp"

#include "testing/homeserver/event_redaction.hpp"
#include "testing/homeserver/event_relations.hpp"
#include "testing/homeserver/homeserver_keys.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <set>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Event types that move a room up the list: what a user sees as activity, not membership churn.
bool bumps(std::string_view type) {
    // The transparent comparator lets a string_view be looked up without building a string. Since
    // create_room appends m.room.create first, a new room has a bump stamp from its first event;
    // reactions, redactions and renames leave the stamp where it was.
    static const std::set<std::string, std::less<>> types = {
        "m.room.create", "m.room.message", "m.room.encrypted", "m.sticker",
        "m.call.invite", "m.poll.start",   "m.beacon_info"};
    return types.contains(type);
}

// Identifiers need only be unique within one server's life; a seeded generator is plenty and
// keeps building thousands of rooms cheap.
std::string random_letters(std::size_t length) {
    // One generator per thread, because a shared one would need a lock. It is seeded once from the
    // random device, so identifiers differ from run to run.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr std::string_view alphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Both bounds are inclusive, hence the minus one: 52 letters give indexes 0 to 51.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out(length, 'a');
    for (auto& c : out)
        c = alphabet[pick(generator)];
    return out;
}

// The fields go in the order status, error code, message, which failure_response later turns into
// the HTTP answer.
RoomFailure forbidden(std::string message) {
    return {403, "M_FORBIDDEN", std::move(message)};
}
RoomFailure not_found(std::string message) {
    return {404, "M_NOT_FOUND", std::move(message)};
}

// "@USER@" stands where the account's own ID belongs and is filled in by put_user_id. In this raw
// literal the two backslashes reach the JSON parser as written and become one, which escapes the
// dot inside the property name m.mentions. The order within a kind matters, as clients apply the
// first rule that matches: the one-to-one rules come before the general message rules, so a
// message in a room of two gets a sound.
constexpr std::string_view default_rules_text = R"({
  "override": [
    {"rule_id": ".m.rule.master", "default": true, "enabled": false, "conditions": [],
     "actions": []},
    {"rule_id": ".m.rule.suppress_notices", "default": true, "enabled": true,
     "conditions": [{"kind": "event_match", "key": "content.msgtype", "pattern": "m.notice"}],
     "actions": []},
    {"rule_id": ".m.rule.invite_for_me", "default": true, "enabled": true,
     "conditions": [{"key": "type", "kind": "event_match", "pattern": "m.room.member"},
                    {"key": "content.membership", "kind": "event_match", "pattern": "invite"},
                    {"key": "state_key", "kind": "event_match", "pattern": "@USER@"}],
     "actions": ["notify", {"set_tweak": "sound", "value": "default"}]},
    {"rule_id": ".m.rule.member_event", "default": true, "enabled": true,
     "conditions": [{"key": "type", "kind": "event_match", "pattern": "m.room.member"}],
     "actions": []},
    {"rule_id": ".m.rule.is_user_mention", "default": true, "enabled": true,
     "conditions": [{"kind": "event_property_contains", "key": "content.m\\.mentions.user_ids",
                     "value": "@USER@"}],
     "actions": ["notify", {"set_tweak": "sound", "value": "default"},
                 {"set_tweak": "highlight"}]},
    {"rule_id": ".m.rule.is_room_mention", "default": true, "enabled": true,
     "conditions": [{"kind": "event_property_is", "key": "content.m\\.mentions.room",
                     "value": true},
                    {"kind": "sender_notification_permission", "key": "room"}],
     "actions": ["notify", {"set_tweak": "highlight"}]},
    {"rule_id": ".m.rule.tombstone", "default": true, "enabled": true,
     "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.room.tombstone"},
                    {"kind": "event_match", "key": "state_key", "pattern": ""}],
     "actions": ["notify", {"set_tweak": "highlight"}]},
    {"rule_id": ".m.rule.reaction", "default": true, "enabled": true,
     "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.reaction"}],
     "actions": []},
    {"rule_id": ".m.rule.room.server_acl", "default": true, "enabled": true,
     "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.room.server_acl"},
                    {"kind": "event_match", "key": "state_key", "pattern": ""}],
     "actions": []},
    {"rule_id": ".m.rule.suppress_edits", "default": true, "enabled": true,
     "conditions": [{"kind": "event_property_is", "key": "content.m\\.relates_to.rel_type",
                     "value": "m.replace"}],
     "actions": []}
  ],
  "content": [],
  "room": [],
  "sender": [],
  "underride": [
    {"rule_id": ".m.rule.call", "default": true, "enabled": true,
     "conditions": [{"key": "type", "kind": "event_match", "pattern": "m.call.invite"}],
     "actions": ["notify", {"set_tweak": "sound", "value": "ring"}]},
    {"rule_id": ".m.rule.encrypted_room_one_to_one", "default": true, "enabled": true,
     "conditions": [{"kind": "room_member_count", "is": "2"},
                    {"kind": "event_match", "key": "type", "pattern": "m.room.encrypted"}],
     "actions": ["notify", {"set_tweak": "sound", "value": "default"}]},
    {"rule_id": ".m.rule.room_one_to_one", "default": true, "enabled": true,
     "conditions": [{"kind": "room_member_count", "is": "2"},
                    {"kind": "event_match", "key": "type", "pattern": "m.room.message"}],
     "actions": ["notify", {"set_tweak": "sound", "value": "default"}]},
    {"rule_id": ".m.rule.message", "default": true, "enabled": true,
     "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.room.message"}],
     "actions": ["notify"]},
    {"rule_id": ".m.rule.encrypted", "default": true, "enabled": true,
     "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.room.encrypted"}],
     "actions": ["notify"]}
  ]
})";

// Replaces only strings that equal the placeholder exactly, descending through arrays and object
// values; object keys are left as they are. A pattern of "@USER@" becomes the user's ID, while
// text that merely contains it would stay.
void put_user_id(json& value, std::string_view user_id) {
    if (value.is_string() && value.get_ref<const std::string&>() == "@USER@") {
        value = user_id;
        return;
    }
    if (value.is_structured())
        for (auto& item : value)
            put_user_id(item, user_id);
}

// Besides refusing unknown versions, this guards the std::stoi calls made on the room version
// later, which would throw on a version that is not a number.
bool supported_room_version(std::string_view version) {
    static const std::set<std::string, std::less<>> versions = {"1", "2", "3", "4",  "5", "6",
                                                                "7", "8", "9", "10", "11"};
    return versions.contains(version);
}

} // namespace

// A non-object, a missing key and a value of another type all give an empty string, so callers can
// compare the result directly without checking the shape of client-supplied content first.
std::string string_in(const json& object, std::string_view key) {
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts signed and unsigned JSON integers. A level written as 50.0 or "50" is not an integer
// here and yields the fallback.
std::int64_t integer_in(const json& object, std::string_view key, std::int64_t fallback) {
    if (!object.is_object())
        return fallback;
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

// `state` maps a type and state key to an index in `events`, so the current state event is the
// timeline entry itself and not a copy. The pointer should not be kept across append_event, which
// grows `events` and may move its elements.
const json* Room::state_event(std::string_view type, std::string_view state_key) const {
    const auto it = state.find(std::pair(type, state_key));
    return it == state.end() ? nullptr : &events[it->second].event;
}

// Empty when the user has no member event in this room, which differs from "leave". The const
// lookup of `content` needs the key to exist; append_event sets it on each event it stores.
std::string Room::membership_of(std::string_view user_id) const {
    const auto* member = state_event("m.room.member", user_id);
    if (!member)
        return {};
    return string_in((*member)["content"], "membership");
}

// Increments first, so the returned position is one that no earlier change got from here, and
// `state.data.stream` equals it until the next call. new_event_id makes use of that.
std::uint64_t next_stream(HomeserverState& state) {
    return ++state.data.stream;
}

void notify_change(HomeserverState& state) {
    auto& data = state.data;
    // Several changes in a row share one wake-up: the first schedules it and the rest return here
    // until the callback has run. Without waiters or a scheduler there is nothing to do.
    if (data.wake_scheduled || data.waiters.empty() || !state.run_after)
        return;
    data.wake_scheduled = true;
    // The callback holds `state` by reference, so the state has to outlive anything handed to
    // run_after.
    state.run_after(std::chrono::milliseconds(0), [&state] {
        auto& data = state.data;
        // Cleared before the waiters run, so that a change made by one of them can schedule
        // another wake-up instead of being swallowed.
        data.wake_scheduled = false;
        // The IDs are copied first because a waiter may add or remove entries while it runs, which
        // would upset a loop over the container itself.
        std::vector<std::uint64_t> ids;
        for (const auto& [id, waiter] : data.waiters)
            ids.push_back(id);
        for (const auto id : ids) {
            // Looked up again, since an earlier waiter in this round may have removed it. A waiter
            // that returns true is finished and goes; one that returns false stays for the next
            // change. The erase is by ID because the call may have made `it` stale.
            const auto it = data.waiters.find(id);
            if (it != data.waiters.end() && it->second())
                data.waiters.erase(id);
        }
    });
}

std::int64_t now_ms(HomeserverState& state) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Keeps time from running backwards when the system clock does: with last_ts at 5000 and a
    // clock reading of 4990, the answer is 5000. Equal answers are possible, which is why
    // append_event adds its own step.
    state.data.last_ts = std::max<std::int64_t>(state.data.last_ts, now);
    return state.data.last_ts;
}

UserData& user_data(HomeserverState& state, std::string_view user_id) {
    auto& users = state.data.users;
    // An account record comes into being the first time anybody asks for it, so calling this for
    // an unknown user ID creates that user rather than failing.
    if (const auto it = users.find(user_id); it != users.end())
        return it->second;
    auto& user = users[std::string(user_id)];
    user.push_rules = default_push_rules(user_id);
    // The default rules appear both in push_rules and as account data, as store_push_rules also
    // keeps them. The entry is stamped with the current position instead of a new one, because
    // creating the record is not a change to announce.
    user.account_data["m.push_rules"] = {{{"global", user.push_rules}}, state.data.stream};
    return user;
}

std::string new_room_id(const HomeserverState& state) {
    return "!" + random_letters(18) + ":" + state.server_name;
}

std::string new_event_id(HomeserverState& state) {
    // The letters have a fixed length and the stream position follows them, so two events with
    // different positions cannot share an ID even if the letters repeat. append_event takes its
    // position just before calling this.
    return "$" + random_letters(12) + std::to_string(state.data.stream);
}

// The single way in which the functions here put an event into a room. It checks no permission and
// no membership; callers such as send_event do that first, while create_room relies on the absence
// of checks to build the room. Without a state key the event is a plain timeline event; an empty
// state key still makes it state. The event is stored and indexed, the device list changes it
// causes are queued, and the waiting polls are woken last. Returns the new event's ID.
std::string append_event(HomeserverState& state, Room& room, std::string_view sender,
                         std::string_view type, json content, std::optional<std::string> state_key,
                         std::string_view txn_device, std::string_view txn_id) {
    // Joining or leaving changes whose devices the target must encrypt for, and who must
    // encrypt for the target's.
    // Only this room's other members can start or stop sharing a room with the target, so a
    // room nobody else has joined skips the walk over every room (an account of thousands of
    // rooms is built one lone room after another).
    const auto others_joined = [&] {
        // State is ordered by type and then key, so the member events lie side by side and start
        // at the empty key. The walk stops at the first other type or the first other joined
        // member. It dereferences `state_key`, so it may run only after that has been checked.
        for (auto it = room.state.lower_bound({"m.room.member", ""});
             it != room.state.end() && it->first.first == "m.room.member"; ++it)
            if (it->first.second != *state_key &&
                string_in(room.events[it->second].event["content"], "membership") == "join")
                return true;
        return false;
    };
    // Taken before the event is stored, because afterwards the old set could no longer be worked
    // out. It stays empty unless the target moves into or out of "join": a rename of a joined
    // member (join to join) or an invite that is declined (invite to leave) costs no walk.
    std::optional<std::set<std::string>> sharing_before;
    if (type == "m.room.member" && state_key &&
        (room.membership_of(*state_key) == "join") !=
            (string_in(content, "membership") == "join") &&
        others_joined())
        sharing_before = users_sharing_a_room(state, *state_key);
    const auto stream = next_stream(state);
    // No two events share a time stamp, so that the newest of several edits or replies sent
    // within one millisecond is still the one sent last.
    const auto previous_ts = state.data.last_ts;
    // previous_ts has to be read first, since now_ms overwrites last_ts. If the last event got
    // 1000 and the clock still reads 1000, now_ms returns 1000 and this event gets 1001.
    const auto ts = std::max(now_ms(state), previous_ts + 1);
    // Stores the stepped value too, so a burst continues 1001, 1002, 1003 even while the clock
    // stands still.
    state.data.last_ts = ts;
    json event = {{"event_id", new_event_id(state)},
                  {"type", type},
                  {"sender", sender},
                  {"room_id", room.room_id},
                  {"origin_server_ts", ts},
                  {"content", std::move(content)},
                  {"unsigned", json::object()}};
    if (state_key) {
        event["state_key"] = *state_key;
        // Must run before `room.state` is pointed at the new event below, or the event would name
        // itself as the one it replaces. The previous content is copied, so redacting that event
        // later has to prune this copy as well.
        if (const auto* previous = room.state_event(type, *state_key)) {
            event["unsigned"]["prev_content"] = (*previous)["content"];
            event["unsigned"]["replaces_state"] = (*previous)["event_id"];
        }
    }
    // Copied out before the event is moved into the room.
    std::string event_id = event["event_id"];
    const std::size_t index = room.events.size();
    room.events.push_back({std::move(event), stream, std::string(txn_device), std::string(txn_id)});
    room.event_index[event_id] = index;
    // From here on state_event and membership_of see the new event; the old one remains in the
    // timeline.
    if (state_key)
        room.state[{std::string(type), *state_key}] = index;
    // Reads the stored event because the local one has been moved from. Children are kept as
    // indexes under the parent's ID, which works even if the parent is not in this room's
    // timeline.
    if (const auto relation = relation_of(room.events.back().event))
        room.children[relation->parent].push_back(index);
    if (bumps(type))
        room.bump_stamp = stream;
    // Comes after the state update, as it works out the present set of sharers from it. The
    // entries it queues take stream positions later than the event's own.
    if (sharing_before)
        announce_shared_rooms_change(state, *state_key, *sharing_before);
    notify_change(state);
    return event_id;
}

// Writes a membership without judging whether the sender may do so. A join or invite carries the
// target's profile, not the sender's; values already in `extra` win over the profile. Other
// memberships get no profile fields from here.
std::string set_membership(HomeserverState& state, Room& room, std::string_view sender,
                           std::string_view target, std::string_view membership, json extra) {
    json content = std::move(extra);
    // Set after `extra` is taken over, so a membership inside it cannot override the argument.
    content["membership"] = membership;
    if (membership == "join" || membership == "invite") {
        const auto& user = user_data(state, target);
        if (user.displayname && !content.contains("displayname"))
            content["displayname"] = *user.displayname;
        if (user.avatar_url && !content.contains("avatar_url"))
            content["avatar_url"] = *user.avatar_url;
    }
    return append_event(state, room, sender, "m.room.member", std::move(content),
                        std::string(target));
}

// Every refusal comes before the first write, so a failed call leaves neither a room nor an alias
// behind. After that the events are appended in the order a server creates them: create, the
// creator's join, power levels, alias, the preset's rules, the caller's initial state, name, topic
// and finally the invites. They go straight to append_event, so no power level is checked.
std::expected<std::string, RoomFailure> create_room(HomeserverState& state, const RoomSpec& spec) {
    if (!supported_room_version(spec.room_version))
        return std::unexpected(RoomFailure{400, "M_UNSUPPORTED_ROOM_VERSION",
                                           "Unsupported room version " + spec.room_version});
    if (spec.preset != "private_chat" && spec.preset != "trusted_private_chat" &&
        spec.preset != "public_chat")
        return std::unexpected(RoomFailure{400, "M_INVALID_PARAM", "Unknown preset"});
    // The full alias is built once and reused for the directory entry and the canonical alias
    // event. A localpart "orto" becomes "#orto:" followed by the server name.
    std::optional<std::string> alias;
    if (spec.alias_localpart) {
        alias = "#" + *spec.alias_localpart + ":" + state.server_name;
        if (state.data.aliases.contains(*alias))
            return std::unexpected(RoomFailure{400, "M_ROOM_IN_USE", "Room alias already taken"});
    }

    const std::string room_id = new_room_id(state);
    auto& room = state.data.rooms[room_id];
    room.room_id = room_id;
    room.published = spec.published;
    room.version = spec.room_version;
    if (alias)
        state.data.aliases[*alias] = room_id;

    // Anything but an object counts as no extra content. The version is written afterwards, so it
    // overrides one given in the creation content.
    json create = spec.creation_content.is_object() ? spec.creation_content : json::object();
    create["room_version"] = spec.room_version;
    // Up to version 10 the create event names the creator in its content; from 11 on its sender
    // says so.
    if (std::stoi(spec.room_version) < 11)
        create["creator"] = spec.creator;
    append_event(state, room, spec.creator, "m.room.create", std::move(create), "");
    set_membership(state, room, spec.creator, spec.creator, "join");

    // The nested braces make an object with one entry, the creator at 100, because the JSON
    // library reads a list of string-and-value pairs as an object.
    json users = {{spec.creator, 100}};
    // In this preset the invitees hold the creator's level before they have even joined. In the
    // other two they fall under users_default, which is 0.
    if (spec.preset == "trusted_private_chat")
        for (const auto& invitee : spec.invite)
            users[invitee] = 100;
    // With these numbers an ordinary member at 0 may send messages and invite, but needs 50 to
    // rename the room, kick or redact others' events, and 100 to change power levels or turn on
    // encryption. State types not listed, such as the topic, need state_default, 50.
    append_event(state, room, spec.creator, "m.room.power_levels",
                 {{"users", std::move(users)},
                  {"users_default", 0},
                  {"events",
                   {{"m.room.name", 50},
                    {"m.room.power_levels", 100},
                    {"m.room.history_visibility", 100},
                    {"m.room.canonical_alias", 50},
                    {"m.room.avatar", 50},
                    {"m.room.tombstone", 100},
                    {"m.room.server_acl", 100},
                    {"m.room.encryption", 100}}},
                  {"events_default", 0},
                  {"state_default", 50},
                  {"ban", 50},
                  {"kick", 50},
                  {"redact", 50},
                  {"invite", 0}},
                 "");
    if (alias)
        append_event(state, room, spec.creator, "m.room.canonical_alias", {{"alias", *alias}}, "");
    // Only the public preset opens the room to uninvited users; join_room reads the rule written
    // here.
    const bool is_public = spec.preset == "public_chat";
    append_event(state, room, spec.creator, "m.room.join_rules",
                 {{"join_rule", is_public ? "public" : "invite"}}, "");
    append_event(state, room, spec.creator, "m.room.history_visibility",
                 {{"history_visibility", "shared"}}, "");
    append_event(state, room, spec.creator, "m.room.guest_access",
                 {{"guest_access", is_public ? "forbidden" : "can_join"}}, "");
    // Follows the preset's events, so an entry with the same type and key replaces the preset's
    // choice, for instance another history visibility. A missing state key counts as the empty
    // one. Name and topic come later and win over entries given here.
    for (const auto& event : spec.initial_state)
        append_event(state, room, spec.creator, event.value("type", ""),
                     event.value("content", json::object()), event.value("state_key", ""));
    if (spec.name)
        append_event(state, room, spec.creator, "m.room.name", {{"name", *spec.name}}, "");
    if (spec.topic)
        append_event(state, room, spec.creator, "m.room.topic", {{"topic", *spec.topic}}, "");
    // Invited last, when the room's name and settings are already in its state.
    for (const auto& invitee : spec.invite) {
        json extra = json::object();
        // The flag travels on the invite's member event; the room itself records nothing about
        // being direct.
        if (spec.is_direct)
            extra["is_direct"] = true;
        set_membership(state, room, spec.creator, invitee, "invite", std::move(extra));
    }
    return room_id;
}

// The user's own entry counts first, then users_default, then 0. With users {alice: 100} and no
// default, alice has 100 and bob 0.
int power_level(const Room& room, std::string_view user_id) {
    const auto* levels = room.state_event("m.room.power_levels", "");
    if (!levels) {
        // Without power levels only the creator holds power.
        const auto* create = room.state_event("m.room.create", "");
        return create && (*create)["sender"] == user_id ? 100 : 0;
    }
    const auto& content = (*levels)["content"];
    // An entry that is not an integer is passed over as though it were absent. The containment
    // check also has to precede the const lookup, which must not be used with a missing key.
    if (const auto users = content.find("users");
        users != content.end() && users->is_object() && users->contains(user_id) &&
        (*users)[std::string(user_id)].is_number_integer())
        return (*users)[std::string(user_id)].get<int>();
    return static_cast<int>(integer_in(content, "users_default", 0));
}

namespace {

// The level listed for the type wins; `is_state` matters only when there is none. In a room from
// create_room, m.room.name needs 50 by its entry, m.room.topic 50 by state_default, and
// m.room.message 0 by events_default. A room without power levels asks for nothing.
int required_level(const Room& room, std::string_view type, bool is_state) {
    const auto* levels = room.state_event("m.room.power_levels", "");
    if (!levels)
        return 0;
    const auto& content = (*levels)["content"];
    if (const auto events = content.find("events");
        events != content.end() && events->is_object() && events->contains(type) &&
        (*events)[std::string(type)].is_number_integer())
        return (*events)[std::string(type)].get<int>();
    return static_cast<int>(is_state ? integer_in(content, "state_default", 50)
                                     : integer_in(content, "events_default", 0));
}

// The common first step for acting inside a room: 404 for a room that does not exist, 403 for one
// the user is not joined to, invited users included. The pointer refers to the entry in the state,
// which keeps owning it.
std::expected<Room*, RoomFailure> joined_room(HomeserverState& state, std::string_view room_id,
                                              std::string_view user_id) {
    const auto it = state.data.rooms.find(room_id);
    if (it == state.data.rooms.end())
        return std::unexpected(not_found("Unknown room"));
    if (it->second.membership_of(user_id) != "join")
        return std::unexpected(forbidden("User " + std::string(user_id) + " not in room"));
    return &it->second;
}

} // namespace

namespace {

// The redaction itself, once the transaction is known to be new.
std::expected<std::string, RoomFailure> apply_redaction(HomeserverState& state, Room& room,
                                                        std::string_view user_id,
                                                        std::string_view device_id,
                                                        std::string_view target,
                                                        std::string_view txn_id, json content) {
    // Looked up in this room only, so an event of another room is as unknown as one that does not
    // exist.
    const auto place = room.event_index.find(std::string(target));
    if (place == room.event_index.end())
        return std::unexpected(not_found("Unknown event"));
    // Two hurdles: sending a redaction at all, and redacting somebody else's event. With the
    // default levels a member at 0 clears the first (0 is needed) and may redact their own events,
    // but not another's, which takes 50.
    const int level = power_level(room, user_id);
    if (level < required_level(room, "m.room.redaction", false))
        return std::unexpected(forbidden("Insufficient power level to redact"));
    const auto* levels = room.state_event("m.room.power_levels", "");
    const auto redact_level = levels ? integer_in((*levels)["content"], "redact", 50) : 50;
    if (room.events[place->second].event.value("sender", "") != user_id && level < redact_level)
        return std::unexpected(forbidden("Insufficient power level to redact others' events"));

    // Before version 11 the target is named beside the content; from 11 on, inside it.
    const bool in_content = std::stoi(room.version) >= 11;
    // A client may have put a target in the content itself. From version 11 it is overwritten with
    // the real one; before that it is dropped, and the event gets a top-level field once it is
    // stored.
    if (in_content)
        content["redacts"] = target;
    else
        content.erase("redacts");
    // Stored as an ordinary event without a state key, so a redaction has its own place in the
    // timeline and wakes the polls like any other.
    auto event_id = append_event(state, room, user_id, "m.room.redaction", std::move(content),
                                 std::nullopt, device_id, txn_id);
    // This reference and `stored` are taken only after the append, since growing `events` may
    // invalidate earlier ones. Nothing is appended while they are in use.
    auto& redaction = room.events.back().event;
    if (!in_content)
        redaction["redacts"] = target;

    auto& stored = room.events[place->second].event;
    // Embeds a copy of the redaction, so its top-level target has to be set beforehand. When an
    // event is redacted twice the first redaction stays here, though the second is still stored in
    // the timeline.
    if (!stored["unsigned"].contains("redacted_because"))
        stored["unsigned"]["redacted_because"] = redaction;
    // Prunes in place: the event keeps its index, so the maps that point to it remain valid.
    prune_event(stored, room.version);
    // The state event that replaced a redacted one carries its content as `prev_content`.
    if (stored.contains("state_key"))
        for (auto& later : room.events)
            if (later.event["unsigned"].value("replaces_state", "") == target)
                later.event["unsigned"]["prev_content"] =
                    pruned_content(stored.value("type", ""),
                                   later.event["unsigned"]["prev_content"], room.version);
    return event_id;
}

// Events are signed in canonical JSON, which has no floating-point numbers and no integers
// beyond what a double holds exactly; servers refuse such content before storing anything.
std::optional<RoomFailure> non_canonical_content(const json& value) {
    // This is 9007199254740991, and the range is the same on the negative side.
    constexpr std::int64_t largest = (std::int64_t{1} << 53) - 1;
    switch (value.type()) {
    // Goes by how the number was parsed, so 1.0 is refused as well as 1.5.
    case json::value_t::number_float:
        return RoomFailure{400, "M_BAD_JSON", "Bad JSON value: float"};
    // The JSON library keeps parsed non-negative integers as unsigned and negative ones as signed,
    // so both kinds need a check. Comparing as unsigned avoids wrapping a huge value into a
    // negative one.
    case json::value_t::number_unsigned:
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(largest))
            return RoomFailure{400, "M_BAD_JSON", "JSON integer out of range"};
        return std::nullopt;
    case json::value_t::number_integer: {
        const auto n = value.get<std::int64_t>();
        if (n > largest || n < -largest)
            return RoomFailure{400, "M_BAD_JSON", "JSON integer out of range"};
        return std::nullopt;
    }
    // Descends into nested values and passes the first failure up. Iterating over an object visits
    // its values, not its keys.
    case json::value_t::object:
    case json::value_t::array:
        for (const auto& member : value)
            if (auto failure = non_canonical_content(member))
                return failure;
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

} // namespace

// The order of the steps decides what a client sees: membership first, then the retry check, then
// content, then power. A retry from a joined user therefore gets the first event's ID even if
// their power level has dropped since or the content now differs.
std::expected<std::string, RoomFailure> send_event(HomeserverState& state, std::string_view room_id,
                                                   std::string_view user_id,
                                                   std::string_view device_id,
                                                   std::string_view type, std::string_view txn_id,
                                                   json content) {
    auto room = joined_room(state, room_id, user_id);
    if (!room)
        return std::unexpected(room.error());
    auto& user = user_data(state, user_id);
    // A retry is the same transaction ID on the same path: the room and type belong to it.
    const auto key =
        std::pair(std::string(device_id),
                  std::string(room_id) + "/" + std::string(type) + "/" + std::string(txn_id));
    // Returns the stored ID and appends nothing, so a client that lost the first answer does not
    // post twice.
    if (const auto done = user.transactions.find(key); done != user.transactions.end())
        return done->second;
    if (auto failure = non_canonical_content(content))
        return std::unexpected(std::move(*failure));
    // A redaction sent as an event still redacts; without a target it is refused as servers do.
    if (type == "m.room.redaction") {
        // Copied out before the content is moved into the redaction below.
        const auto target = string_in(content, "redacts");
        if (target.empty())
            return std::unexpected(RoomFailure{400, "M_BAD_JSON", "'redacts' names no event"});
        auto event_id =
            apply_redaction(state, **room, user_id, device_id, target, txn_id, std::move(content));
        // Only a success is remembered, so a refused redaction can be tried again under the same
        // transaction ID.
        if (event_id)
            user.transactions[key] = *event_id;
        return event_id;
    }
    // Checked as a non-state event, so an unlisted type falls back to events_default.
    if (power_level(**room, user_id) < required_level(**room, type, false))
        return std::unexpected(forbidden("Insufficient power level to send this event"));
    auto event_id = append_event(state, **room, user_id, type, std::move(content), std::nullopt,
                                 device_id, txn_id);
    // Recorded after the append; the content and power refusals above return earlier and use up no
    // transaction ID.
    user.transactions[key] = event_id;
    return event_id;
}

// The redaction endpoint's counterpart to send_event. The target is given apart from the content,
// and apply_redaction puts it where the room version wants it.
std::expected<std::string, RoomFailure>
redact_event(HomeserverState& state, std::string_view room_id, std::string_view user_id,
             std::string_view device_id, std::string_view target, std::string_view txn_id,
             json content) {
    auto room = joined_room(state, room_id, user_id);
    if (!room)
        return std::unexpected(room.error());
    auto& user = user_data(state, user_id);
    // The path of this endpoint names the target where sending names a type. These keys live in a
    // map of their own, so the same transaction ID used for a message does not collide with one
    // used here.
    const auto key =
        std::pair(std::string(device_id),
                  std::string(room_id) + "/" + std::string(target) + "/" + std::string(txn_id));
    if (const auto done = user.redaction_transactions.find(key);
        done != user.redaction_transactions.end())
        return done->second;
    auto event_id =
        apply_redaction(state, **room, user_id, device_id, target, txn_id, std::move(content));
    if (event_id)
        user.redaction_transactions[key] = *event_id;
    return event_id;
}

// Takes no transaction ID, so sending the same state twice appends two events, the second
// replacing the first.
std::expected<std::string, RoomFailure>
send_state_event(HomeserverState& state, std::string_view room_id, std::string_view user_id,
                 std::string_view type, std::string_view state_key, json content) {
    auto room = joined_room(state, room_id, user_id);
    if (!room)
        return std::unexpected(room.error());
    if (auto failure = non_canonical_content(content))
        return std::unexpected(std::move(*failure));
    // Together with the check further down, this leaves one member event to be sent here: a joined
    // user's own "join", which is how they change their name or avatar in a single room.
    if (type == "m.room.member" && state_key != user_id)
        return std::unexpected(forbidden("Membership of others changes through its own endpoints"));
    // Applies to that member event as well: without an entry for m.room.member it needs
    // state_default.
    if (power_level(**room, user_id) < required_level(**room, type, true))
        return std::unexpected(forbidden("Insufficient power level to send this state event"));
    if (type == "m.room.member" && string_in(content, "membership") != "join")
        return std::unexpected(forbidden("Membership changes through its own endpoints"));
    return append_event(state, **room, user_id, type, std::move(content), std::string(state_key));
}

// Accepts an alias or a room ID and returns the room ID in either case, so a caller who came with
// an alias learns where it led.
std::expected<std::string, RoomFailure>
join_room(HomeserverState& state, std::string_view room_id_or_alias, std::string_view user_id) {
    std::string room_id(room_id_or_alias);
    if (room_id_or_alias.starts_with('#')) {
        const auto alias = state.data.aliases.find(room_id_or_alias);
        if (alias == state.data.aliases.end())
            return std::unexpected(not_found("Room alias not found"));
        room_id = alias->second;
    }
    const auto it = state.data.rooms.find(room_id);
    if (it == state.data.rooms.end())
        return std::unexpected(not_found("Unknown room"));
    auto& room = it->second;
    const auto membership = room.membership_of(user_id);
    // Joining again succeeds without a new event, which makes the call repeatable.
    if (membership == "join")
        return room_id;
    // Has to come before the join rule, or a public room would let a banned user back in.
    if (membership == "ban")
        return std::unexpected(forbidden("You are banned from this room"));
    // A room without a join rule counts as closed. An invite is enough whatever the rule is;
    // without one only "public" admits.
    const auto* rules = room.state_event("m.room.join_rules", "");
    const bool is_public = rules && string_in((*rules)["content"], "join_rule") == "public";
    if (membership != "invite" && !is_public)
        return std::unexpected(forbidden("You are not invited to this room"));
    set_membership(state, room, user_id, user_id, "join");
    return room_id;
}

// Covers leaving, declining an invite and withdrawing a knock, which all end in "leave". A banned
// user is refused, as otherwise they could turn their own ban into a plain leave and join again.
std::expected<void, RoomFailure> leave_room(HomeserverState& state, std::string_view room_id,
                                            std::string_view user_id) {
    const auto it = state.data.rooms.find(room_id);
    if (it == state.data.rooms.end())
        return std::unexpected(not_found("Unknown room"));
    const auto membership = it->second.membership_of(user_id);
    if (membership != "join" && membership != "invite" && membership != "knock")
        return std::unexpected(forbidden("User " + std::string(user_id) + " not in room"));
    set_membership(state, it->second, user_id, user_id, "leave");
    return {};
}

std::expected<void, RoomFailure> invite_user(HomeserverState& state, std::string_view room_id,
                                             std::string_view inviter, std::string_view invitee) {
    auto room = joined_room(state, room_id, inviter);
    if (!room)
        return std::unexpected(room.error());
    // The invite level defaults to 0, so where it is unset any member whose level is not negative
    // may invite.
    const auto* levels = (*room)->state_event("m.room.power_levels", "");
    const auto needed = levels ? integer_in((*levels)["content"], "invite", 0) : 0;
    if (power_level(**room, inviter) < needed)
        return std::unexpected(forbidden("Insufficient power level to invite"));
    const auto membership = (*room)->membership_of(invitee);
    if (membership == "join")
        return std::unexpected(forbidden(std::string(invitee) + " is already in the room"));
    if (membership == "ban")
        return std::unexpected(forbidden(std::string(invitee) + " is banned from the room"));
    // Inviting somebody already invited succeeds without a second event. Someone who left, or was
    // never there, gets a new invite.
    if (membership != "invite")
        set_membership(state, **room, inviter, invitee, "invite");
    return {};
}

void put_account_data(HomeserverState& state, std::string_view user_id, std::string_view room_id,
                      std::string_view type, json content) {
    auto& user = user_data(state, user_id);
    const auto stream = next_stream(state);
    // An empty room ID selects the account-wide data. Either lookup creates the slot if needed,
    // and the whole content is replaced, not merged.
    auto& slot = room_id.empty() ? user.account_data[std::string(type)]
                                 : user.room_account_data[std::string(room_id)][std::string(type)];
    slot = {std::move(content), stream};
    notify_change(state);
}

void put_receipt(HomeserverState& state, Room& room, std::string_view user_id,
                 std::string_view receipt_type, std::string_view event_id,
                 std::optional<std::string> thread_id) {
    const auto stream = next_stream(state);
    // Built before thread_id is moved into the receipt below. A receipt without a thread is filed
    // under the empty string, while the stored receipt keeps the difference between no thread and
    // a named one.
    auto key = std::pair(std::string(receipt_type), thread_id.value_or(""));
    // One receipt per user, type and thread: a new one replaces the old, even if it points at an
    // earlier event.
    room.receipts[std::string(user_id)][std::move(key)] =
        StoredReceipt{std::string(event_id), now_ms(state), std::move(thread_id), stream};
    notify_change(state);
}

// The list is the complete set of people typing now, so an empty one means everybody stopped. That
// too takes a stream position, because clients have to be told of it.
void set_typing(HomeserverState& state, Room& room, std::vector<std::string> user_ids) {
    room.typing = std::move(user_ids);
    room.typing_stream = next_stream(state);
    notify_change(state);
}

void send_to_device(HomeserverState& state, std::string_view sender, std::string_view user_id,
                    std::string_view device_id, std::string_view type, json content) {
    auto& user = user_data(state, user_id);
    // These messages are numbered by a counter of their own, not by the stream, and are queued per
    // device in sending order.
    const auto id = ++state.data.next_to_device_id;
    user.to_device[std::string(device_id)].push_back(
        {id, {{"type", type}, {"sender", sender}, {"content", std::move(content)}}});
    notify_change(state);
}

void mark_device_list_change(HomeserverState& state, std::string_view user_id,
                             std::string_view subject, bool left) {
    auto& user = user_data(state, user_id);
    // Entries are added and not merged: somebody who changed and then left appears twice, and the
    // stream positions tell which came last.
    user.device_list_changes.push_back({std::string(subject), left, next_stream(state)});
    notify_change(state);
}

// The outer optional says whether to touch the field, the inner one what it becomes: nothing at
// all leaves the name alone, an outer value holding nothing removes it, and an inner string sets
// it.
void set_profile(HomeserverState& state, std::string_view user_id,
                 std::optional<std::optional<std::string>> displayname,
                 std::optional<std::optional<std::string>> avatar_url) {
    auto& user = user_data(state, user_id);
    if (displayname)
        user.displayname = *displayname;
    if (avatar_url)
        user.avatar_url = *avatar_url;
    // Each joined room gets its own new member event with the changed profile. Rooms where the
    // user is merely invited, or which they left, keep the profile they had.
    for (auto& [room_id, room] : state.data.rooms) {
        const auto* member = room.state_event("m.room.member", user_id);
        if (!member || string_in((*member)["content"], "membership") != "join")
            continue;
        // A copy, both because the old event must keep its content and because the append may
        // leave `member` dangling. Fields not being changed carry over, including a name set for
        // this room alone.
        json content = (*member)["content"];
        const auto apply = [&](const char* key, const std::optional<std::string>& value) {
            if (value)
                content[key] = *value;
            else
                content.erase(key);
        };
        if (displayname)
            apply("displayname", *displayname);
        if (avatar_url)
            apply("avatar_url", *avatar_url);
        // The membership stays "join", so append_event finds no change in who shares a room and
        // announces no device lists.
        append_event(state, room, user_id, "m.room.member", std::move(content),
                     std::string(user_id));
    }
}

// The rules are held twice, as push_rules and as the account data clients sync, and both must
// change together. put_account_data stamps the change and wakes the polls.
void store_push_rules(HomeserverState& state, std::string_view user_id, json global) {
    auto& user = user_data(state, user_id);
    user.push_rules = std::move(global);
    put_account_data(state, user_id, "", "m.push_rules", {{"global", user.push_rules}});
}

json default_push_rules(std::string_view user_id) {
    // Parsed once, on first use. The placeholder is replaced in a copy, so the template still has
    // it for the next user.
    static const json rules = json::parse(default_rules_text);
    json out = rules;
    put_user_id(out, user_id);
    return out;
}

// An empty user ID means everybody. The connections themselves stay and lose only the positions
// they remember.
void expire_sync_positions(HomeserverState& state, std::string_view user_id) {
    for (auto& [id, user] : state.data.users)
        if (user_id.empty() || id == user_id)
            for (auto& [key, connection] : user.sync_connections)
                connection.positions.clear();
}

// The last step of a refused request: carries the status, error code and message over into the
// HTTP answer unchanged.
HttpResponse failure_response(const RoomFailure& failure) {
    return matrix_error(failure.status, failure.errcode, failure.message);
}

} // namespace pomeli::testing
