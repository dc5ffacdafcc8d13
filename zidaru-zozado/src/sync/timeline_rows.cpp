// Message rows by message kind, state rows by the change their event makes.
#include "zidaru-zozado/src/sync/timeline_rows.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/timeline/timeline.hpp"
#include "zidaru-zozado/src/media/message_summary.hpp"
#include "zidaru-zozado/src/sync/row_texts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace pomeli::engine {
namespace {

constexpr std::string_view image_text = "\uFFFCImmagine";
constexpr std::string_view sticker_text = "Sticker";
constexpr std::string_view poll_text = "Sondaggio";
constexpr std::string_view redacted_text = "[Messaggio eliminato]";
constexpr std::string_view undecryptable_text = "Cifrato · chiavi non disponibili";

const std::string* string_member(const nlohmann::json& object, std::string_view key) {
    const auto* value = mx::json_member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> string_copy(const nlohmann::json* object, std::string_view key) {
    const auto* value = object && object->is_object() ? string_member(*object, key) : nullptr;
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

const nlohmann::json* object_member(const nlohmann::json& object, std::string_view key) {
    const auto* value = mx::json_member(object, key);
    return value && value->is_object() ? value : nullptr;
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json* object, std::string_view key) {
    const auto* value = object ? mx::json_member(*object, key) : nullptr;
    return value ? mx::json_unsigned(*value) : std::nullopt;
}

std::string_view membership_of(const nlohmann::json* content) {
    const auto* value = content ? string_member(*content, "membership") : nullptr;
    return value ? std::string_view(*value) : std::string_view("leave");
}

// What a member event changed, from its content and the content it replaced: a membership
// transition, a profile change, or nothing a row shows.
std::optional<StateChange> member_change(const mx::TimelineEvent& event) {
    namespace sc = state_change;
    const nlohmann::json* prev = object_member(event.unsigned_data, "prev_content");
    const std::string_view before = membership_of(prev);
    const std::string_view after = membership_of(&event.content);
    const bool by_self = event.state_key && *event.state_key == event.sender;
    if (after == "join") {
        if (before != "join")
            return sc::Joined{};
        auto old_name = string_copy(prev, "displayname");
        auto new_name = string_copy(&event.content, "displayname");
        if (old_name != new_name)
            return sc::DisplayName{std::move(old_name), std::move(new_name)};
        if (string_copy(prev, "avatar_url") != string_copy(&event.content, "avatar_url"))
            return sc::MemberAvatar{};
        return std::nullopt;
    }
    if (after == "invite")
        return before == "invite" || before == "join" ? std::nullopt
                                                      : std::optional<StateChange>(sc::Invited{});
    if (after == "ban")
        return before == "ban" ? std::nullopt : std::optional<StateChange>(sc::Banned{});
    if (after == "leave") {
        if (before == "invite")
            return by_self ? StateChange(sc::InvitationRejected{})
                           : StateChange(sc::InvitationRevoked{});
        if (before == "join")
            return by_self ? StateChange(sc::Left{}) : StateChange(sc::Kicked{});
        if (before == "ban")
            return sc::Unbanned{};
    }
    // Knocks and their answers, and changes that change nothing.
    return std::nullopt;
}

class RowBuilder {
  public:
    explicit RowBuilder(const RowSource& source) : source_(source) {}

    void add(const mx::TimelineItem& item) {
        if (item.is_virtual()) {
            if (item.kind == mx::TimelineItem::Kind::timeline_start)
                page_.reached_start = true;
            return;
        }
        // A local echo counts once the server gave it its event ID, and is always the user's.
        std::string event_id = item.event.event_id;
        if (item.local_echo) {
            if (item.local_echo->state != mx::SendState::sent || !item.local_echo->event_id)
                return;
            event_id = *item.local_echo->event_id;
        }
        if (event_id.empty())
            return;
        if (item.event.state_key) {
            add_state(item, event_id);
            return;
        }
        add_message(item, event_id);
    }

    EventRows finish() && { return std::move(page_); }
    std::size_t rows() const { return page_.rows.size(); }

  private:
    MemberProfile profile(std::string_view user_id) const {
        return member_profile_of(user_id, source_.member ? source_.member(user_id) : std::nullopt);
    }

    ReactionCount reaction_count(const mx::ReactionGroup& group) const {
        ReactionCount count{group.key, group.senders.size(), std::nullopt};
        if (source_.own_user_id.empty())
            return count;
        const auto own = std::ranges::find(group.senders, source_.own_user_id,
                                           &mx::ReactionGroup::Sender::user_id);
        if (own != group.senders.end())
            count.own_event_id = own->event_id;
        return count;
    }

    HistoryRow row_for(const mx::TimelineEvent& event, std::string event_id) const {
        HistoryRow row;
        row.event_id = std::move(event_id);
        row.timestamp_ms =
            static_cast<std::uint64_t>(std::max<std::int64_t>(event.origin_server_ts, 0));
        return row;
    }

    void add_message(const mx::TimelineItem& item, std::string event_id) {
        const mx::TimelineEvent& event = item.event;
        // Edits and reactions show on the events they change, never as rows of their own.
        if (event.relation &&
            (event.relation->rel_type == "m.replace" || event.relation->rel_type == "m.annotation"))
            return;
        const bool message_like = event.type == "m.room.message" || event.type == "m.sticker" ||
                                  event.type == "m.poll.start" ||
                                  event.type == "org.matrix.msc3381.poll.start" ||
                                  event.type == "m.room.encrypted";
        if (!message_like)
            return;
        HistoryRow row = row_for(event, std::move(event_id));
        if (item.redacted) {
            row.text = redacted_text;
            row.is_redacted = true;
        } else if (event.type == "m.room.message") {
            if (!fill_message(row, item.content()))
                return;
        } else if (event.type == "m.sticker") {
            row.text = sticker_text;
        } else if (event.type == "m.room.encrypted") {
            row.text = undecryptable_text;
        } else {
            row.text = poll_text;
        }
        row.sender = profile(event.sender);
        row.is_own = item.local_echo.has_value() || item.own;
        // Only the server's own copy: the queue's echoes are the window's to show.
        if (const auto* txn = string_member(event.unsigned_data, "transaction_id");
            txn && item.own && !item.local_echo)
            row.transaction_id = *txn;
        row.thread_root = item.thread_root;
        if (item.thread_summary) {
            ThreadInfo info;
            info.replies = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(item.thread_summary->reply_count, UINT32_MAX));
            if (item.thread_summary->latest_reply)
                info.latest_sender = profile(item.thread_summary->latest_reply->sender);
            row.thread = std::move(info);
        }
        row.is_edited = item.edit.has_value() && !item.redacted;
        for (const auto& group : item.reactions)
            row.reactions.push_back(reaction_count(group));
        page_.rows.push_back(std::move(row));
    }

    // False when the content is not a message at all (no body and no message type).
    bool fill_message(HistoryRow& row, const nlohmann::json& content) const {
        const auto* msgtype = string_member(content, "msgtype");
        if (!msgtype)
            return false;
        const nlohmann::json* info = object_member(content, "info");
        const bool attachment = *msgtype == "m.image" || *msgtype == "m.audio" ||
                                *msgtype == "m.file" || *msgtype == "m.video";
        if (*msgtype == "m.image") {
            row.text = image_text;
        } else {
            RichText summary = summary_text(content);
            row.text = std::move(summary.text);
            row.heading_ranges = std::move(summary.spans);
        }
        if (!attachment)
            return true;
        auto name = string_copy(&content, "filename");
        if (!name)
            name = string_copy(&content, "body");
        if (name)
            row.attachment_name = attachment_display_name(*name);
        if (const auto* body = string_member(content, "body");
            *msgtype == "m.image" && body && string_member(content, "filename") &&
            *body != *string_member(content, "filename"))
            row.caption = *body;
        row.attachment_size = unsigned_member(info, "size");
        if (*msgtype == "m.audio")
            row.media = MediaDetails{unsigned_member(info, "duration"), row.attachment_size, {}};
        else if (*msgtype == "m.video")
            row.media = video_details(info);
        return true;
    }

    void add_state(const mx::TimelineItem& item, std::string event_id) {
        namespace sc = state_change;
        const mx::TimelineEvent& event = item.event;
        std::optional<StateChange> change;
        const bool about_member = event.type == "m.room.member";
        if (about_member) {
            change = member_change(event);
        } else if (event.type == "m.room.create") {
            change = source_.is_direct && source_.is_direct() ? StateChange(sc::DirectCreated{})
                                                              : StateChange(sc::Created{});
        } else if (!item.redacted && event.type == "m.room.name") {
            change = sc::RoomName{string_copy(&event.content, "name").value_or("")};
        } else if (!item.redacted && event.type == "m.room.topic") {
            change = sc::Topic{string_copy(&event.content, "topic").value_or("")};
        } else if (!item.redacted && event.type == "m.room.avatar") {
            change = sc::RoomAvatar{};
        }
        if (!change)
            return;
        const MemberProfile actor = profile(event.sender);
        MemberProfile subject = actor;
        if (about_member) {
            subject = profile(*event.state_key);
            if (!subject.display_name) {
                // A member who has left is no longer known by name to the room; the event
                // itself still says what they were called.
                subject.display_name = string_copy(&event.content, "displayname");
                if (!subject.display_name)
                    subject.display_name = string_copy(
                        object_member(event.unsigned_data, "prev_content"), "displayname");
            }
        }
        HistoryRow row = row_for(event, std::move(event_id));
        row.text =
            state_event_summary(*change, member_display_name(actor.display_name, actor.user_id),
                                member_display_name(subject.display_name, subject.user_id));
        row.sender = std::move(subject);
        row.is_state = true;
        page_.rows.push_back(std::move(row));
    }

    const RowSource& source_;
    EventRows page_;
};

} // namespace

std::string own_user_id(const mx::Client& client) {
    const auto* session = client.session();
    return session ? session->user_id.str() : std::string();
}

MemberProfile member_profile(const mx::Room& room, std::string_view user_id) {
    return member_profile_of(user_id, room.member(user_id));
}

EventRows rows_from_items(const std::vector<mx::TimelineItem>& items, const RowSource& source) {
    RowBuilder builder(source);
    for (const auto& item : items)
        builder.add(item);
    return std::move(builder).finish();
}

NewestRows newest_rows_from_items(const std::vector<mx::TimelineItem>& items,
                                  const RowSource& source, std::size_t newest) {
    // Each item's row depends on that item alone, so the rows can be made newest first and
    // put in order afterwards. One row beyond them tells whether an older one was left out.
    RowBuilder builder(source);
    std::size_t from = items.size();
    while (from > 0 && builder.rows() <= newest)
        builder.add(items[--from]);
    NewestRows made{std::move(builder).finish()};
    if (made.rows.rows.size() > newest) {
        made.rows.rows.resize(newest);
        made.rows.reached_start = false;
        made.older_left_out = true;
    }
    std::ranges::reverse(made.rows.rows);
    return made;
}

namespace {

RowSource room_row_source(const mx::Room& room, std::string_view own_user_id) {
    return {std::string(own_user_id),
            [&room](std::string_view user_id) { return room.member(user_id); },
            [&room] { return room.info().is_direct; }};
}

} // namespace

EventRows build_timeline_rows(const mx::Room& room, const mx::Timeline& timeline,
                              std::string_view own_user_id) {
    const RowSource source = room_row_source(room, own_user_id);
    return timeline.read_items(
        [&](const std::vector<mx::TimelineItem>& items) { return rows_from_items(items, source); });
}

NewestRows build_newest_timeline_rows(const mx::Room& room, const mx::Timeline& timeline,
                                      std::string_view own_user_id, std::size_t newest) {
    const RowSource source = room_row_source(room, own_user_id);
    return timeline.read_items([&](const std::vector<mx::TimelineItem>& items) {
        return newest_rows_from_items(items, source, newest);
    });
}

} // namespace pomeli::engine
