// Working a room's information out of its data: members and their disambiguated names, the room's
// calculated name, tags, direct-chat flag, spaces, encryption and the latest event.
#include "matrix-client/src/rooms/room_entry.hpp"

#include "matrix-client/src/core/json_values.hpp"

#include <algorithm>
#include <set>

namespace pomeli::mx {
namespace {

using Json = nlohmann::json;

// Enough heroes for a recognisable name; the rest are counted.
constexpr std::size_t heroes_named = 5;

// The pointer leads into the room's state and is good only while that state is unchanged. The
// empty default key fits events a room has once, such as its name or topic.
const Json* state_event(const RoomData& data, std::string_view type, std::string_view key = "") {
    const auto found = data.state->find(std::pair{std::string(type), std::string(key)});
    return found == data.state->end() ? nullptr : &found->second;
}

// Takes null and gives null, so lookups can be chained without checks between them. A content that
// is no object counts as missing.
const Json* content_of(const Json* event) {
    if (!event)
        return nullptr;
    const auto* content = json_member(*event, "content");
    return content && content->is_object() ? content : nullptr;
}

// A value of the wrong type reads as absent; asking the JSON library for a string there would
// throw.
std::optional<std::string> string_field(const Json* object, std::string_view key) {
    if (!object)
        return std::nullopt;
    const auto* value = json_member(*object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// Turns an empty text into none, so that the caller's next fallback is tried.
std::optional<std::string> non_empty(std::optional<std::string> text) {
    if (text && text->empty())
        return std::nullopt;
    return text;
}

// Items that are not strings are skipped and the rest kept: ["a", 1, "b"] gives a and b.
std::vector<std::string> string_array(const Json* content, std::string_view key) {
    std::vector<std::string> out;
    const auto* array = content ? json_member(*content, key) : nullptr;
    if (!array || !array->is_array())
        return out;
    for (const auto& item : *array)
        if (item.is_string())
            out.push_back(item.get<std::string>());
    return out;
}

// Takes two passes, because whether a name is ambiguous is known only once all members are
// counted.
void derive_members(const RoomData& data, std::map<std::string, RoomMember, std::less<>>& members) {
    members.clear();
    // Names shown by joined or invited members, and how often: a name shown twice needs its user
    // ID beside it, for everyone who shows it.
    std::map<std::string, int> shown;
    // State is sorted by type and then key, so the member events lie together: start at the first
    // possible one and stop at the first other type.
    for (auto it = data.state->lower_bound({"m.room.member", ""});
         it != data.state->end() && it->first.first == "m.room.member"; ++it) {
        auto member = read_member(it->first.second, it->second);
        if (!member)
            continue;
        // Those who left do not count, so a name is not made ambiguous by someone who is gone. The
        // count comes before the member is moved into the map below.
        if (member->display_name &&
            (member->membership == Membership::joined || member->membership == Membership::invited))
            ++shown[*member->display_name];
        members.emplace(it->first.second, std::move(*member));
    }
    // Two joined members called "Sam" give a count of 2 and both are marked; one joined and one
    // departed "Sam" give 1 and neither is.
    for (auto& [user_id, member] : members)
        member.display_name_ambiguous = member.display_name && shown[*member.display_name] > 1;
}

} // namespace

// Reads one member event for derive_members and for Room::member. None when the membership is not
// recognised. Whether the name is ambiguous is left to the caller, since that depends on the other
// members.
std::optional<RoomMember> read_member(std::string user_id, const Json& event) {
    const auto* content = content_of(&event);
    const auto membership = membership_from_text(string_field(content, "membership").value_or(""));
    if (!membership)
        return std::nullopt;
    RoomMember member;
    member.user_id = std::move(user_id);
    member.membership = *membership;
    member.display_name = non_empty(string_field(content, "displayname"));
    member.avatar_url = non_empty(string_field(content, "avatar_url"));
    return member;
}

namespace {

// Tries the name in the room's state first, then the one that came with the hero, and last the
// user ID, so the result is a bare ID only when no name is known.
std::string hero_name(const RoomHero& hero,
                      const std::map<std::string, RoomMember, std::less<>>& members) {
    if (const auto found = members.find(hero.user_id); found != members.end()) {
        const auto& member = found->second;
        if (member.display_name)
            return member.display_name_ambiguous
                       ? *member.display_name + " (" + member.user_id + ")"
                       : *member.display_name;
    }
    if (hero.display_name && !hero.display_name->empty())
        return *hero.display_name;
    return hero.user_id;
}

std::string join_names(const std::vector<std::string>& names, std::uint64_t others) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The last name gets " and " only when no count follows, as the count brings its own: A,
        // B, C with 0 others gives "A, B and C", while A, B with 3 others gives "A, B and 3
        // others".
        if (i > 0)
            text += (i + 1 == names.size() && others == 0) ? " and " : ", ";
        text += names[i];
    }
    if (others > 0)
        text += " and " + std::to_string(others) + (others == 1 ? " other" : " others");
    return text;
}

// The heroes the server named, or, when it named none (a room with a name, an invite), the
// members the client knows: joined first, then invited, then those who left.
std::vector<RoomHero> heroes_of(const RoomData& data, const std::string& own_user_id,
                                const std::map<std::string, RoomMember, std::less<>>& members) {
    std::vector<RoomHero> heroes;
    for (const auto& hero : data.heroes)
        if (hero.user_id != own_user_id)
            heroes.push_back(hero);
    // Also falls through to the members when the server named nobody but the account itself.
    if (!heroes.empty())
        return heroes;
    // One pass over the members for each rank, in user ID order within it. The limit of five
    // covers all ranks together: with four joined members besides the account, only one invited
    // member is added.
    for (const auto rank : {Membership::joined, Membership::invited, Membership::left}) {
        for (const auto& [user_id, member] : members) {
            if (heroes.size() == heroes_named)
                return heroes;
            if (member.membership == rank && user_id != own_user_id)
                heroes.push_back({user_id, member.display_name, member.avatar_url});
        }
    }
    return heroes;
}

// Names the room after its heroes. With more than one person joined or invited the name is a plain
// list; otherwise the account is taken to be alone, and the name tells who was there.
RoomDisplayName calculated_name(const std::vector<RoomHero>& heroes, std::uint64_t joined,
                                std::uint64_t invited,
                                const std::map<std::string, RoomMember, std::less<>>& members) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < heroes.size() && i < heroes_named; ++i)
        names.push_back(hero_name(heroes[i], members));
    const std::uint64_t present = joined + invited;
    if (present > 1) {
        // Others are present but none is known by name, so there is nothing to list.
        if (names.empty())
            return {RoomDisplayName::Kind::empty, {}};
        // The 1 taken off is the account itself: 8 present and 5 names leave 2 others. The
        // comparison comes first because the numbers are unsigned: 2 present with 5 names would
        // wrap round to a huge count instead of giving 0.
        const std::uint64_t others = present - 1 > names.size() ? present - 1 - names.size() : 0;
        return {RoomDisplayName::Kind::calculated, join_names(names, others), names, others};
    }
    if (names.empty())
        return {RoomDisplayName::Kind::empty, {}};
    // The member counts say nothing about those who are gone, so the rest is counted from the
    // heroes: 7 heroes with 5 named leave 2 others.
    const std::uint64_t others = heroes.size() > names.size() ? heroes.size() - names.size() : 0;
    return {RoomDisplayName::Kind::empty_was, "Empty Room (was " + join_names(names, others) + ")",
            names, others};
}

