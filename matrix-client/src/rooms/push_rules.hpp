// The account's push rules: read from the `m.push_rules` account data event, evaluated for one
// event in its room, and read back as a room's notification mode. Evaluation is pure: it looks
// only at the event and the room facts the caller hands in, so it can run for every synced event.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

struct PushCondition {
    // As the server wrote it; a kind this library does not know never matches.
    std::string kind;
    std::optional<std::string> key;
    std::optional<std::string> pattern;
    std::optional<std::string> is;
    // Absent when the condition carries no `value` at all (then it never matches).
    std::optional<nlohmann::json> value;

    friend bool operator==(const PushCondition&, const PushCondition&) = default;
};

// What a matching rule asks for; actions this library does not know are left out when read.
struct PushActions {
    bool notify = false;
    bool highlight = false;
    std::optional<std::string> sound;

    friend bool operator==(const PushActions&, const PushActions&) = default;
};

struct PushRule {
    std::string rule_id;
    bool enabled = true;
    bool is_default = false;
    // Override and underride rules only; none means the rule matches every event.
    std::vector<PushCondition> conditions;
    // Content rules only; a content rule without one never matches.
    std::optional<std::string> pattern;
    PushActions actions;

    friend bool operator==(const PushRule&, const PushRule&) = default;
};

// The five kinds in the order they are tried; within a kind, the server's order.
struct PushRuleSet {
    std::vector<PushRule> override_rules;
    std::vector<PushRule> content;
    std::vector<PushRule> room;
    std::vector<PushRule> sender;
    std::vector<PushRule> underride;

    friend bool operator==(const PushRuleSet&, const PushRuleSet&) = default;
};

// Reads the content of an `m.push_rules` event (its `global` rule set). A rule that is no
// object or has no `rule_id` is left out, and a kind that is no list counts as empty, so one
// malformed rule never costs the account the others; nothing when `global` is no object.
std::optional<PushRuleSet> read_push_rules(const nlohmann::json& content);

// The rules a homeserver starts every account with, its user ID written where they name it:
// what applies while the account has no rules of its own yet.
PushRuleSet predefined_push_rules(std::string_view user_id);
// The same as an `m.push_rules` content, as a server would send it.
nlohmann::json predefined_push_rules_json(std::string_view user_id);

// What the rules look at besides the event itself.
struct PushContext {
    std::string room_id;
    std::string user_id;
    // The account's display name in this room; none or empty never matches.
    std::optional<std::string> display_name;
    std::uint64_t member_count = 0;
    std::int64_t sender_power_level = 0;
    // The room's `notifications` power levels by key; a key left out needs 50.
    std::map<std::string, std::int64_t, std::less<>> notification_power_levels;
};

// The actions of the first enabled rule that matches the event (an event as the server sends
// it, already decrypted where it was encrypted); no rule matching means no notification.
PushActions evaluate_push_rules(const PushRuleSet& rules, const nlohmann::json& event,
                                const PushContext& context);

// The `notifications` levels of an `m.room.power_levels` content, and a user's level in it.
std::map<std::string, std::int64_t, std::less<>>
notification_power_levels(const nlohmann::json& power_levels_content);
std::int64_t user_power_level(const nlohmann::json& power_levels_content, std::string_view user_id);

// How a room notifies, as the rules for it say.
enum class RoomNotificationMode : std::uint8_t {
    all_messages = 0,
    mentions_and_keywords_only = 1,
    mute = 2,
};

// The mode the user set for this room, or none when the room follows the account's default.
std::optional<RoomNotificationMode> user_defined_notification_mode(const PushRuleSet& rules,
                                                                   std::string_view room_id);
// The account's default for a room of this kind.
RoomNotificationMode default_notification_mode(const PushRuleSet& rules, bool encrypted,
                                               bool one_to_one);

// A glob (`*` any run of characters, `?` exactly one) against a whole text, ignoring case; or,
// with `whole_words`, against any part of the text that starts and ends at a word boundary.
// Time grows with the product of the two lengths, never exponentially.
bool push_glob_matches(std::string_view pattern, std::string_view text, bool whole_words);

} // namespace pomeli::mx
