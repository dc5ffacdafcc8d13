// Push rules: reading the account's rule set, matching it against events in a room, and the
// room notification modes read back out of it.
#include "matrix-client/src/rooms/push_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pomeli::mx {
namespace {

using nlohmann::json;

// These two IDs tie the tests together: the predefined rules are built for this user, the contexts
// carry both values, and the mention, invite and room rule cases match only because the same
// strings appear on both sides.
constexpr std::string_view me = "@me:example.org";
constexpr std::string_view room = "!room:example.org";

// Five members keep the one-to-one rules out of play unless a test lowers the count. Power levels
// stay at their defaults. Callers get a copy, so a case can change any field without touching the
// next one.
PushContext group_context() {
    PushContext context;
    context.room_id = std::string(room);
    context.user_id = std::string(me);
    context.display_name = "Mia";
    context.member_count = 5;
    return context;
}

// The sender is deliberately someone other than the account's own user, and no room_id is set,
// because the room comes from the context passed beside the event.
json message(std::string_view body, std::string_view msgtype = "m.text") {
    return {{"type", "m.room.message"},
            {"sender", "@other:example.org"},
            {"content", {{"msgtype", msgtype}, {"body", body}}}};
}

// PushActions is filled by position: notify, then highlight, then the optional sound. The expected
// values written inline in the tables rely on the same order.
PushActions notify() {
    return {true, false, std::nullopt};
}
PushActions notify_sound(std::string sound) {
    return {true, false, std::move(sound)};
}
PushActions none() {
    return {};
}

// Runs the complete default rule set rather than single rules, so a case also fails when an
// earlier rule catches the event first. With two members a plain message expects the default
// sound; the same message with five members expects a silent notification.
TEST(PushRules, PredefinedRulesDecideTheCommonEvents) {
    struct Case {
        std::string_view name;
        json event;
        std::uint64_t members;
        std::int64_t sender_level;
        PushActions want;
    };
    json mention = message("hello");
    // The own ID is second in the list, so a check of the first entry alone would miss the
    // mention.
    mention["content"]["m.mentions"] = {{"user_ids", {"@x:example.org", std::string(me)}}};
    json room_mention = message("everyone");
    room_mention["content"]["m.mentions"] = {{"room", true}};
    json edit = message("* fixed");
    edit["content"]["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", "$e"}};
    // The state_key names the member the event is about while the sender stays fixed. An invite is
    // therefore for this account only when state_key equals its ID; a rule that looked at the
    // sender could not tell the two invite cases apart.
    auto member = [](std::string_view state_key, std::string_view membership) {
        return json{{"type", "m.room.member"},
                    {"sender", "@other:example.org"},
                    {"state_key", state_key},
                    {"content", {{"membership", membership}}}};
    };
    const json tombstone = {{"type", "m.room.tombstone"},
                            {"state_key", ""},
                            {"sender", "@other:example.org"},
                            {"content", {{"body", "moved"}}}};
    // Same type and content with only the state_key gone. It expects no notification, so the type
    // alone must not be enough for the tombstone rule.
    json tombstone_not_state = tombstone;
    tombstone_not_state.erase("state_key");
    // There is no msgtype or readable body here, so the type and the member count are what is left
    // to decide between a plain notification and one with a sound.
    const json encrypted = {{"type", "m.room.encrypted"}, {"content", {{"ciphertext", "x"}}}};

    // The rows with equal events and different numbers show which fact decides. The room mention
    // at level 0 fails the override rule but falls through to the ordinary message rule, so it
    // still notifies without a highlight; at level 50 it highlights. The notice uses two members
    // to prove that its override rule wins over the one-to-one rule, which would have played a
    // sound.
    const Case cases[] = {
        {"a message in a group", message("hi"), 5, 0, notify()},
        {"a message between two", message("hi"), 2, 0, notify_sound("default")},
        {"a notice is quiet", message("bot", "m.notice"), 2, 0, none()},
        {"encrypted in a group", encrypted, 5, 0, notify()},
        {"encrypted between two", encrypted, 2, 0, notify_sound("default")},
        {"mentioned by ID", mention, 5, 0, {true, true, "default"}},
        {"room mention by a member without the level", room_mention, 5, 0, notify()},
        {"room mention by a moderator", room_mention, 5, 50, {true, true, std::nullopt}},
        {"an edit is quiet", edit, 5, 0, none()},
        {"a reaction is quiet",
         {{"type", "m.reaction"}, {"content", {{"m.relates_to", {{"key", "x"}}}}}},
         5,
         0,
         none()},
        {"invited myself", member(me, "invite"), 5, 0, notify_sound("default")},
        {"someone else invited", member("@x:example.org", "invite"), 5, 0, none()},
        {"someone joined", member("@x:example.org", "join"), 2, 0, none()},
        {"room upgraded", tombstone, 5, 0, {true, true, std::nullopt}},
        {"a tombstone that is no state event", tombstone_not_state, 5, 0, none()},
        {"a call rings",
         {{"type", "m.call.invite"}, {"content", json::object()}},
         5,
         0,
         notify_sound("ring")},
        {"a topic change", {{"type", "m.room.topic"}, {"state_key", ""}}, 2, 0, none()},
    };
    const PushRuleSet rules = predefined_push_rules(me);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh context per case keeps one row's member count and sender level from leaking into
        // the next.
        PushContext context = group_context();
        context.member_count = c.members;
        context.sender_power_level = c.sender_level;
        EXPECT_EQ(evaluate_push_rules(rules, c.event, context), c.want);
    }
}