std::map<std::string, RoomTag> read_tags(const RoomData& data) {
    std::map<std::string, RoomTag> tags;
    const auto found = data.account_data.find("m.tag");
    if (found == data.account_data.end())
        return tags;
    const auto* all = json_member(found->second, "tags");
    if (!all || !all->is_object())
        return tags;
    for (const auto& [name, settings] : all->items()) {
        if (name.empty())
            continue;
        RoomTag tag;
        // A tag whose order is missing or not a number is still kept, just without that order.
        if (const auto* order = json_member(settings, "order"); order && order->is_number())
            tag.order = order->get<double>();
        tags.emplace(name, tag);
    }
    return tags;
}

// The stable type wins over the older unstable one when both are there.
bool read_marked_unread(const RoomData& data) {
    for (const auto* type : {"m.marked_unread", "com.famedly.marked_unread"}) {
        const auto found = data.account_data.find(type);
        if (found == data.account_data.end())
            continue;
        const auto* unread = json_member(found->second, "unread");
        // Decides on the first type found, even when its `unread` is missing or no boolean: that
        // reads as false and the second type is not consulted.
        return unread && unread->is_boolean() && unread->get<bool>();
    }
    return false;
}

// A parent or child link whose `via` is missing or empty is a removed one.
void read_spaces(const RoomData& data, RoomInfo& info) {
    // Appends to the lists in info, so info must start out empty, as derive_room sees to.
    for (const auto& [key, event] : *data.state) {
        const auto& [type, state_key] = key;
        if (type != "m.space.parent" && type != "m.space.child")
            continue;
        const auto* content = content_of(&event);
        auto via = string_array(content, "via");
        // The state key names the other room, so a link without one leads nowhere. A `via` with
        // entries also proves that content is not null, which the lines below rely on.
        if (state_key.empty() || via.empty())
            continue;
        if (type == "m.space.parent") {
            const auto* canonical = json_member(*content, "canonical");
            info.parents.push_back({state_key,
                                    canonical && canonical->is_boolean() && canonical->get<bool>(),
                                    std::move(via)});
        } else {
            const auto* suggested = json_member(*content, "suggested");
            info.children.push_back({state_key, string_field(content, "order"),
                                     suggested && suggested->is_boolean() && suggested->get<bool>(),
                                     std::move(via)});
        }
    }
}

} // namespace

