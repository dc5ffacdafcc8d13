// One timeline event with a redaction and an edit aimed at it, as any room member or the server
// may send them, in each room version: an event reads back from what it writes, a redacted event
// keeps nothing its content did not have and nothing of its edits, and only its sender edits it.
//
// Input: a byte choosing the room version, then a JSON array [event, redaction, edit].
#include "matrix-client/src/timeline/timeline_event.hpp"
#include "matrix-client/src/timeline/redaction.hpp"
#include "matrix-client/src/timeline/timeline_relations.hpp"
#include "testing/fuzz/fuzz_support.hpp"

#include <array>
#include <string_view>

using namespace pomeli;
namespace relations = mx::timeline_relations;

namespace {

// Every version the server has, and one it will only have later.
constexpr std::array<std::string_view, 13> room_versions = {
    "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "org.example.future"};

std::optional<mx::TimelineEvent> event_at(const nlohmann::json& all, std::size_t index) {
    if (!all.is_array() || all.size() <= index)
        return std::nullopt;
    auto event = mx::read_timeline_event(all[index]);
    if (event)
        FUZZ_CHECK(mx::read_timeline_event(mx::to_json(*event)) == event);
    return event;
}

// A redaction only takes away: every member the redacted form keeps was in the original, with
// the same value.
void check_subset(const nlohmann::json& kept, const nlohmann::json& original) {
    FUZZ_CHECK(kept.is_object());
    for (const auto& [key, value] : kept.items()) {
        FUZZ_CHECK(original.is_object() && original.contains(key));
        if (value.is_object() && original.at(key).is_object())
            check_subset(value, original.at(key));
        else
            FUZZ_CHECK(value == original.at(key));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [selector, text] = fuzz::take_choice(data, size);
    const auto version = room_versions[selector % room_versions.size()];
    const auto all = fuzz::as_json(text);
    if (!all)
        return 0;
    const auto target = event_at(*all, 0);
    const auto redaction = event_at(*all, 1);
    const auto edit = event_at(*all, 2);
    if (all->is_array() && !all->empty())
        (void)mx::redaction_target((*all)[0]);
    if (!target)
        return 0;

    const auto kept = mx::redacted_content(target->type, target->content, version);
    check_subset(kept, target->content);
    FUZZ_CHECK(mx::redacted_content(target->type, kept, version) == kept);

    if (edit) {
        relations::Aggregation all_events;
        all_events.add(*target);
        all_events.add(*edit);
        if (const auto latest = relations::latest_edit(*target, all_events)) {
            FUZZ_CHECK(!target->state_key);
            if (latest->event_id == edit->event_id)
                FUZZ_CHECK(edit->sender == target->sender && edit->type == target->type);
        }
    }

    if (redaction) {
        const auto gone = mx::redacted_event(*target, *redaction, version);
        FUZZ_CHECK(gone.event_id == target->event_id && gone.sender == target->sender);
        FUZZ_CHECK(gone.content == kept);
        FUZZ_CHECK(relations::is_redacted(gone));
        FUZZ_CHECK(relations::bundled(gone, "m.replace") == nullptr);
        if (edit) {
            relations::Aggregation after;
            after.add(gone);
            after.add(*edit);
            FUZZ_CHECK(!relations::latest_edit(gone, after));
        }
        // The relation stays known, so a redacted edit or reaction keeps out of the timeline.
        FUZZ_CHECK(gone.relation == target->relation);
    }
    return 0;
}
