// The room handle: reads of what the rooms store holds for one room now.
#include "matrix-client/src/rooms/room_entry.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"
#include "matrix-client/src/timeline/timeline.hpp"

#include <algorithm>

namespace pomeli::mx {

// The handle holds the entry itself and not a copy of its data, so a later read sees what the
// entry holds by then.
Room::Room(std::shared_ptr<const RoomStore> store, std::shared_ptr<const RoomEntry> entry)
    : store_(std::move(store)), entry_(std::move(entry)) {}

const std::string& Room::room_id() const {
    return entry_->data.room_id;
}

// Hands out a reference into the entry: it is good only while the entry lives, and a caller who
// needs the values as they are now must copy them.
const RoomInfo& Room::info() const {
    return entry_->info;
}

Membership Room::membership() const {
    return entry_->info.membership;
}

RoomDisplayName Room::display_name() const {
    return entry_->info.display_name;
}

// Copies every member the entry holds, whatever their membership, so a caller who wants only those
// present has to filter.
std::vector<RoomMember> Room::members() const {
    std::vector<RoomMember> out;
    out.reserve(entry_->members.size());
    for (const auto& [user, member] : entry_->members)
        out.push_back(member);
    return out;
}

std::optional<RoomMember> Room::member(std::string_view user_id) const {
    std::optional<RoomMember> current;
    if (const auto found = entry_->members.find(user_id); found != entry_->members.end())
        current = found->second;
    // Someone who left carries no name in the state any more: the one they wrote under, as
    // history showed it, says more than their user ID.
    if (current && (current->display_name || current->membership == Membership::joined ||
                    current->membership == Membership::invited))
        return current;
    // Reached only for someone not among the members, or for one who is neither joined nor invited
    // and has no name.
    const auto& history = entry_->data.history_members;
    const auto old = history.find(user_id);
    if (old == history.end())
        return current;
    auto member = read_member(old->first, old->second);
    if (!member)
        return current;
    // The old event may still say joined. What the state says now wins, so someone who left is not
    // shown as present; the old membership stands only where the state has none.
    if (current)
        member->membership = current->membership;
    // read_member sees one event and cannot judge this. The person is not among those joined or
    // invited here, so a single present member with the same name is enough: a departed "Sam" is
    // ambiguous as soon as one other "Sam" is in the room.
    if (member->display_name)
        member->display_name_ambiguous =
            std::ranges::any_of(entry_->members, [&](const auto& entry) {
                const auto& other = entry.second;
                return other.user_id != member->user_id &&
                       other.display_name == member->display_name &&
                       (other.membership == Membership::joined ||
                        other.membership == Membership::invited);
            });
    return member;
}

// Receipts are keyed by user, type and thread, not by event, so this walks them all; one user can
// appear more than once in the result.
std::vector<Receipt> Room::receipts_for_event(std::string_view event_id) const {
    std::vector<Receipt> out;
    for (const auto& [key, receipt] : entry_->data.receipts)
        if (receipt.event_id == event_id)
            out.push_back(receipt);
    return out;
}

// All three parts of the key must match; a receipt in another thread is not used instead.
std::optional<Receipt> Room::user_receipt(std::string_view user_id, ReceiptType type,
                                          const ReceiptThread& thread) const {
    const auto found = entry_->data.receipts.find(ReceiptKey{std::string(user_id), type, thread});
    if (found == entry_->data.receipts.end())
        return std::nullopt;
    return found->second;
}

std::optional<Receipt> Room::own_receipt(ReceiptType type, const ReceiptThread& thread) const {
    return user_receipt(store_->own_user_id(), type, thread);
}

std::map<std::string, RoomTag> Room::tags() const {
    return entry_->info.tags;
}

std::optional<nlohmann::json> Room::account_data(std::string_view type) const {
    const auto found = entry_->data.account_data.find(std::string(type));
    if (found == entry_->data.account_data.end())
        return std::nullopt;
    return found->second;
}

std::optional<nlohmann::json> Room::state_content(std::string_view type,
                                                  std::string_view state_key) const {
    const auto found =
        entry_->data.state->find(std::pair{std::string(type), std::string(state_key)});
    if (found == entry_->data.state->end())
        return std::nullopt;
    // On an event that is no object, find gives end(), so that too reads as none. The content is
    // returned as it stands, even when it is not an object.
    const auto content = found->second.find("content");
    if (content == found->second.end())
        return std::nullopt;
    return *content;
}

UpdateStream<RoomInfo> Room::subscribe_info(boost::asio::any_io_executor executor) const {
    return entry_->info_updates.subscribe(std::move(executor));
}

// Made on the first call and then kept by the entry, so all handles on one entry share the same
// timeline.
std::shared_ptr<Timeline> Room::live_timeline() const {
    if (!entry_->timeline) {
        if (const auto& cache = store_->event_cache()) {
            // The entry owns this timeline, so the pointer back is weak: a strong one would form a
            // cycle and neither would ever be freed.
            entry_->timeline = std::make_shared<Timeline>(
                entry_->data.room_id, std::weak_ptr<const RoomEntry>(entry_), cache, std::nullopt);
            cache->add_timeline(entry_->timeline);
        } else {
            entry_->timeline = std::make_shared<Timeline>(entry_->data.room_id);
        }
        // Fills the new timeline with what the entry already holds.
        entry_->timeline->update(entry_->data, true, {});
    }
    return entry_->timeline;
}

// Null when the store has no event cache. The entry keeps only a weak pointer, so it does not keep
// the timeline alive itself; once it is gone, the next call builds a new one.
std::shared_ptr<Timeline> Room::thread_timeline(std::string_view root) const {
    const auto& cache = store_->event_cache();
    if (!cache)
        return nullptr;
    if (const auto found = entry_->thread_timelines.find(root);
        found != entry_->thread_timelines.end())
        if (auto timeline = found->second.lock())
            return timeline;
    auto timeline = std::make_shared<Timeline>(
        entry_->data.room_id, std::weak_ptr<const RoomEntry>(entry_), cache, std::string(root));
    cache->add_timeline(timeline);
    // Replaces the expired pointer a former timeline may have left under this root; a plain insert
    // would keep the old one.
    entry_->thread_timelines.insert_or_assign(std::string(root), timeline);
    timeline->refresh();
    return timeline;
}

} // namespace pomeli::mx
