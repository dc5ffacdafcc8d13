// Reading a timeline event out of the JSON sync delivered, and writing it back for the store.
#include "matrix-client/src/timeline/timeline_event.hpp"

#include "matrix-client/src/core/json_values.hpp"

namespace pomeli::mx {
namespace {

// A member that is missing and one that is not a string both come back as nothing, so callers need
// a single check for the two.
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
    const auto* value = json_member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// A wrongly typed `rel_type` or `event_id` reads as empty and does not refuse the relation by
// itself.
std::optional<TimelineEvent::Relation> read_relation(const nlohmann::json& content) {
    const auto* relates = json_member(content, "m.relates_to");
    if (!relates || !relates->is_object())
        return std::nullopt;
    TimelineEvent::Relation relation;
    relation.rel_type = string_member(*relates, "rel_type").value_or("");
    relation.event_id = string_member(*relates, "event_id").value_or("");
    relation.key = string_member(*relates, "key");
    if (const auto* reply = json_member(*relates, "m.in_reply_to"); reply && reply->is_object())
        relation.in_reply_to = string_member(*reply, "event_id");
    if (const auto* falling = json_member(*relates, "is_falling_back");
        falling && falling->is_boolean())
        relation.is_falling_back = falling->get<bool>();
    // A plain reply carries neither `rel_type` nor `event_id`, so `in_reply_to` alone is enough to
    // keep the relation. An `m.relates_to` of `{}`, or one that holds just a `key`, gives nothing.
    if (relation.rel_type.empty() && relation.event_id.empty() && !relation.in_reply_to)
        return std::nullopt;
    return relation;
}

} // namespace

std::optional<TimelineEvent> read_timeline_event(const nlohmann::json& event) {
    if (!event.is_object())
        return std::nullopt;
    auto event_id = string_member(event, "event_id");
    auto sender = string_member(event, "sender");
    auto type = string_member(event, "type");
    const auto* ts = json_member(event, "origin_server_ts");
    // A time stamp of 1.5 or "1700" is refused too. This check must stay ahead of the moves below,
    // which dereference the optionals.
    if (!event_id || !sender || !type || !ts || !ts->is_number_integer())
        return std::nullopt;
    TimelineEvent out;
    out.event_id = std::move(*event_id);
    out.sender = std::move(*sender);
    out.type = std::move(*type);
    out.origin_server_ts = ts->get<std::int64_t>();
    // An empty state key is still a value here, which keeps a state event with the key "" apart
    // from an event without one; `latest_edit` tells them apart by this.
    out.state_key = string_member(event, "state_key");
    if (const auto* content = json_member(event, "content"); content && content->is_object())
        out.content = *content;
    if (const auto* extra = json_member(event, "unsigned"); extra && extra->is_object())
        out.unsigned_data = *extra;
    // Reads the copy in `out`, so it has to follow the assignment of `content`. Content that was
    // missing or not an object is the empty object by now and yields no relation.
    out.relation = read_relation(out.content);
    return out;
}

// The relation is not written separately: it is part of `content`, and `read_timeline_event`
// derives it from there again. A change made to `relation` alone is lost on the way through the
// store.
nlohmann::json to_json(const TimelineEvent& event) {
    nlohmann::json out = {{"event_id", event.event_id},
                          {"sender", event.sender},
                          {"origin_server_ts", event.origin_server_ts},
                          {"type", event.type},
                          {"content", event.content}};
    if (event.state_key)
        out["state_key"] = *event.state_key;
    if (!event.unsigned_data.empty())
        out["unsigned"] = event.unsigned_data;
    return out;
}

} // namespace pomeli::mx
