// The simplified sliding sync endpoint of the fixture homeserver: lists with ranges over the
// rooms ordered by activity, room subscriptions, required state and timelines, the five
// extensions, and per connection what each `pos` acknowledged, so that an incremental answer
// carries only what changed since. Nothing new to say holds the request until `timeout`.
#include "testing/homeserver/client_api.hpp"

#include "matrix-client/src/core/characters.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/room_history.hpp"
#include "testing/homeserver/router.hpp"
#include "testing/homeserver/sliding_sync_extensions.hpp"
#include "testing/homeserver/sliding_sync_request.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <tuple>

namespace pomeli::testing {
namespace {

using nlohmann::json;

constexpr std::uint64_t everything = std::numeric_limits<std::uint64_t>::max();

// A room as one user sees it.
struct UserRoom {
    const Room* room;
    std::string membership;
    std::uint64_t visible_until; // events after this stream position are not the user's to see
    std::uint64_t bump_stamp;
    // Left or banned by the user's own doing: shown only to a connection that showed it before.
    bool left_by_self = false;
};

} // namespace

// Every room a user has a membership in, as lists see them, worked out once for as long as
// nothing in the server changes: a client growing its ranges asks again and again meanwhile.
struct SlidingSyncRooms {
    std::uint64_t stream = 0;
    std::vector<UserRoom> rooms;        // in room ID order
    std::vector<const UserRoom*> order; // most recent activity first
};

namespace {

std::set<std::string> direct_rooms(const UserData& user) {
    std::set<std::string> out;
    const auto direct = user.account_data.find("m.direct");
    if (direct == user.account_data.end() || !direct->second.content.is_object())
        return out;
    for (const auto& [peer, rooms] : direct->second.content.items())
        if (rooms.is_array())
            for (const auto& room : rooms)
                if (room.is_string())
                    out.insert(room.get<std::string>());
    return out;
}

std::set<std::string> room_tags(const UserData& user, const std::string& room_id) {
    std::set<std::string> out;
    const auto room = user.room_account_data.find(room_id);
    if (room == user.room_account_data.end())
        return out;
    const auto tag = room->second.find("m.tag");
    if (tag == room->second.end())
        return out;
    const auto tags = tag->second.content.find("tags");
    if (tags != tag->second.content.end() && tags->is_object())
        for (const auto& [name, value] : tags->items())
            out.insert(name);
    return out;
}

std::optional<std::string> room_type(const Room& room) {
    const auto* create = room.state_event("m.room.create", "");
    if (!create)
        return std::nullopt;
    const auto& content = (*create)["content"];
    const auto type = content.find("type");
    if (type == content.end() || !type->is_string())
        return std::nullopt;
    return type->get<std::string>();
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = mx::ascii_lower(c);
    return out;
}

// Everything one answer is computed from, and what it produces.
class SyncComputation {
  public:
    SyncComputation(HomeserverState& state, const Session& session, const SyncRequest& request,
                    const SyncSnapshot* base)
        : state_(state), session_(session), request_(request), base_(base),
          user_(user_data(state, session.user_id)) {}

