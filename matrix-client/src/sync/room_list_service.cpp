// Keeping the all-rooms list in order and telling its readers what moved.
#include "matrix-client/src/sync/room_list_service.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace pomeli::mx {
namespace {

struct OrderKey {
    std::optional<std::int64_t> bump_stamp;
    std::string_view room_id;
};

bool key_before(const OrderKey& a, const OrderKey& b) {
    if (a.bump_stamp != b.bump_stamp) {
        if (!b.bump_stamp)
            return true;
        if (!a.bump_stamp)
            return false;
        return *a.bump_stamp > *b.bump_stamp;
    }
    return a.room_id < b.room_id;
}

} // namespace

bool room_list_before(const RoomInfo& a, const RoomInfo& b) {
    return key_before({a.bump_stamp, a.room_id}, {b.bump_stamp, b.room_id});
}

std::vector<Room> RoomList::ordered(const RoomStore& rooms) const {
    struct Keyed {
        std::optional<std::int64_t> bump_stamp;
        Room room;
    };
    std::vector<Room> all = rooms.rooms();
    std::vector<Keyed> keyed;
    keyed.reserve(all.size());
    for (auto& room : all) {
        if (filter_ && !filter_(room))
            continue;
        auto bump_stamp = room.info().bump_stamp;
        keyed.push_back({bump_stamp, std::move(room)});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return key_before({a.bump_stamp, a.room.room_id()}, {b.bump_stamp, b.room.room_id()});
    });
    std::vector<Room> out;
    out.reserve(keyed.size());
    for (auto& k : keyed)
        out.push_back(std::move(k.room));
    return out;
}

void RoomList::set_filter(Filter filter, const RoomStore& rooms) {
    filter_ = std::move(filter);
    entries_.reset(ordered(rooms));
}

bool RoomList::append_new_rooms(const RoomStore& rooms, const std::vector<Room>& current,
                                const std::set<std::string>& changed) {
    if (changed.empty())
        return false;
    std::unordered_set<std::string_view> listed;
    listed.reserve(current.size());
    for (const auto& room : current) {
        // The store never forgets a room it listed, but a filter may leave one out now.
        if (filter_ && !filter_(room))
            return false;
        listed.insert(room.room_id());
    }
    std::vector<Room> fresh;
    for (const auto& id : changed) {
        if (listed.contains(id))
            return false;
        if (auto room = rooms.room(id); room && (!filter_ || filter_(*room)))
            fresh.push_back(std::move(*room));
    }
    std::sort(fresh.begin(), fresh.end(),
              [](const Room& a, const Room& b) { return room_list_before(a.info(), b.info()); });
    if (!fresh.empty() && !current.empty() &&
        !room_list_before(current.back().info(), fresh.front().info()))
        return false;
    if (!fresh.empty())
        entries_.append(std::move(fresh));
    return true;
}

void RoomList::refresh(const RoomStore& rooms, const std::set<std::string>& changed) {
    std::vector<Room> current = entries_.items();
    // While a list fills, each answer brings the rooms of its grown range and nothing else: they
    // go after the others without every room being sorted again.
    if (append_new_rooms(rooms, current, changed))
        return;
    std::vector<Room> target = ordered(rooms);

    // Hashed: the list is refreshed after every answer, and holds every room.
    std::unordered_set<std::string_view> wanted;
    wanted.reserve(target.size());
    for (const auto& room : target)
        wanted.insert(room.room_id());
    for (std::size_t i = current.size(); i-- > 0;) {
        if (wanted.contains(current[i].room_id()))
            continue;
        entries_.remove(i);
        current.erase(current.begin() + static_cast<std::ptrdiff_t>(i));
    }

    for (std::size_t i = 0; i < target.size(); ++i) {
        const auto& id = target[i].room_id();
        if (i >= current.size()) {
            // Everything already listed sits before this point, so the rest is new: one diff
            // for the rooms a growing range brings in, not one per room.
            entries_.append(
                std::vector<Room>(target.begin() + static_cast<std::ptrdiff_t>(i), target.end()));
            return;
        }
        if (current[i].room_id() == id) {
            if (changed.contains(id)) {
                entries_.set(i, target[i]);
                current[i] = target[i];
            }
            continue;
        }
        auto found =
            std::find_if(current.begin() + static_cast<std::ptrdiff_t>(i) + 1, current.end(),
                         [&](const Room& room) { return room.room_id() == id; });
        if (found != current.end()) {
            entries_.remove(static_cast<std::size_t>(found - current.begin()));
            current.erase(found);
        }
        entries_.insert(i, target[i]);
        current.insert(current.begin() + static_cast<std::ptrdiff_t>(i), target[i]);
    }
}

} // namespace pomeli::mx
