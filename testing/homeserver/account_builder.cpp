// Building test accounts straight into the fixture homeserver's state.
#include "testing/homeserver/account_builder.hpp"

#include "testing/homeserver/homeserver_state.hpp"

#include <stdexcept>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// An ID the state does not hold throws, so a wrong room ID stops the setup at once and adds no
// empty room. The reference leads into the state's own entry: what is changed through it is
// changed in the server's room.
Room& room_of(HomeserverState& state, const std::string& room_id) {
    const auto it = state.data.rooms.find(room_id);
    if (it == state.data.rooms.end())
        throw std::invalid_argument("no such room: " + room_id);
    return it->second;
}

} // namespace

// The account must be registered beforehand. The check reads the member user_id_, because the
// parameter has already been moved from when the body runs.
AccountBuilder::AccountBuilder(HomeserverState& state, std::string user_id)
    : state_(state), user_id_(std::move(user_id)) {
    if (!state_.accounts.contains(user_id_))
        throw std::invalid_argument("register the account first: " + user_id_);
}

// The password follows from the localpart, so a test can log in as this user without being told
// it: "anna" gets "password of anna". Without a displayname, whatever registration set stays.
std::string AccountBuilder::other_user(std::string_view localpart,
                                       std::optional<std::string> displayname) {
    const auto id = state_.register_user(localpart, "password of " + std::string(localpart));
    if (displayname)
        user_data(state_, id).displayname = std::move(displayname);
    return id;
}

// The other room builders all end here. Members join by their own act, each being both sender and
// target of the membership, and they do so before the first message is sent.
std::string AccountBuilder::make_room(RoomSpec spec, const std::vector<std::string>& members,
                                      std::size_t messages) {
    auto created = create_room(state_, spec);
    if (!created)
        throw std::invalid_argument("cannot build the room: " + created.error().message);
    auto& room = room_of(state_, *created);
    for (const auto& member : members)
        if (member != spec.creator)
            set_membership(state_, room, member, member, "join");
    // Senders take turns, the creator first: with creator A, members B and C and four messages,
    // the order is A, B, C, A. The creator's entry keeps the list from being empty, so the modulo
    // never divides by zero.
    std::vector<std::string> senders = {spec.creator};
    senders.insert(senders.end(), members.begin(), members.end());
    for (std::size_t i = 0; i < messages; ++i)
        message(*created, senders[i % senders.size()], "Messaggio " + std::to_string(i + 1));
    return *created;
}

std::string AccountBuilder::named_room(const std::string& name,
                                       const std::vector<std::string>& members,
                                       std::size_t messages) {
    return make_room({.creator = user_id_, .name = name}, members, messages);
}

// Numbers start at 1 and the IDs come back in that order: a count of 2 with prefix "Room" gives
// "Room 1" and "Room 2".
std::vector<std::string> AccountBuilder::named_rooms(std::size_t count, std::string_view prefix) {
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 1; i <= count; ++i)
        out.push_back(named_room(std::string(prefix) + " " + std::to_string(i)));
    return out;
}

std::string AccountBuilder::unnamed_room(const std::vector<std::string>& members,
                                         std::size_t messages) {
    return make_room({.creator = user_id_}, members, messages);
}

std::string AccountBuilder::direct_room(const std::string& peer, std::size_t messages) {
    const auto room_id =
        make_room({.creator = user_id_, .preset = "trusted_private_chat", .is_direct = true},
                  {peer}, messages);
    auto& user = user_data(state_, user_id_);
    // Starting from the stored content keeps the rooms already listed, for this peer and for
    // others. A peer not yet listed starts as null, which push_back turns into an array. Only this
    // account's list is written, not the peer's.
    json direct = json::object();
    if (const auto it = user.account_data.find("m.direct"); it != user.account_data.end())
        direct = it->second.content;
    direct[peer].push_back(room_id);
    put_account_data(state_, user_id_, "", "m.direct", std::move(direct));
    return room_id;
}