    // The answer without `pos`, the snapshot it leaves the client with, and whether it has
    // nothing to say.
    void run() {
        collect_rooms();
        // Per room, in the order of `rooms_`: the lists that took it (once per range that did)
        // and its subscription. Kept by place rather than by room ID, so that an answer over
        // thousands of rooms makes no map of them.
        struct Match {
            std::vector<std::size_t> takes;
            const RoomConfig* subscription = nullptr;
            bool matched() const { return !takes.empty() || subscription != nullptr; }
        };
        std::vector<Match> matches(rooms_.size());
        json lists = json::object();
        for (std::size_t list_index = 0; list_index < request_.lists.size(); ++list_index) {
            const auto& list = request_.lists[list_index];
            std::vector<const UserRoom*> filtered;
            for (const auto& room : ordered_)
                if (passes(list.filters, *room))
                    filtered.push_back(room);
            lists[list.name] = {{"count", filtered.size()}};
            snapshot_.list_counts[list.name] = filtered.size();
            const auto take = [&](std::uint64_t first, std::uint64_t last) {
                for (auto i = first; i <= last && i < filtered.size(); ++i)
                    matches[place_of(*filtered[i])].takes.push_back(list_index);
            };
            if (list.ranges)
                for (const auto& [first, last] : *list.ranges)
                    take(first, last);
            else
                take(0, everything);
        }
        for (const auto& [room_id, config] : request_.subscriptions)
            if (const auto place = place_of(room_id)) // else neither there nor the user's to see
                matches[*place].subscription = &config;

        if (base_)
            snapshot_.rooms = base_->rooms;
        // The connection's records of the matched rooms, found in one walk beside `rooms_`: both
        // are in room ID order.
        std::vector<SentRoom*> records(rooms_.size(), nullptr);
        std::vector<const SentRoom*> sent(rooms_.size(), nullptr);
        {
            auto record = snapshot_.rooms.begin();
            auto before = base_ ? base_->rooms.begin() : snapshot_.rooms.end();
            for (std::size_t i = 0; i < rooms_.size(); ++i) {
                if (!matches[i].matched())
                    continue;
                const auto& room_id = rooms_[i].room->room_id;
                while (record != snapshot_.rooms.end() && record->first < room_id)
                    ++record;
                if (record == snapshot_.rooms.end() || record->first != room_id)
                    record = snapshot_.rooms.emplace_hint(record, room_id, SentRoom{});
                records[i] = &record->second;
                if (!base_)
                    continue;
                while (before != base_->rooms.end() && before->first < room_id)
                    ++before;
                if (before != base_->rooms.end() && before->first == room_id &&
                    !before->second.membership.empty())
                    sent[i] = &before->second;
            }
        }
        // Rooms taken by the same lists share one combined configuration.
        std::map<std::pair<std::vector<std::size_t>, const RoomConfig*>, RoomConfig> configs;
        const auto config_of = [&](const Match& match) -> const RoomConfig& {
            auto [it, added] = configs.try_emplace({match.takes, match.subscription});
            if (added) {
                for (const auto list_index : match.takes)
                    it->second.combine(request_.lists[list_index].config);
                if (match.subscription)
                    it->second.combine(*match.subscription);
            }
            return it->second;
        };
        json rooms = json::object();
        std::vector<bool> initial(rooms_.size(), false);
        for (std::size_t i = 0; i < rooms_.size(); ++i) {
            const auto& match = matches[i];
            if (!match.matched())
                continue;
            auto result = room_result(rooms_[i], config_of(match), sent[i], *records[i]);
            if (!result)
                continue;
            initial[i] = result->value("initial", false);
            if (!match.takes.empty()) {
                json names = json::array();
                for (const auto list_index : match.takes)
                    names.push_back(request_.lists[list_index].name);
                (*result)["lists"] = std::move(names);
            }
            rooms[rooms_[i].room->room_id] = std::move(*result);
        }

        json extensions = json::object();
        const ExtensionInputs inputs{state_, session_, request_, base_, user_};
        add_to_device_extension(extensions, inputs);
        add_e2ee_extension(extensions, inputs);
        std::vector<bool> any_scope(rooms_.size(), false);
        const auto scoped = [&](const ExtensionScope& scope) {
            std::vector<ScopedRoom> out;
            if (!scope.enabled)
                return out;
            const auto named = [](const std::vector<std::string>& names, const std::string& name) {
                return std::ranges::find(names, "*") != names.end() ||
                       std::ranges::find(names, name) != names.end();
            };
            for (std::size_t i = 0; i < rooms_.size(); ++i) {
                const auto& match = matches[i];
                const bool by_list = std::ranges::any_of(match.takes, [&](std::size_t list_index) {
                    return named(scope.lists, request_.lists[list_index].name);
                });
                if (!by_list &&
                    !(match.subscription && named(scope.rooms, rooms_[i].room->room_id)))
                    continue;
                // Where its data starts: nowhere for a room this answer sends whole.
                const auto since =
                    initial[i] || !sent[i] ? std::nullopt : std::optional(sent[i]->ext_stream);
                out.push_back({rooms_[i].room, since});
                any_scope[i] = true;
            }
            return out;
        };
        add_account_data_extension(extensions, inputs, scoped(request_.account_data));
        add_receipts_extension(extensions, inputs, scoped(request_.receipts));
        add_typing_extension(extensions, inputs, scoped(request_.typing));
        for (std::size_t i = 0; i < rooms_.size(); ++i)
            if (any_scope[i])
                records[i]->ext_stream = state_.data.stream;

        snapshot_.stream = state_.data.stream;
        empty_ = rooms.empty() && extensions.empty() &&
                 (!base_ || base_->list_counts == snapshot_.list_counts);
        answer_ = {{"lists", std::move(lists)},
                   {"rooms", std::move(rooms)},
                   {"extensions", std::move(extensions)}};
    }