// Turns the content round, from rooms by user to users by room: u1 with r1 and r2, and u2 with r1,
// becomes r1 with u1 and u2, and r2 with u1. Entries of the wrong type are skipped one by one.
std::map<std::string, std::vector<std::string>, std::less<>>
read_direct_rooms(const nlohmann::json& content) {
    std::map<std::string, std::vector<std::string>, std::less<>> rooms;
    if (!content.is_object())
        return rooms;
    for (const auto& [user_id, room_ids] : content.items()) {
        if (!room_ids.is_array())
            continue;
        for (const auto& room_id : room_ids) {
            if (!room_id.is_string())
                continue;
            auto& users = rooms[room_id.get<std::string>()];
            // A room listed twice under one user must not name that user twice.
            if (std::ranges::find(users, user_id) == users.end())
                users.push_back(user_id);
        }
    }
    return rooms;
}

// Goes by the outer type, so an encrypted event counts without its content being known.
bool is_latest_event_candidate(const TimelineEvent& event) {
    static const std::set<std::string, std::less<>> types = {"m.room.message",
                                                             "m.room.encrypted",
                                                             "m.sticker",
                                                             "m.poll.start",
                                                             "m.call.invite",
                                                             "m.beacon_info",
                                                             "org.matrix.msc3381.poll.start"};
    if (event.state_key || !types.contains(event.type))
        return false;
    // An edit changes an earlier message; it is not a new last message.
    return !(event.relation && event.relation->rel_type == "m.replace");
}

// Works everything out afresh from data, so info and members keep nothing from an earlier run. The
// order matters: members come first because the counts, heroes and names read them, and the
// display name comes after all of those.
void derive_room(const RoomData& data, const RoomContext& context, RoomInfo& info,
                 std::map<std::string, RoomMember, std::less<>>& members) {
    derive_members(data, members);
    info = RoomInfo{};
    info.room_id = data.room_id;
    info.membership = data.membership.value_or(Membership::joined);

    // The name in the state wins; the server's own is used when the state has none or an empty
    // one. The avatar below follows the same rule.
    info.name = non_empty(string_field(content_of(state_event(data, "m.room.name")), "name"));
    if (!info.name)
        info.name = non_empty(data.server_name);
    info.canonical_alias =
        non_empty(string_field(content_of(state_event(data, "m.room.canonical_alias")), "alias"));
    // Unlike the name, an empty topic is kept as an empty text and not turned into none.
    info.topic = string_field(content_of(state_event(data, "m.room.topic")), "topic");
    info.avatar_url =
        non_empty(string_field(content_of(state_event(data, "m.room.avatar")), "url"));
    if (!info.avatar_url)
        info.avatar_url = non_empty(data.server_avatar);
    info.room_type = string_field(content_of(state_event(data, "m.room.create")), "type");

    std::uint64_t joined = 0;
    std::uint64_t invited = 0;
    for (const auto& [user_id, member] : members) {
        joined += member.membership == Membership::joined;
        invited += member.membership == Membership::invited;
    }
    // The server's count wins over the members counted here, since the client may know only some
    // of them: with a count of 200 and 3 members known, the room has 200.
    info.joined_members = data.joined_count.value_or(joined);
    info.invited_members = data.invited_count.value_or(invited);

    info.heroes = heroes_of(data, context.own_user_id, members);
    // A set name comes before the alias, and only a room with neither gets a calculated name.
    if (info.name)
        info.display_name = {RoomDisplayName::Kind::named, *info.name};
    else if (info.canonical_alias)
        info.display_name = {RoomDisplayName::Kind::alias, *info.canonical_alias};
    else
        info.display_name =
            calculated_name(info.heroes, info.joined_members, info.invited_members, members);

    info.notification_count = data.notification_count;
    info.highlight_count = data.highlight_count;
    info.marked_unread = read_marked_unread(data);
    info.tags = read_tags(data);
    // The account's own list of direct rooms decides first and also tells with whom; the flag in
    // the room's data is used only when the list does not hold the room, and then no targets are
    // known.
    if (const auto direct = context.direct.find(data.room_id); direct != context.direct.end()) {
        info.is_direct = true;
        info.direct_targets = direct->second;
    } else {
        info.is_direct = data.is_dm.value_or(false);
    }

    const auto* encryption = state_event(data, "m.room.encryption");
    // An encryption event with an object as content is enough, even when it names no algorithm.
    if (const auto* content = content_of(encryption); content) {
        info.encryption = EncryptionState::encrypted;
        info.encryption_algorithm = string_field(content, "algorithm");
    } else {
        // A missing event proves something only when the whole state is there. Until then the
        // answer stays unknown, so an encrypted room is not reported as unencrypted just because
        // its state has not fully arrived.
        info.encryption =
            data.state_complete ? EncryptionState::not_encrypted : EncryptionState::unknown;
    }
    read_spaces(data, info);
    info.bump_stamp = data.bump_stamp;
    info.latest_event = data.latest_event;
    info.latest_event_unknown = data.latest_event_unknown;
}

} // namespace pomeli::mx