std::string AccountBuilder::encrypted_room(const std::string& name,
                                           const std::vector<std::string>& members) {
    RoomSpec spec{.creator = user_id_, .name = name};
    // Encryption is part of the initial state, so it is set before make_room joins the members. No
    // messages are asked for, as make_room would write them in clear.
    spec.initial_state.push_back({{"type", "m.room.encryption"},
                                  {"state_key", ""},
                                  {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}});
    return make_room(std::move(spec), members, 0);
}

// The children must be rooms that already exist. Each link is stated from both sides: the space
// names the child in its state key, and the child names the space in its own.
std::string AccountBuilder::space(const std::string& name,
                                  const std::vector<std::string>& children) {
    RoomSpec spec{.creator = user_id_, .name = name};
    spec.creation_content = {{"type", "m.space"}};
    const auto space_id = make_room(std::move(spec), {}, 0);
    const json via = {{"via", {state_.server_name}}};
    for (const auto& child : children) {
        append_event(state_, room_of(state_, space_id), user_id_, "m.space.child", via, child);
        append_event(state_, room_of(state_, child), user_id_, "m.space.parent",
                     {{"via", {state_.server_name}}, {"canonical", true}}, space_id);
    }
    return space_id;
}

// The account is only invited, never joined, since the member list is empty. That leaves the
// inviter as the one sender, so the single message is theirs.
std::string AccountBuilder::invite_from(const std::string& inviter, std::optional<std::string> name,
                                        bool is_direct) {
    return make_room(
        {.creator = inviter, .name = std::move(name), .is_direct = is_direct, .invite = {user_id_}},
        {}, 1);
}

std::string AccountBuilder::message(const std::string& room_id, const std::string& sender,
                                    const std::string& body) {
    return append_event(state_, room_of(state_, room_id), sender, "m.room.message",
                        {{"msgtype", "m.text"}, {"body", body}});
}

void AccountBuilder::tag(const std::string& room_id, const std::string& tag,
                         std::optional<double> order) {
    auto& user = user_data(state_, user_id_);
    // The room's present tags are read first, so adding one keeps the others, while the same tag
    // given again is replaced. Without an order the tag holds an empty object, not a null order.
    json tags = json::object();
    if (const auto room = user.room_account_data.find(room_id);
        room != user.room_account_data.end())
        if (const auto it = room->second.find("m.tag"); it != room->second.end())
            tags = it->second.content.value("tags", json::object());
    tags[tag] = order ? json{{"order", *order}} : json::object();
    put_account_data(state_, user_id_, room_id, "m.tag", {{"tags", std::move(tags)}});
}

// Both forms edit a copy of the rules and store it whole at the end. The room rule silences by its
// action, the override by matching the room's ID with an empty action list.
void AccountBuilder::mute(const std::string& room_id, MuteRule rule) {
    json rules = user_data(state_, user_id_).push_rules;
    if (rule == MuteRule::room_rule) {
        rules["room"].push_back({{"rule_id", room_id},
                                 {"default", false},
                                 {"enabled", true},
                                 {"actions", {"dont_notify"}}});
    } else {
        // After the master rule, ahead of the server's other overrides, as a client's PUT puts it.
        auto& overrides = rules["override"];
        // Position matters, since the first matching override decides. With [master, a, b] the new
        // rule gives [master, new, a, b]; in an empty list it goes to the front, because begin() +
        // 1 would lie past the end.
        overrides.insert(
            overrides.begin() + (overrides.empty() ? 0 : 1),
            json{{"rule_id", room_id},
                 {"default", false},
                 {"enabled", true},
                 {"conditions",
                  {{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", room_id}}}},
                 {"actions", json::array()}});
    }
    store_push_rules(state_, user_id_, std::move(rules));
}

void AccountBuilder::mark_unread(const std::string& room_id) {
    put_account_data(state_, user_id_, room_id, "m.marked_unread", {{"unread", true}});
}

// The receipt goes to the room's last event of whatever type, not to its last message. The room
// must hold at least one event, as back() has no meaning on an empty list.
void AccountBuilder::read_to_end(const std::string& room_id) {
    auto& room = room_of(state_, room_id);
    put_receipt(state_, room, user_id_, "m.read",
                room.events.back().event["event_id"].get<std::string>(), std::nullopt);
}

} // namespace pomeli::testing