    bool empty() const { return empty_; }
    json& answer() { return answer_; }
    SyncSnapshot& snapshot() { return snapshot_; }

  private:
    // Whether the connection's `pos` acknowledged an answer that showed the room.
    bool shown_before(const std::string& room_id) const {
        if (!base_)
            return false;
        const auto it = base_->rooms.find(room_id);
        return it != base_->rooms.end() && !it->second.membership.empty();
    }

    std::size_t place_of(const UserRoom& room) const {
        return static_cast<std::size_t>(&room - rooms_.data());
    }

    // The room's place in `rooms_`, which is in room ID order.
    std::optional<std::size_t> place_of(std::string_view room_id) const {
        const auto it =
            std::ranges::lower_bound(rooms_, room_id, std::less<>(), [](const UserRoom& room) {
                return std::string_view(room.room->room_id);
            });
        if (it == rooms_.end() || it->room->room_id != room_id || hidden(*it))
            return std::nullopt;
        return place_of(*it);
    }

    void collect_rooms() {
        auto& known = user_.sliding_sync_rooms;
        if (!known || known->stream != state_.data.stream)
            known = user_rooms();
        rooms_index_ = known;
        rooms_ = known->rooms;
        for (const auto* room : known->order)
            if (!hidden(*room))
                ordered_.push_back(room);
        direct_ = direct_rooms(user_);
    }

    bool hidden(const UserRoom& room) const {
        return room.left_by_self && !shown_before(room.room->room_id);
    }

    std::shared_ptr<const SlidingSyncRooms> user_rooms() const {
        auto out = std::make_shared<SlidingSyncRooms>();
        out->stream = state_.data.stream;
        auto& rooms = out->rooms;
        const std::string_view me = session_.user_id;
        for (const auto& [room_id, room] : state_.data.rooms) {
            const auto it = room.state.find(std::pair(std::string_view("m.room.member"), me));
            if (it == room.state.end())
                continue;
            const auto& member = room.events[it->second];
            const std::string membership = string_in(member.event["content"], "membership");
            UserRoom entry{&room, membership, everything, room.bump_stamp};
            if (membership == "leave" || membership == "ban") {
                // Leaving is the user's own doing and needs no telling, unless this connection
                // showed the room; being removed by someone else always does.
                entry.left_by_self = member.event.value("sender", "") == me;
                entry.visible_until = member.stream;
                entry.bump_stamp = member.stream;
            } else if (membership == "invite" || membership == "knock") {
                entry.visible_until = 0;
                entry.bump_stamp = member.stream;
            } else if (membership != "join") {
                continue;
            }
            rooms.push_back(std::move(entry));
        }
        // Most recent activity first; the room ID only makes ties stable.
        for (const auto& room : rooms)
            out->order.push_back(&room);
        std::ranges::sort(out->order, [](const UserRoom* a, const UserRoom* b) {
            if (a->bump_stamp != b->bump_stamp)
                return a->bump_stamp > b->bump_stamp;
            return a->room->room_id < b->room->room_id;
        });
        return out;
    }