// Priority is the order within a kind, so the predefined rules must keep the server's order.
TEST(PushRules, PredefinedRulesKeepTheServersOrder) {
    const json content = predefined_push_rules_json(me);
    // The JSON is const, and nlohmann's operator[] on a const object requires the key to exist. A
    // kind without rules must therefore still be present as an empty array, as "content" is below.
    auto ids = [&](std::string_view kind) {
        std::vector<std::string> out;
        for (const auto& rule : content["global"][std::string(kind)])
            out.push_back(rule["rule_id"]);
        return out;
    };
    EXPECT_EQ(ids("override"),
              (std::vector<std::string>{".m.rule.master", ".m.rule.suppress_notices",
                                        ".m.rule.invite_for_me", ".m.rule.member_event",
                                        ".m.rule.is_user_mention", ".m.rule.is_room_mention",
                                        ".m.rule.tombstone", ".m.rule.reaction",
                                        ".m.rule.room.server_acl", ".m.rule.suppress_edits"}));
    EXPECT_EQ(ids("underride"),
              (std::vector<std::string>{".m.rule.call", ".m.rule.encrypted_room_one_to_one",
                                        ".m.rule.room_one_to_one", ".m.rule.message",
                                        ".m.rule.encrypted"}));
    EXPECT_TRUE(ids("content").empty());
    // Index 4 is the user mention rule and index 0 the master rule in the list checked above, so
    // these two lines depend on that order. The mention rule must carry the ID that was passed in,
    // and the master rule must start disabled because it would silence everything.
    EXPECT_EQ(content["global"]["override"][4]["conditions"][0]["value"], me);
    EXPECT_FALSE(content["global"]["override"][0]["enabled"]);
}

// One override rule holding the condition: the event notifies exactly when it matches.
bool condition_holds(const json& condition, const json& event,
                     const PushContext& context = group_context()) {
    // With no other rule in the set, a condition that fails leaves the default actions, whose
    // notify is false. The result of the evaluation is thus the result of the condition.
    const json content = {{"global",
                           {{"override",
                             {{{"rule_id", "r"},
                               {"enabled", true},
                               {"default", false},
                               {"conditions", {condition}},
                               {"actions", {"notify"}}}}}}}};
    auto rules = read_push_rules(content);
    EXPECT_TRUE(rules);
    // EXPECT_TRUE records a failure but does not leave the function, so the optional is tested
    // again before it is dereferenced.
    return rules && evaluate_push_rules(*rules, event, context).notify;
}

// Serves the tests that need properties other than msgtype and body. Passing an empty object gives
// an event whose content exists but lacks the property asked for.
json with_content(json content) {
    return {{"type", "m.room.message"}, {"sender", "@other:example.org"}, {"content", content}};
}

