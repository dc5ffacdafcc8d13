/*
 * Gathers what relates to one event into its latest edit, its reactions grouped by key and its
 * thread summary. Each of these looks up the target's ID in an `Aggregation` that `add` has filled
 * beforehand, and the edit and the summary also weigh in what the server bundled into the target's
 * unsigned data. The `Aggregation` holds pointers and string views into the events added to it, so
 * those must outlive it and stay in place. For use without a timeline, `bundle_edit` stores an
 * arrived edit in the target's unsigned data, where `bundled_edit` finds it again.
 */
#include "matrix-client/src/timeline/timeline_relations.hpp"

#include "matrix-client/src/core/json_values.hpp"

#include <algorithm>
#include <iterator>

namespace pomeli::mx {
namespace timeline_relations {

bool has_rel(const TimelineEvent& event, std::string_view rel_type) {
    return event.relation && event.relation->rel_type == rel_type;
}

bool is_redacted(const TimelineEvent& event) {
    return event.unsigned_data.is_object() && event.unsigned_data.contains("redacted_because");
}

const nlohmann::json* bundled(const TimelineEvent& event, std::string_view rel_type) {
    const auto* relations = json_member(event.unsigned_data, "m.relations");
    return relations ? json_member(*relations, rel_type) : nullptr;
}

// Strict, so of two events with the same time stamp neither is newer. The callers below settle
// such ties by the way round they ask.
bool newer(const TimelineEvent& a, const TimelineEvent& b) {
    return a.origin_server_ts > b.origin_server_ts;
}

std::optional<TimelineEdit> latest_edit(const TimelineEvent& target, const Aggregation& all) {
    // Local and bundled edits both pass through this check. It also guarantees that
    // `m.new_content` exists, which the `at` in the return below relies on to not throw.
    const auto valid = [&](const TimelineEvent& edit) {
        const auto* new_content = json_member(edit.content, "m.new_content");
        return edit.sender == target.sender && edit.type == target.type && !is_redacted(edit) &&
               new_content && new_content->is_object();
    };
    // An edit of an edit, of a state event or of a redacted event changes nothing.
    if (has_rel(target, "m.replace") || target.state_key || is_redacted(target))
        return std::nullopt;
    // On equal time stamps the later entry of the list wins: with stamps 10, 20 and 20 the third
    // edit is taken.
    const TimelineEvent* best = nullptr;
    if (const auto found = all.edits.find(target.event_id); found != all.edits.end())
        for (const auto* edit : found->second)
            if (valid(*edit) && (!best || !newer(*best, *edit)))
                best = edit;
    // Declared outside the `if` because `best` may point into it until the result is built.
    std::optional<TimelineEvent> server_edit;
    if (const auto* bundle = bundled(target, "m.replace"))
        server_edit = read_timeline_event(*bundle);
    // The bundled edit must be strictly newer, so a local edit with the same time stamp stays.
    if (server_edit && valid(*server_edit) && (!best || newer(*server_edit, *best)))
        best = &*server_edit;
    if (!best)
        return std::nullopt;
    return TimelineEdit{best->event_id, best->content.at("m.new_content"), best->origin_server_ts};
}

std::vector<ReactionGroup> reaction_groups(const TimelineEvent& target, const Aggregation& all,
                                           const std::string& own_user_id) {
    std::vector<ReactionGroup> groups;
    const auto found = all.reactions.find(target.event_id);
    if (found == all.reactions.end() || is_redacted(target))
        return groups;
    for (const auto* reaction : found->second) {
        if (is_redacted(*reaction))
            continue;
        // Dereferenced without a check because `Aggregation::add` files an event under `reactions`
        // just when it has a relation with a key.
        const auto& key = *reaction->relation->key;
        auto group = std::ranges::find(groups, key, &ReactionGroup::key);
        if (group == groups.end()) {
            groups.push_back({key, {}, false});
            group = std::prev(groups.end());
        }
        // A sender counts once per key, with the first event found. Reactions with one key from A,
        // B and A again give one group with two senders.
        if (std::ranges::any_of(group->senders,
                                [&](const auto& s) { return s.user_id == reaction->sender; }))
            continue;
        group->senders.push_back(
            {reaction->sender, reaction->event_id, reaction->origin_server_ts});
        group->own = group->own || reaction->sender == own_user_id;
    }
    return groups;
}

std::optional<ThreadSummary> thread_summary(const TimelineEvent& root, const Aggregation& all) {
    ThreadSummary summary;
    if (const auto found = all.replies.find(root.event_id); found != all.replies.end()) {
        summary.reply_count = found->second.size();
        for (const auto* reply : found->second)
            if (!summary.latest_reply || !newer(*summary.latest_reply, *reply))
                summary.latest_reply = *reply;
    }
    // The server's count covers replies this client has not seen.
    if (const auto* bundle = bundled(root, "m.thread")) {
        // The larger count wins: 3 replies here and 5 at the server give 5. A count that cannot be
        // read as unsigned stands for 0 and leaves the local one.
        if (const auto* count = json_member(*bundle, "count"))
            summary.reply_count = std::max(summary.reply_count, json_unsigned(*count).value_or(0));
        if (const auto* latest = json_member(*bundle, "latest_event"))
            if (auto event = read_timeline_event(*latest);
                event && (!summary.latest_reply || newer(*event, *summary.latest_reply)))
                summary.latest_reply = std::move(*event);
    }
    if (summary.reply_count == 0 && !summary.latest_reply)
        return std::nullopt;
    return summary;
}

} // namespace timeline_relations

using namespace timeline_relations;

// With an empty `Aggregation` the bundled edit is the one candidate left, and it still has to pass
// the checks of `latest_edit`.
std::optional<TimelineEdit> bundled_edit(const TimelineEvent& event) {
    return latest_edit(event, Aggregation{});
}

void bundle_edit(TimelineEvent& target, const TimelineEvent& edit) {
    if (!has_rel(edit, "m.replace") || edit.relation->event_id != target.event_id)
        return;
    // The arrived edit competes with the one already bundled. Against a bundled stamp of 20, an
    // edit stamped 10 is dropped and another stamped 20 replaces it.
    Aggregation arrived;
    arrived.add(edit);
    const auto latest = latest_edit(target, arrived);
    if (!latest || latest->event_id != edit.event_id)
        return;
    if (!target.unsigned_data.is_object())
        target.unsigned_data = nlohmann::json::object();
    // A missing member is created as null by `operator[]` and becomes an object below. Other
    // relation types already bundled here are kept.
    auto& relations = target.unsigned_data["m.relations"];
    if (!relations.is_object())
        relations = nlohmann::json::object();
    relations["m.replace"] = to_json(edit);
}

} // namespace pomeli::mx