    bool passes(const ListFilters& filters, const UserRoom& entry) const {
        const auto& room = *entry.room;
        if (filters.is_dm && direct_.contains(room.room_id) != *filters.is_dm)
            return false;
        if (filters.is_invite && (entry.membership == "invite") != *filters.is_invite)
            return false;
        if (filters.is_encrypted &&
            (room.state_event("m.room.encryption", "") != nullptr) != *filters.is_encrypted)
            return false;
        if (filters.not_room_types || filters.room_types) {
            const auto type = room_type(room);
            if (filters.not_room_types &&
                std::ranges::find(*filters.not_room_types, type) != filters.not_room_types->end())
                return false;
            if (filters.room_types &&
                std::ranges::find(*filters.room_types, type) == filters.room_types->end())
                return false;
        }
        if (filters.tags || filters.not_tags) {
            const auto tags = room_tags(user_, room.room_id);
            const auto any_of = [&](const std::vector<std::string>& wanted) {
                return std::ranges::any_of(wanted,
                                           [&](const auto& tag) { return tags.contains(tag); });
            };
            if (filters.not_tags && any_of(*filters.not_tags))
                return false;
            if (filters.tags && !any_of(*filters.tags))
                return false;
        }
        if (filters.spaces) {
            bool in_space = false;
            for (const auto& space_id : *filters.spaces) {
                const auto space = state_.data.rooms.find(space_id);
                if (space == state_.data.rooms.end() ||
                    space->second.membership_of(session_.user_id) != "join")
                    continue;
                const auto* child = space->second.state_event("m.space.child", room.room_id);
                in_space = in_space || (child && !(*child)["content"].empty());
            }
            if (!in_space)
                return false;
        }
        return true;
    }

    // Name, avatar, heroes, DM flag and counts: what is compared to tell whether they changed.
    json summary(const UserRoom& entry) const {
        const auto& room = *entry.room;
        json out = json::object();
        if (const auto* name = room.state_event("m.room.name", "")) {
            const auto& content = (*name)["content"];
            if (content.contains("name") && content["name"].is_string() &&
                !content["name"].get_ref<const std::string&>().empty())
                out["name"] = content["name"];
        }
        if (const auto* avatar = room.state_event("m.room.avatar", "")) {
            const auto& content = (*avatar)["content"];
            if (content.contains("url") && content["url"].is_string())
                out["avatar"] = content["url"];
        }
        struct Member {
            int rank;
            std::uint64_t stream;
            std::string user_id;
            const json* content;
        };
        std::vector<Member> others;
        std::uint64_t joined = 0;
        std::uint64_t invited = 0;
        for (auto it = room.state.lower_bound({"m.room.member", ""});
             it != room.state.end() && it->first.first == "m.room.member"; ++it) {
            const auto& stored = room.events[it->second];
            const auto& content = stored.event["content"];
            const std::string membership = string_in(content, "membership");
            joined += membership == "join";
            invited += membership == "invite";
            if (it->first.second == session_.user_id)
                continue;
            const int rank = membership == "join"     ? 0
                             : membership == "invite" ? 1
                             : membership == "leave"  ? 2
                                                      : 3;
            if (rank < 3)
                others.push_back({rank, stored.stream, it->first.second, &content});
        }
        if (!out.contains("name")) {
            std::ranges::sort(others, [](const Member& a, const Member& b) {
                return std::tie(a.rank, a.stream) < std::tie(b.rank, b.stream);
            });
            json heroes = json::array();
            for (std::size_t i = 0; i < others.size() && i < 5; ++i) {
                json hero = {{"user_id", others[i].user_id}};
                const auto& content = *others[i].content;
                if (content.contains("displayname") && content["displayname"].is_string())
                    hero["displayname"] = content["displayname"];
                if (content.contains("avatar_url") && content["avatar_url"].is_string())
                    hero["avatar_url"] = content["avatar_url"];
                heroes.push_back(std::move(hero));
            }
            if (!heroes.empty())
                out["heroes"] = std::move(heroes);
        }
        out["is_dm"] = direct_.contains(room.room_id);
        out["joined_count"] = joined;
        out["invited_count"] = invited;
        if (entry.membership == "join") {
            const auto [notifications, highlights] = unread_counts(room);
            out["notification_count"] = notifications;
            out["highlight_count"] = highlights;
        }
        return out;
    }