// Outside the body, a pattern has to cover the value from its first to its last character. "unch"
// therefore fails on "Lunch", although it occurs inside it.
TEST(PushRules, EventMatchIsAWholeValueGlobIgnoringCase) {
    struct Case {
        std::string_view name;
        std::string pattern;
        json topic;
        bool want;
    };
    // For "lunc?*" against "LUNCH" the question mark takes the H and the star takes nothing;
    // against "lunc" nothing is left for the question mark. The two bytes C3 A9 must count as one
    // character, and case folding must reach beyond ASCII. Null and 5 fail even where the pattern
    // is a lone star, because only strings can match.
    const Case cases[] = {
        {"glob", "lunc?*", "Lunch plans", true},
        {"upper case, empty star", "lunc?*", "LUNCH", true},
        {"leading space", "lunc?*", " lunch", false},
        {"question mark needs a character", "lunc?*", "lunc", false},
        {"not a string", "lunc?*", nullptr, false},
        {"number", "*", 5, false},
        {"part of the value", "unch", "Lunch", false},
        {"question mark is one character", "caf?", "caf\xC3\xA9", true},
        {"accented letters fold", "citt\xC3\xA0", "CITT\xC3\x80", true},
        {"empty pattern, empty value", "", "", true},
        {"empty pattern, some value", "", "x", false},
        {"star alone", "*", "", true},
        {"stars in a row", "a***b", "ab", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json condition = {
            {"kind", "event_match"}, {"key", "content.topic"}, {"pattern", c.pattern}};
        EXPECT_EQ(condition_holds(condition, with_content({{"topic", c.topic}})), c.want);
    }
    // The table shows a lone star accepting an empty string, so absence has to be told apart from
    // emptiness before the glob is tried.
    const json anything = {{"kind", "event_match"}, {"key", "content.topic"}, {"pattern", "*"}};
    EXPECT_FALSE(condition_holds(anything, with_content(json::object())))
        << "an absent property matches no pattern";
}

// The message body is searched for the pattern instead of being compared whole, and a hit counts
// only if no ASCII letter, digit or underscore touches either end.
TEST(PushRules, BodyPatternsMatchWholeWords) {
    struct Case {
        std::string_view name;
        std::string pattern;
        std::string body;
        bool want;
    };
    // In "An exciting triple-whammy" the star runs across the space, so the hit is "exciting
    // triple" and the hyphen ends it. In "teapot and tea" the first hit is followed by p and
    // rejected, and the search must go on to the last word. The accented letter is a separate
    // literal because "\xA9" directly followed by "ca" would be read as one longer hex escape.
    const Case cases[] = {
        {"inside a sentence", "ex*ple", "An example event.", true},
        {"the whole body", "ex*ple", "exple", true},
        {"across words", "ex*ple", "An exciting triple-whammy", true},
        {"word goes on", "ex*ple", "examples", false},
        {"word started before", "ex*ple", "counterexample", false},
        {"punctuation ends a word", "cake", "cake!", true},
        {"underscore is part of a word", "cake", "_cake", false},
        {"digits are part of a word", "cake", "cake2", false},
        {"a letter beyond ASCII is a boundary", "cake",
         "\xC3\xA9"
         "cake",
         true},
        {"case ignored", "CAKE", "I like Cake", true},
        {"later occurrence", "tea", "teapot and tea", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json condition = {
            {"kind", "event_match"}, {"key", "content.body"}, {"pattern", c.pattern}};
        EXPECT_EQ(condition_holds(condition, message(c.body)), c.want);
        // Asks the matcher directly with word matching switched on. Agreement with the line above
        // shows that the key content.body is what selects this mode.
        EXPECT_EQ(push_glob_matches(c.pattern, c.body, true), c.want);
    }
}

// A separate present flag is needed because a null property and a missing one must give different
// answers, and a json value alone cannot express the second.
TEST(PushRules, ExactPropertyConditionsCompareCanonicalValuesWithoutCasting) {
    struct Case {
        std::string_view name;
        json condition_value;
        json property;
        bool present; // the event has the property at all
        bool want;
    };
    // Plain nlohmann equality is too loose here: it treats 5 and 5.0 as equal, which this table
    // forbids. Canonical JSON integers end at 2^53 - 1, so 1 << 53 is one too large and fails even
    // against itself. Arrays and objects fail the same way, identical or not.
    const Case cases[] = {
        {"true is true", true, true, true, true},
        {"a string is no boolean", true, "true", true, false},
        {"a number is no boolean", true, 1, true, false},
        {"null matches null", nullptr, nullptr, true, true},
        {"null does not match an absent property", nullptr, nullptr, false, false},
        {"integers", 5, 5, true, true},
        {"a float is no integer", 5, 5.0, true, false},
        {"an integer beyond canonical range", std::int64_t{1} << 53, std::int64_t{1} << 53, true,
         false},
        {"compound property", "x", json::array({"x"}), true, false},
        {"compound value", json::object(), json::object(), true, false},
        {"strings are compared exactly", "ABC", "abc", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json content = json::object();
        if (c.present)
            content["m.federate"] = c.property;
        // The doubled backslash is C++ escaping; the key is content.m\.federate, which names one
        // property called "m.federate" and not a federate inside m.
        const json condition = {{"kind", "event_property_is"},
                                {"key", "content.m\\.federate"},
                                {"value", c.condition_value}};
        EXPECT_EQ(condition_holds(condition, with_content(content)), c.want);
    }
    // A condition without a value must not be read as one asking for null, or it would match this
    // null property.
    const json without_value = {{"kind", "event_property_is"}, {"key", "content.x"}};
    EXPECT_FALSE(condition_holds(without_value, with_content({{"x", nullptr}})));
}

// The elements follow the same exact comparison as single values, with no substring search and no
// descent into nested arrays.
TEST(PushRules, ContainsMatchesOneArrayElementExactly) {
    struct Case {
        std::string_view name;
        json aliases;
        json value;
        bool want;
    };
    // The object and the fraction before the 3 cannot be compared, yet they must be skipped
    // without ending the search. A bare string equal to the value still fails, since the property
    // has to be an array.
    const Case cases[] = {
        {"listed", {"#somewhere:example.org", "#myroom:example.com"}, "#myroom:example.com", true},
        {"partial value", {"#myroom:example.com"}, ":example.com", false},
        {"not an array", "#myroom:example.com", "#myroom:example.com", false},
        {"other element types ignored", {json::object(), 1.5, nullptr, 3}, 3, true},
        {"null element", {nullptr}, nullptr, true},
        {"nested array is no element", {{"x"}}, "x", false},
        {"empty array", json::array(), "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json condition = {{"kind", "event_property_contains"},
                                {"key", "content.alt_aliases"},
                                {"value", c.value}};
        EXPECT_EQ(condition_holds(condition, with_content({{"alt_aliases", c.aliases}})), c.want);
    }
}

// A dot separates names unless a backslash stands before it. Here content.a\.b finds {"a.b": "v"}
// and must not find {"a": {"b": "v"}}, while content.a.b does the reverse.
TEST(PushRules, DottedKeysUnescapeDotsAndBackslashesOnly) {
    struct Case {
        std::string_view name;
        std::string key;
        json content;
        bool want;
    };
    // Before any other character, or at the end of the key, the backslash is kept as part of the
    // name. Only objects can be entered: "0" does not index into an array. Two dots in a row stand
    // for a property with an empty name and are not collapsed.
    const Case cases[] = {
        {"nested", "content.a.b", {{"a", {{"b", "v"}}}}, true},
        {"escaped dot", "content.a\\.b", {{"a.b", "v"}}, true},
        {"escaped dot is not nesting", "content.a\\.b", {{"a", {{"b", "v"}}}}, false},
        {"escaped backslash", "content.m\\\\foo", {{"m\\foo", "v"}}, true},
        {"other escapes stay", "content.a\\x", {{"a\\x", "v"}}, true},
        {"trailing backslash stays", "content.a\\", {{"a\\", "v"}}, true},
        {"into a string", "content.a.b", {{"a", "v"}}, false},
        {"into an array", "content.a.0", {{"a", {"v"}}}, false},
        {"empty name", "content..a", {{"", {{"a", "v"}}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json condition = {{"kind", "event_match"}, {"key", c.key}, {"pattern", "v"}};
        EXPECT_EQ(condition_holds(condition, with_content(c.content)), c.want);
    }
}

// These conditions draw on the context more than on the event. Anything missing, of the wrong type
// or unparsable makes the condition false, so a damaged rule does not apply.
TEST(PushRules, RoomFactsConditions) {
    struct Case {
        std::string_view name;
        json condition;
        bool want;
    };
    // Five members; the sender has level 10; "room" needs 20 and "custom" is not set.
    const Case cases[] = {
        {"count", {{"kind", "room_member_count"}, {"is", "5"}}, true},
        {"count ==", {{"kind", "room_member_count"}, {"is", "==5"}}, true},
        {"count <", {{"kind", "room_member_count"}, {"is", "<5"}}, false},
        {"count <=", {{"kind", "room_member_count"}, {"is", "<=5"}}, true},
        {"count >", {{"kind", "room_member_count"}, {"is", ">4"}}, true},
        {"count >=", {{"kind", "room_member_count"}, {"is", ">=6"}}, false},
        {"count other", {{"kind", "room_member_count"}, {"is", "2"}}, false},
        {"count empty", {{"kind", "room_member_count"}, {"is", ""}}, false},
        {"count lone operator", {{"kind", "room_member_count"}, {"is", "<="}}, false},
        {"count single =", {{"kind", "room_member_count"}, {"is", "=5"}}, false},
        {"count junk after", {{"kind", "room_member_count"}, {"is", "5x"}}, false},
        {"count negative", {{"kind", "room_member_count"}, {"is", ">-1"}}, true},
        {"count plus sign", {{"kind", "room_member_count"}, {"is", "+5"}}, false},
        {"count overflow",
         {{"kind", "room_member_count"}, {"is", "<99999999999999999999999"}},
         false},
        {"count missing", {{"kind", "room_member_count"}}, false},
        {"count not text", {{"kind", "room_member_count"}, {"is", 5}}, false},
        {"permission set above the sender",
         {{"kind", "sender_notification_permission"}, {"key", "room"}},
         false},
        {"permission left out needs 50",
         {{"kind", "sender_notification_permission"}, {"key", "custom"}},
         false},
        {"permission set below the sender",
         {{"kind", "sender_notification_permission"}, {"key", "low"}},
         true},
        {"permission without key", {{"kind", "sender_notification_permission"}}, false},
        {"room ID from the room",
         {{"kind", "event_match"}, {"key", "room_id"}, {"pattern", room}},
         true},
        {"another room", {{"kind", "event_match"}, {"key", "room_id"}, {"pattern", "!x:y"}}, false},
        {"unknown kind", {{"kind", "org.example.future"}, {"key", "type"}}, false},
        {"no kind", {{"key", "type"}, {"pattern", "*"}}, false},
        {"event_match without key", {{"kind", "event_match"}, {"pattern", "*"}}, false},
        {"event_match without pattern", {{"kind", "event_match"}, {"key", "type"}}, false},
    };
    // The sender's 10 is compared with the level required under the key: 20 for "room" fails, 0
    // for "low" passes, and "custom" falls back to 50 and fails. For the counts, ">-1" holds
    // because 5 > -1, so negative numbers are parsed, while a number too large to represent fails
    // the condition instead of being clamped.
    PushContext context = group_context();
    context.sender_power_level = 10;
    context.notification_power_levels = {{"room", 20}, {"low", 0}};
    json event = message("x");
    // The event claims a different room than the context. The room ID case still has to match,
    // which it can do only if the context's value takes precedence.
    event["room_id"] = "!spoofed:example.org";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(condition_holds(c.condition, event, context), c.want);
    }
}

// The name is compared literally though it shares the body's word boundaries and case folding,
// since a user may have a star in it. An unset or empty name has to match nothing; otherwise an
// empty search text could be found in any body.
TEST(PushRules, DisplayNameMatchesAsAWholeWordNotAsAPattern) {
    struct Case {
        std::string_view name;
        std::optional<std::string> display_name;
        std::string body;
        bool want;
    };
    const Case cases[] = {
        {"named", "Mia", "ciao mia!", true},
        {"inside a word", "Mia", "Miami", false},
        {"later whole word", "Mia", "Miami and Mia", true},
        {"no display name", std::nullopt, "Mia", false},
        {"empty display name", "", "anything", false},
        {"a star in a name is a star", "M*a", "Mia", false},
        {"a star in a name matches itself", "M*a", "hey M*a", true},
        {"name with a space", "Anna Maria", "anna maria, ciao", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PushContext context = group_context();
        // Replaces the default "Mia" even when the case holds no name, so the optional really is
        // empty for that row.
        context.display_name = c.display_name;
        EXPECT_EQ(condition_holds({{"kind", "contains_display_name"}}, message(c.body), context),
                  c.want);
    }
}

// The first enabled rule that matches ends the search, even if its actions are empty. The rules
// overlap on purpose, so each expected result identifies the kind that won.
TEST(PushRules, KindsAreTriedInOrderAndDisabledRulesNeverMatch) {
    // Without conditions an override or underride rule applies to any event. In the room and
    // sender kinds the rule_id itself is what gets compared, with the room ID or the sender.
    auto rule = [](std::string_view id, json actions, bool enabled = true) {
        return json{
            {"rule_id", id}, {"enabled", enabled}, {"default", false}, {"actions", actions}};
    };
    // Content rules carry a pattern for the body instead of conditions. Both rules made here share
    // the ID "c", and the cases need both to survive reading.
    auto body_rule = [&](std::string_view pattern, json actions) {
        json r = rule("c", std::move(actions));
        r["pattern"] = pattern;
        return r;
    };
    const json sound_a = {"notify", {{"set_tweak", "sound"}, {"value", "a"}}};
    const json sound_b = {"notify", {{"set_tweak", "sound"}, {"value", "b"}}};
    // The disabled master rule comes first and has no conditions, so if the enabled flag were
    // ignored nothing below it would be reached. Sounds "a" and "b" and the highlight differ so
    // that the results stay distinguishable.
    const json global = {
        {"override",
         {rule(".m.rule.master", json::array(), false),
          [&] {
              json r = rule("quiet-bots", json::array());
              r["conditions"] = {
                  {{"kind", "event_match"}, {"key", "sender"}, {"pattern", "@bot*"}}};
              return r;
          }()}},
        {"content", {body_rule("cake", sound_a), body_rule("off", json::array())}},
        {"room", {rule(room, sound_b)}},
        {"sender", {rule("@friend:example.org", {"notify", {{"set_tweak", "highlight"}}})}},
        {"underride", {rule("all", {"notify"})}},
    };
    auto event_from = [](std::string_view sender, std::string_view body) {
        json e = message(body);
        e["sender"] = sender;
        return e;
    };
    struct Case {
        std::string_view name;
        json event;
        std::string room_id;
        PushActions want;
    };
    // A friend writing "cake" in the room fits the content, room, sender and underride rules, and
    // sound "a" shows that content won. The word "off" hits a rule with no actions and must yield
    // nothing; if the search continued, the room rule would play "b". Moving to another room
    // removes the room rule and uncovers the sender rule.
    const Case cases[] = {
        {"override first", event_from("@bot:example.org", "cake"), std::string(room), none()},
        {"content before room", event_from("@friend:example.org", "cake"), std::string(room),
         notify_sound("a")},
        {"content that silences", event_from("@friend:example.org", "off"), std::string(room),
         none()},
        {"room before sender", event_from("@friend:example.org", "hi"), std::string(room),
         notify_sound("b")},
        {"sender in another room",
         event_from("@friend:example.org", "hi"),
         "!other:example.org",
         {true, true, std::nullopt}},
        {"underride last", event_from("@x:example.org", "hi"), "!other:example.org", notify()},
    };
    const auto rules = read_push_rules({{"global", global}});
    ASSERT_TRUE(rules);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PushContext context = group_context();
        context.room_id = c.room_id;
        EXPECT_EQ(evaluate_push_rules(*rules, c.event, context), c.want);
    }

    // Works on a copy so the shared set stays as read. front() is the master rule because reading
    // keeps the order of the list.
    PushRuleSet muted_all = *rules;
    muted_all.override_rules.front().enabled = true;
    EXPECT_EQ(
        evaluate_push_rules(muted_all, event_from("@friend:example.org", "cake"), group_context()),
        none())
        << "the master rule silences everything once enabled";
}

// Unknown or malformed entries are skipped one by one and never spoil the valid ones beside them.
// A highlight tweak without a value means true, but one whose value is not a boolean is ignored
// and leaves highlight false.
TEST(PushRules, ActionsKeepWhatTheyKnow) {
    struct Case {
        std::string_view name;
        json actions;
        PushActions want;
    };
    const Case cases[] = {
        {"notify", {"notify"}, notify()},
        {"historical actions mean nothing", {"dont_notify", "coalesce"}, none()},
        {"unknown actions ignored",
         {"org.example.flash", {{"org.example", 1}}, "notify"},
         notify()},
        {"highlight without value", {"notify", {{"set_tweak", "highlight"}}}, {true, true, {}}},
        {"highlight false", {"notify", {{"set_tweak", "highlight"}, {"value", false}}}, notify()},
        {"highlight not a boolean",
         {"notify", {{"set_tweak", "highlight"}, {"value", "yes"}}},
         notify()},
        {"sound", {"notify", {{"set_tweak", "sound"}, {"value", "ding"}}}, notify_sound("ding")},
        {"sound not text", {"notify", {{"set_tweak", "sound"}, {"value", 3}}}, notify()},
        {"unknown tweak",
         {"notify", {{"set_tweak", "org.example.led"}, {"value", "red"}}},
         notify()},
        {"not a list", "notify", none()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rule has no conditions, so it applies to any message and the actions alone decide
        // the result.
        const json content = {{"global",
                               {{"underride",
                                 {{{"rule_id", "r"},
                                   {"enabled", true},
                                   {"default", false},
                                   {"actions", c.actions}}}}}}};
        const auto rules = read_push_rules(content);
        ASSERT_TRUE(rules);
        EXPECT_EQ(evaluate_push_rules(*rules, message("x"), group_context()), c.want);
    }
}

// An unusable top level fails the whole read: no global, global as an array, or no object at all.
// Below that level damage stays local, so one bad entry does not cost the user the other rules.
TEST(PushRules, ReadingKeepsEveryReadableRule) {
    EXPECT_FALSE(read_push_rules(json::object()));
    EXPECT_FALSE(read_push_rules({{"global", json::array()}}));
    EXPECT_FALSE(read_push_rules(json("x")));

    // In override the string and the rule without an ID are dropped and one rule remains. The
    // "content" kind is not a list and becomes empty without failing the read. The disabled
    // underride rule has to be kept with its flags, because being disabled is not being
    // unreadable.
    const json content = {
        {"global",
         {{"override",
           {"not a rule",
            {{"enabled", true}, {"actions", {"notify"}}},
            {{"rule_id", "kept"},
             {"enabled", true},
             {"default", false},
             {"actions", {"notify"}},
             {"conditions", {{{"kind", "event_match"}, {"key", "type"}, {"pattern", "m.x"}}, 7}}}}},
          {"content", "not a list"},
          {"underride",
           {{{"rule_id", "also kept"}, {"enabled", false}, {"default", true}, {"actions", {}}}}}}}};
    const auto rules = read_push_rules(content);
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->override_rules.size(), 1u);
    EXPECT_EQ(rules->override_rules[0].rule_id, "kept");
    EXPECT_TRUE(rules->content.empty());
    ASSERT_EQ(rules->underride.size(), 1u);
    EXPECT_FALSE(rules->underride[0].enabled);
    EXPECT_TRUE(rules->underride[0].is_default);
    // The unreadable condition narrows the rule to nothing rather than being dropped.
    json event = {{"type", "m.x"}};
    // The type satisfies the first condition and the underride rule is disabled, so only the
    // unreadable 7 can keep this event from notifying.
    EXPECT_FALSE(evaluate_push_rules(*rules, event, group_context()).notify);
}

TEST(PushRules, RoomNotificationModesReadFromTheRules) {
    // The extra override rules go in front of the predefined ones. Appended at the end, a mute
    // would lose to the user mention rule, which would match first and highlight. The room rules
    // are replaced outright.
    auto with = [](json override_rules, json room_rules) {
        PushRuleSet rules = predefined_push_rules(me);
        const auto extra = read_push_rules(
            {{"global",
              {{"override", std::move(override_rules)}, {"room", std::move(room_rules)}}}});
        rules.override_rules.insert(rules.override_rules.begin(), extra->override_rules.begin(),
                                    extra->override_rules.end());
        rules.room = extra->room;
        return rules;
    };
    // A mute is an override rule named after the room and limited to it by a room_id condition,
    // with no actions. Its kind matters: override is tried before content and room rules, so it
    // silences mentions and keywords as well.
    const json mute = {
        {"rule_id", room},
        {"enabled", true},
        {"default", false},
        {"conditions", {{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", room}}}},
        {"actions", json::array()}};
    json mute_disabled = mute;
    mute_disabled["enabled"] = false;
    // "dont_notify" adds no action, so this rule matches and stops plain messages quietly. As a
    // room rule it comes after override and content, which is why mentions and keywords still get
    // through.
    const json room_quiet = {
        {"rule_id", room}, {"enabled", true}, {"default", false}, {"actions", {"dont_notify"}}};
    const json room_loud = {
        {"rule_id", room}, {"enabled", true}, {"default", false}, {"actions", {"notify"}}};
    json other_room = room_loud;
    other_room["rule_id"] = "!other:example.org";

    struct Case {
        std::string_view name;
        PushRuleSet rules;
        std::optional<RoomNotificationMode> want;
    };
    // An empty result means the user chose nothing for this room, which differs from having chosen
    // all messages. A disabled mute and a rule for another room both count as no choice.
    const Case cases[] = {
        {"no rule of its own", predefined_push_rules(me), std::nullopt},
        {"muted", with({mute}, json::array()), RoomNotificationMode::mute},
        {"mute rule disabled", with({mute_disabled}, json::array()), std::nullopt},
        {"mute wins over a room rule", with({mute}, {room_loud}), RoomNotificationMode::mute},
        {"mentions and keywords", with(json::array(), {room_quiet}),
         RoomNotificationMode::mentions_and_keywords_only},
        {"all messages", with(json::array(), {room_loud}), RoomNotificationMode::all_messages},
        {"another room's rule", with(json::array(), {other_room}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(user_defined_notification_mode(c.rules, room), c.want);
    }

    // A muted room really stays quiet, mentions included.
    json mention = message("hi");
    mention["content"]["m.mentions"] = {{"user_ids", {std::string(me)}}};
    EXPECT_EQ(evaluate_push_rules(with({mute}, json::array()), mention, group_context()), none());
    EXPECT_EQ(
        evaluate_push_rules(with(json::array(), {room_quiet}), message("hi"), group_context()),
        none());
    // The same quiet room rule that silences the plain message above is never reached here,
    // because the mention rule sits in the override kind.
    EXPECT_TRUE(
        evaluate_push_rules(with(json::array(), {room_quiet}), mention, group_context()).highlight);

    // The second argument stands for encryption and the third for a one-to-one room. The changes
    // to this copy build on each other, so the order of the steps below matters.
    PushRuleSet defaults = predefined_push_rules(me);
    EXPECT_EQ(default_notification_mode(defaults, false, false),
              RoomNotificationMode::all_messages);
    for (auto& rule : defaults.underride)
        if (rule.rule_id == ".m.rule.encrypted")
            rule.actions = {};
    // Emptying the actions leaves the rule matching but silent, so encrypted groups drop to
    // mentions. The encrypted one-to-one room still has its own rule and keeps notifying.
    EXPECT_EQ(default_notification_mode(defaults, true, false),
              RoomNotificationMode::mentions_and_keywords_only);
    EXPECT_EQ(default_notification_mode(defaults, true, true), RoomNotificationMode::all_messages);
    for (auto& rule : defaults.underride)
        if (rule.rule_id == ".m.rule.encrypted_room_one_to_one")
            rule.enabled = false;
    EXPECT_EQ(default_notification_mode(defaults, true, true),
              RoomNotificationMode::mentions_and_keywords_only)
        << "a disabled one-to-one rule falls through to the group rule";
}

TEST(PushRules, HostileRulesAndEventsStayCheap) {
    // A backtracking matcher needs about 2^20 steps for each of these; they must answer at once.
    std::string stars;
    for (int i = 0; i < 20; ++i)
        stars += "*a";
    const std::string many_a(5000, 'a');
    EXPECT_FALSE(push_glob_matches(stars + "*b", many_a, false));
    EXPECT_FALSE(push_glob_matches(stars + "*b", many_a, true));
    // The same stars without the final b do match: twenty letters are needed, 5000 are there, and
    // a star can absorb the rest.
    EXPECT_TRUE(push_glob_matches(stars, many_a, false));

    // Huge patterns of repeated and of distinct characters against a long body.
    std::string huge_pattern;
    // The pattern needs 20000 times the letter a and the body has exactly that many, so the match
    // succeeds only with the stars left empty. One more required letter makes it impossible.
    for (int i = 0; i < 20000; ++i)
        huge_pattern += "*a";
    EXPECT_TRUE(push_glob_matches(huge_pattern, std::string(20000, 'a'), true));
    EXPECT_FALSE(push_glob_matches(huge_pattern + "b", std::string(20000, 'a'), true));
    std::string distinct;
    // The code points run from U+4E00 to U+9C1F, inside the three-byte range of UTF-8 and below
    // the surrogates, so one fixed encoding fits them. U+4E00 becomes E4 B8 80. With 20000
    // different characters, a matcher cannot profit from a small alphabet.
    for (char32_t c = 0x4E00; c < 0x4E00 + 20000; ++c) {
        distinct += static_cast<char>(0xE0 | (c >> 12));
        distinct += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        distinct += static_cast<char>(0x80 | (c & 0x3F));
    }
    EXPECT_TRUE(push_glob_matches(distinct, distinct, true));
    EXPECT_FALSE(push_glob_matches(distinct + "x", distinct, false));

    // A key far deeper than any event; broken UTF-8 in the pattern and the value.
    std::string deep_key = "content";
    // The message has no "a" in its content, so the lookup must simply fail, however many names
    // follow in the key.
    for (int i = 0; i < 100000; ++i)
        deep_key += ".a";
    EXPECT_FALSE(condition_holds({{"kind", "event_match"}, {"key", deep_key}, {"pattern", "*"}},
                                 message("x")));
    // The stray byte FF counts as one character for the question mark instead of making the match
    // fail. The literal is split because b is a hex digit and would otherwise become part of the
    // escape.
    EXPECT_TRUE(push_glob_matches("a?b",
                                  "a\xFF"
                                  "b",
                                  false));
}

} // namespace
} // namespace pomeli::mx
