// Relations between a room's events and the aggregations the fixture homeserver bundles.
#include "testing/homeserver/event_relations.hpp"

#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/room_history.hpp"

#include <tuple>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Relations are followed no further than this when looking for a thread: chains of them are
// short in practice, and a loop a test builds on purpose must not hang the server.
constexpr int max_hops = 3;

bool is_state(const json& event) {
    return event.contains("state_key");
}

bool is_redacted(const json& event) {
    const auto it = event.find("unsigned");
    return it != event.end() && it->is_object() && it->contains("redacted_because");
}

// Whether `edit` may replace `original`: same sender and type, neither a state event, the
// original no edit itself, and new content present.
bool valid_replacement(const json& original, const json& edit) {
    if (is_state(original) || is_state(edit))
        return false;
    if (original.value("sender", "") != edit.value("sender", "") ||
        original.value("type", "") != edit.value("type", ""))
        return false;
    if (const auto relation = relation_of(original); relation && relation->rel_type == "m.replace")
        return false;
    const auto& content = edit["content"];
    const auto new_content = content.find("m.new_content");
    return new_content != content.end() && new_content->is_object();
}

} // namespace

std::optional<Relation> relation_of(const json& event) {
    const auto content = event.find("content");
    if (content == event.end() || !content->is_object())
        return std::nullopt;
    const auto relates = content->find("m.relates_to");
    if (relates == content->end() || !relates->is_object())
        return std::nullopt;
    const auto rel_type = relates->find("rel_type");
    const auto parent = relates->find("event_id");
    if (rel_type == relates->end() || !rel_type->is_string() || parent == relates->end() ||
        !parent->is_string())
        return std::nullopt;
    return Relation{rel_type->get<std::string>(), parent->get<std::string>()};
}

std::string thread_of(const Room& room, const json& event) {
    const json* current = &event;
    for (int hop = 0; hop < max_hops; ++hop) {
        const auto relation = relation_of(*current);
        if (!relation)
            break;
        if (relation->rel_type == "m.thread")
            return relation->parent;
        const auto parent = room.event_index.find(relation->parent);
        if (parent == room.event_index.end())
            break;
        current = &room.events[parent->second].event;
    }
    return "main";
}

std::vector<const StoredEvent*> children_of(const Room& room, std::string_view parent_id,
                                            std::string_view rel_type) {
    std::vector<const StoredEvent*> out;
    const auto it = room.children.find(parent_id);
    if (it == room.children.end())
        return out;
    for (const auto index : it->second) {
        const auto& child = room.events[index];
        const auto relation = relation_of(child.event);
        if (relation && relation->parent == parent_id && relation->rel_type == rel_type)
            out.push_back(&child);
    }
    return out;
}

json bundled_aggregations(const HomeserverState& state, const Room& room, const StoredEvent& stored,
                          const Session& session, int depth) {
    const auto& event = stored.event;
    // State events get no bundles; neither does an event nothing points at.
    if (is_state(event) || !room.children.contains(event.value("event_id", "")))
        return nullptr;
    const std::string event_id = event["event_id"];
    json out = json::object();

    const auto replies = children_of(room, event_id, "m.thread");
    if (!replies.empty()) {
        bool participated = event.value("sender", "") == session.user_id;
        for (const auto* reply : replies)
            participated = participated || reply->event.value("sender", "") == session.user_id;
        json thread = {{"count", replies.size()}, {"current_user_participated", participated}};
        // A reply cannot root a thread of its own, but a built history might try; one level of
        // nesting is all a summary ever needs.
        if (depth == 0)
            thread["latest_event"] = served_event(state, room, *replies.back(), session, depth + 1);
        out["m.thread"] = std::move(thread);
    }

    // An edit of a redacted event shows nothing, so nothing of it is bundled.
    if (!is_redacted(event)) {
        const StoredEvent* latest = nullptr;
        for (const auto* edit : children_of(room, event_id, "m.replace")) {
            if (!valid_replacement(event, edit->event))
                continue;
            const auto key = [](const json& e) {
                return std::tuple(e.value("origin_server_ts", std::int64_t{0}),
                                  e.value("event_id", ""));
            };
            if (!latest || key(latest->event) < key(edit->event))
                latest = edit;
        }
        if (latest)
            out["m.replace"] = served_event(state, room, *latest, session, depth + 1);
    }

    const auto references = children_of(room, event_id, "m.reference");
    if (!references.empty()) {
        json chunk = json::array();
        for (const auto* reference : references)
            chunk.push_back({{"event_id", reference->event["event_id"]}});
        out["m.reference"] = {{"chunk", std::move(chunk)}};
    }
    return out.empty() ? json(nullptr) : out;
}

} // namespace pomeli::testing