    // Messages from others after the user's latest read receipt; a highlight names the user.
    std::pair<std::uint64_t, std::uint64_t> unread_counts(const Room& room) const {
        std::uint64_t read_up_to = 0;
        if (const auto receipts = room.receipts.find(session_.user_id);
            receipts != room.receipts.end())
            for (const auto& [key, receipt] : receipts->second) {
                const auto place = room.event_index.find(receipt.event_id);
                if (place != room.event_index.end())
                    read_up_to = std::max(read_up_to, room.events[place->second].stream);
            }
        const std::string localpart =
            lower(session_.user_id.substr(1, session_.user_id.find(':') - 1));
        const std::string display = user_.displayname ? lower(*user_.displayname) : std::string();
        std::uint64_t notifications = 0;
        std::uint64_t highlights = 0;
        for (auto it = room.events.rbegin(); it != room.events.rend() && it->stream > read_up_to;
             ++it) {
            const auto& event = it->event;
            const std::string type = event.value("type", "");
            if (event.value("sender", "") == session_.user_id ||
                (type != "m.room.message" && type != "m.room.encrypted"))
                continue;
            const auto& content = event["content"];
            if (string_in(content, "msgtype") == "m.notice")
                continue;
            ++notifications;
            const std::string body = content.contains("body") && content["body"].is_string()
                                         ? lower(content["body"].get<std::string>())
                                         : std::string();
            bool mentioned = body.find(localpart) != std::string::npos ||
                             (!display.empty() && body.find(display) != std::string::npos);
            if (const auto mentions = content.find("m.mentions");
                mentions != content.end() && mentions->is_object())
                if (const auto ids = mentions->find("user_ids");
                    ids != mentions->end() && ids->is_array())
                    mentioned =
                        mentioned || std::ranges::find(*ids, json(session_.user_id)) != ids->end();
            highlights += mentioned;
        }
        return {notifications, highlights};
    }

    json client_event(const Room& room, const StoredEvent& stored) const {
        return served_event(state_, room, stored, session_);
    }

    json stripped_state(const Room& room) const {
        json out = json::array();
        for (const auto* type :
             {"m.room.create", "m.room.join_rules", "m.room.name", "m.room.avatar",
              "m.room.canonical_alias", "m.room.encryption", "m.room.topic"})
            if (const auto* event = room.state_event(type, ""))
                out.push_back({{"type", (*event)["type"]},
                               {"state_key", ""},
                               {"sender", (*event)["sender"]},
                               {"content", (*event)["content"]}});
        if (const auto* member = room.state_event("m.room.member", session_.user_id))
            out.push_back({{"type", "m.room.member"},
                           {"state_key", session_.user_id},
                           {"sender", (*member)["sender"]},
                           {"content", (*member)["content"]}});
        return out;
    }

    // Whether a room sent before would answer with nothing new: no event since, no receipt of
    // the user's since (its counts), the same name to be mentioned by and the same DM flag.
    // Everything else the summary shows comes from the room's events.
    bool unchanged_since(const UserRoom& entry, const SentRoom& sent) const {
        const auto& room = *entry.room;
        if (!sent.detail || (!room.events.empty() && room.events.back().stream > sent.stream))
            return false;
        if (const auto receipts = room.receipts.find(session_.user_id);
            receipts != room.receipts.end())
            for (const auto& [key, receipt] : receipts->second)
                if (receipt.stream > sent.stream)
                    return false;
        return sent.detail->displayname == user_.displayname &&
               sent.detail->summary.value("is_dm", false) == direct_.contains(room.room_id);
    }

