// What relates to a timeline's events, gathered onto them: the latest valid edit, reactions by
// key, thread summaries; shared by the timeline's items and by the edits a room's latest event
// keeps.
#pragma once

#include "matrix-client/src/timeline/timeline.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pomeli::mx::timeline_relations {

bool has_rel(const TimelineEvent& event, std::string_view rel_type);
bool is_redacted(const TimelineEvent& event);
// What the server bundled with `event` under `rel_type`, in its unsigned data.
const nlohmann::json* bundled(const TimelineEvent& event, std::string_view rel_type);
bool newer(const TimelineEvent& a, const TimelineEvent& b);

// Everything known of a room's events, indexed for building items.
struct Aggregation {
    std::unordered_map<std::string_view, const TimelineEvent*> by_id;
    std::unordered_map<std::string_view, std::vector<const TimelineEvent*>> edits;
    std::unordered_map<std::string_view, std::vector<const TimelineEvent*>> reactions;
    std::unordered_map<std::string_view, std::vector<const TimelineEvent*>> replies; // by root

    void add(const TimelineEvent& event) {
        by_id.emplace(event.event_id, &event);
        if (!event.relation)
            return;
        const auto& relation = *event.relation;
        if (relation.rel_type == "m.replace")
            edits[relation.event_id].push_back(&event);
        else if (relation.rel_type == "m.annotation" && relation.key)
            reactions[relation.event_id].push_back(&event);
        else if (relation.rel_type == "m.thread")
            replies[relation.event_id].push_back(&event);
    }

    const TimelineEvent* find(std::string_view event_id) const {
        const auto found = by_id.find(event_id);
        return found == by_id.end() ? nullptr : found->second;
    }
};

std::optional<TimelineEdit> latest_edit(const TimelineEvent& target, const Aggregation& all);
std::vector<ReactionGroup> reaction_groups(const TimelineEvent& target, const Aggregation& all,
                                           const std::string& own_user_id);
std::optional<ThreadSummary> thread_summary(const TimelineEvent& root, const Aggregation& all);

} // namespace pomeli::mx::timeline_relations