    // `record` is the connection's record of the room in the snapshot being made.
    std::optional<json> room_result(const UserRoom& entry, const RoomConfig& config,
                                    const SentRoom* sent, SentRoom& record) {
        const auto& room = *entry.room;
        const bool initial = !sent || sent->membership != entry.membership;
        json result = {{"membership", entry.membership}, {"bump_stamp", entry.bump_stamp}};
        if (entry.membership == "invite" || entry.membership == "knock") {
            if (!initial)
                return std::nullopt;
            auto stripped = stripped_state(room);
            result["initial"] = true;
            result["invite_state"] = stripped;
            result["stripped_state"] = std::move(stripped);
            record = SentRoom{state_.data.stream, record.ext_stream, entry.membership, {}, 0};
            return result;
        }

        // A room sent before with a smaller timeline limit comes again with the events it now
        // asks for, and with its whole requested state, as servers do when a second list or a
        // subscription takes in a room that a leaner list already sent.
        const bool expanded = !initial && config.timeline_limit > sent->timeline_limit;
        if (!initial && !expanded && unchanged_since(entry, *sent))
            return std::nullopt;
        const std::uint64_t since = initial || expanded ? 0 : sent->stream;
        std::vector<const StoredEvent*> fresh;
        for (auto it = room.events.rbegin(); it != room.events.rend() && it->stream > since; ++it)
            if (it->stream <= entry.visible_until)
                fresh.push_back(&*it);
        std::reverse(fresh.begin(), fresh.end());
        const std::size_t shown = std::min<std::size_t>(fresh.size(), config.timeline_limit);
        json timeline = json::array();
        std::set<std::string> timeline_members;
        std::uint64_t live = 0;
        for (std::size_t i = fresh.size() - shown; i < fresh.size(); ++i) {
            timeline.push_back(client_event(room, *fresh[i]));
            timeline_members.insert(fresh[i]->event.value("sender", ""));
            if (fresh[i]->event.value("type", "") == "m.room.member")
                timeline_members.insert(fresh[i]->event.value("state_key", ""));
            live += base_ && fresh[i]->stream > base_->stream;
        }

        const SentRoomDetail no_detail;
        const auto& sent_detail = sent && sent->detail ? *sent->detail : no_detail;
        auto members_sent =
            sent && !initial ? sent_detail.members_sent : std::map<std::string, std::string>();
        json required = json::array();
        std::set<std::string> included;
        for (const auto& [key, index] : room.state) {
            const auto& stored = room.events[index];
            if (stored.stream <= since || stored.stream > entry.visible_until ||
                !config.wants(key.first, key.second))
                continue;
            required.push_back(client_event(room, stored));
            included.insert(stored.event["event_id"].get<std::string>());
            if (key.first == "m.room.member")
                members_sent[key.second] = stored.event["event_id"].get<std::string>();
        }
        if (config.lazy_members)
            for (const auto& user_id : timeline_members) {
                const auto it = room.state.find({"m.room.member", user_id});
                if (it == room.state.end())
                    continue;
                const auto& stored = room.events[it->second];
                const std::string event_id = stored.event["event_id"];
                if (included.contains(event_id) || members_sent[user_id] == event_id)
                    continue;
                required.push_back(client_event(room, stored));
                included.insert(event_id);
                members_sent[user_id] = event_id;
            }

        json now = summary(entry);
        // New events count even when the timeline limit shows none: the room moved up.
        if (!initial && fresh.empty() && required.empty() && now == sent_detail.summary)
            return std::nullopt;
        if (initial) {
            result["initial"] = true;
            for (const auto* key : {"name", "avatar", "heroes"})
                if (now.contains(key))
                    result[key] = now[key];
            if (now["is_dm"].get<bool>())
                result["is_dm"] = true;
        } else {
            for (const auto* key : {"name", "avatar", "heroes"}) {
                const bool had = sent_detail.summary.contains(key);
                if (now.contains(key) && (!had || sent_detail.summary[key] != now[key]))
                    result[key] = now[key];
                else if (!now.contains(key) && had && std::string_view(key) != "heroes")
                    result[key] = nullptr;
            }
            if (sent_detail.summary.value("is_dm", false) != now["is_dm"].get<bool>())
                result["is_dm"] = now["is_dm"];
        }
        for (const auto* key :
             {"joined_count", "invited_count", "notification_count", "highlight_count"})
            if (now.contains(key))
                result[key] = now[key];
        if (!required.empty())
            result["required_state"] = std::move(required);
        const bool limited = fresh.size() > shown;
        if (expanded)
            result["unstable_expanded_timeline"] = true;
        if (!timeline.empty() || initial)
            result["timeline"] = std::move(timeline);
        if (limited)
            result["limited"] = true;
        const std::uint64_t oldest =
            shown > 0 ? fresh[fresh.size() - shown]->stream : state_.data.stream + 1;
        result["prev_batch"] = history_token(oldest);
        result["num_live"] = live;

        auto detail = std::make_shared<const SentRoomDetail>(
            SentRoomDetail{std::move(now), std::move(members_sent), user_.displayname});
        record = SentRoom{state_.data.stream, record.ext_stream, entry.membership,
                          std::move(detail), config.timeline_limit};
        return result;
    }

    HomeserverState& state_;
    const Session& session_;
    const SyncRequest& request_;
    const SyncSnapshot* base_;
    UserData& user_;
    std::shared_ptr<const SlidingSyncRooms> rooms_index_;
    std::span<const UserRoom> rooms_; // in room ID order, hidden ones too
    std::vector<const UserRoom*> ordered_;
    std::set<std::string> direct_;
    SyncSnapshot snapshot_;
    json answer_;
    bool empty_ = false;
};

std::string pos_text(std::uint64_t serial, std::uint64_t sequence) {
    return std::to_string(serial) + "_" + std::to_string(sequence);
}

// The connection and the snapshot a `pos` names, if it is still this connection's.
std::optional<std::uint64_t> sequence_of(const SyncConnection& connection, std::string_view pos) {
    const auto separator = pos.find('_');
    if (separator == std::string_view::npos)
        return std::nullopt;
    const auto serial = parse_unsigned(pos.substr(0, separator));
    const auto sequence = parse_unsigned(pos.substr(separator + 1));
    if (!serial || !sequence || *serial != connection.serial ||
        !connection.positions.contains(*sequence))
        return std::nullopt;
    return sequence;
}

void sliding_sync(RequestContext& context, Responder respond) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return respond(session.error());
    auto parsed = parse_sync_request(context.request, session->user_id);
    if (!parsed)
        return respond(parsed.error());
    auto request = std::make_shared<const SyncRequest>(std::move(*parsed));

    auto& user = user_data(state, session->user_id);
    const auto key = std::pair(session->device_id, request->conn_id);
    std::optional<std::uint64_t> base_sequence;
    if (request->pos) {
        const auto connection = user.sync_connections.find(key);
        if (connection != user.sync_connections.end())
            base_sequence = sequence_of(connection->second, *request->pos);
        if (!base_sequence)
            return respond(matrix_error(400, "M_UNKNOWN_POS", "Unknown position"));
        // The client has what this `pos` acknowledged; older snapshots are of no more use.
        auto& positions = connection->second.positions;
        positions.erase(positions.begin(), positions.find(*base_sequence));
    } else {
        auto& connection = user.sync_connections[key];
        connection = SyncConnection{.serial = ++state.data.next_connection_serial};
    }
    const auto generation = ++user.sync_connections[key].request_generation;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(base_sequence ? request->timeout_ms : 0);

    // Answers when there is news or the wait is over; false while it should keep waiting.
    auto attempt = [&state, session = *session, request, key, base_sequence, generation, deadline,
                    respond](bool give_up) -> bool {
        // Waiting polls are retried outside the route, where nothing else would catch a failure.
        try {
            auto& user = user_data(state, session.user_id);
            const auto connection = user.sync_connections.find(key);
            // A newer request on the connection replaced this one; its client stopped listening.
            if (connection == user.sync_connections.end() ||
                connection->second.request_generation != generation)
                return true;
            const SyncSnapshot* base = nullptr;
            if (base_sequence) {
                const auto it = connection->second.positions.find(*base_sequence);
                if (it == connection->second.positions.end()) {
                    respond(matrix_error(400, "M_UNKNOWN_POS", "Unknown position"));
                    return true;
                }
                base = &it->second;
            }
            SyncComputation computation(state, session, *request, base);
            computation.run();
            if (computation.empty() && !give_up && std::chrono::steady_clock::now() < deadline)
                return false;
            const auto sequence = connection->second.next_sequence++;
            connection->second.positions[sequence] = std::move(computation.snapshot());
            auto& answer = computation.answer();
            answer["pos"] = pos_text(connection->second.serial, sequence);
            respond(json_response(200, answer));
            return true;
        } catch (const std::exception& failure) {
            respond(matrix_error(500, "M_UNKNOWN", failure.what()));
            return true;
        }
    };
    if (attempt(false))
        return;
    const auto id = ++state.data.next_waiter;
    state.data.waiters[id] = [attempt] { return attempt(false); };
    if (state.run_after)
        state.run_after(std::chrono::milliseconds(request->timeout_ms), [&state, id, attempt] {
            if (state.data.waiters.erase(id) > 0)
                attempt(true);
        });
}

} // namespace

void add_sliding_sync_routes(Router& router) {
    router.add_deferred("POST", "/_matrix/client/unstable/org.matrix.simplified_msc3575/sync",
                        sliding_sync);
}

} // namespace pomeli::testing
