// The account's push rules: reading them, matching them against an event, and reading a room's
// notification mode back out of them.
#include "matrix-client/src/rooms/push_rules.hpp"

#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>
#include <unordered_map>
#include <utility>

namespace pomeli::mx {
namespace {

// ---- Globs ----

// Case is folded for the scripts a chat in Latin, Greek or Cyrillic letters uses; other
// characters compare exactly.
char32_t fold_case(char32_t c) {
    if (c >= U'A' && c <= U'Z')
        return c + 0x20;
    // Latin capitals with accents lie 0x20 below their small letters: 0xC9 (É) becomes 0xE9 (é).
    // 0xD7 is the multiplication sign, and adding 0x20 would turn it into the division sign.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return c + 0x20;
    // Greek capitals, so 0x3A3 (Σ) becomes 0x3C3 (σ). 0x3A2 is unassigned, and shifting it would
    // give the final sigma 0x3C2.
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2)
        return c + 0x20;
    if (c >= 0x410 && c <= 0x42F)
        return c + 0x20;
    // The Cyrillic letters before А sit further from their small forms: 0x401 (Ё) becomes 0x451
    // (ё), a distance of 0x50 and not 0x20.
    if (c >= 0x400 && c <= 0x40F)
        return c + 0x50;
    return c;
}

std::u32string folded_code_points(std::string_view text) {
    std::u32string out;
    // The byte count is an upper bound, as a code point takes at least one byte. Decoding moves
    // `i` on, which is what ends the loop. Folding maps one code point to one, so offsets in the
    // result count characters and not bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
        out.push_back(fold_case(next_code_point_or_replacement(text, i)));
    return out;
}

// Only ASCII letters, digits and the underscore belong to a word. An accented or Cyrillic letter
// therefore counts as a boundary: the pattern "caf" is found as a whole word in "café".
constexpr bool is_word_character(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
           c == U'_';
}

// A set of glob states, one bit per pattern position, so a step over one character costs a
// pass over machine words instead of a pass over positions.
class StateSet {
  public:
    // Rounds up to whole words: 64 states take one word, 65 take two. Sets that are combined must
    // be built for the same number of states, because the loops below index the other set by this
    // one's word count.
    explicit StateSet(std::size_t states) : words_((states + 63) / 64, 0), states_(states) {}

    void set(std::size_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }
    bool test(std::size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
    bool empty() const {
        return std::all_of(words_.begin(), words_.end(), [](std::uint64_t w) { return w == 0; });
    }
    // Overwrites the words in place, so the matcher can reuse one scratch set for each character
    // of the text without allocating.
    void assign(const StateSet& other) {
        std::copy(other.words_.begin(), other.words_.end(), words_.begin());
    }
    void unite(const StateSet& other) {
        for (std::size_t w = 0; w < words_.size(); ++w)
            words_[w] |= other.words_[w];
    }

    // The states in `step` move one position on; those in `stay` also remain where they are.
    void advance(const StateSet& step, const StateSet& stay) {
        // A state at bit 63 is lost by the shift, so it is carried into bit 0 of the next word:
        // state 63 moves on to state 64. `moving` is taken before the word is overwritten, as the
        // carry needs the old bits.
        std::uint64_t carry = 0;
        for (std::size_t w = 0; w < words_.size(); ++w) {
            const std::uint64_t moving = words_[w] & step.words_[w];
            words_[w] = (moving << 1) | carry | (words_[w] & stay.words_[w]);
            carry = moving >> 63;
        }
        trim();
    }

    // Every state at a star also stands at the position after it (the star matching nothing);
    // runs of stars are merged beforehand, so one pass is enough.
    void close_over(const StateSet& stars) {
        // In "a*b" the star is position 1, so state 1 adds state 2. One pass suffices only because
        // position 2 cannot be a star as well.
        std::uint64_t carry = 0;
        for (std::size_t w = 0; w < words_.size(); ++w) {
            const std::uint64_t moving = words_[w] & stars.words_[w];
            words_[w] |= (moving << 1) | carry;
            carry = moving >> 63;
        }
        trim();
    }

  private:
    void trim() {
        // With 70 states the last word keeps its low 6 bits. A multiple of 64 is left alone, since
        // the mask for a remainder of 0 would be 0 and clear a word that is in full use.
        if (states_ % 64 != 0)
            words_.back() &= (std::uint64_t{1} << (states_ % 64)) - 1;
    }

    // State i is bit i % 64 of word i / 64. Bits past the last state stay zero, which lets empty()
    // look at whole words.
    std::vector<std::uint64_t> words_;
    std::size_t states_;
};

// The positions of one character in the pattern. A character that occurs often keeps them as a
// state set; a rare one as a list, so a long pattern of distinct characters costs memory in
// proportion to its length, not its square.
struct LiteralPositions {
    // Once glob_matches has sorted the characters out, positions stand either here or in `set`,
    // not in both.
    std::vector<std::size_t> list;
    std::optional<StateSet> set;
};

// The simulation of a glob as a set of positions: position i means the first i pattern
// characters have been matched. Backtracking matchers take exponential time on patterns like
// "*a*a*a*a*b"; this one takes the product of the lengths, whatever the pattern.
bool glob_matches(std::u32string_view pattern, std::u32string_view text, bool whole_words) {
    // Merges runs of stars, which match the same texts as a single one: "a**b" becomes "a*b".
    // close_over depends on this.
    std::u32string tokens;
    tokens.reserve(pattern.size());
    for (char32_t c : pattern)
        if (!(c == U'*' && !tokens.empty() && tokens.back() == U'*'))
            tokens.push_back(c);

    // One state more than there are tokens, since state 0 means nothing matched yet and the last
    // state that all is matched. "a*b" has states 0 to 3 and accepts in 3.
    const std::size_t states = tokens.size() + 1;
    const std::size_t accept = tokens.size();
    StateSet stars(states);
    StateSet any_one(states);
    std::unordered_map<char32_t, LiteralPositions> literal;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] == U'*')
            stars.set(i);
        else if (tokens[i] == U'?')
            any_one.set(i);
        else
            literal[tokens[i]].list.push_back(i);
    }
    for (auto& [c, positions] : literal) {
        // At most one character in 64 positions of the pattern can reach this count, so few sets
        // are built. Below it, setting the listed bits one at a time costs fewer than 64 steps per
        // text character.
        if (positions.list.size() < 64)
            continue;
        positions.set.emplace(states);
        for (std::size_t i : positions.list)
            positions.set->set(i);
        positions.list.clear();
    }
    // The start is closed over stars too, so that a leading star may match nothing: "*b" begins in
    // states 0 and 1.
    StateSet start(states);
    start.set(0);
    start.close_over(stars);

    // `p` is a gap between characters: text[p - 1] lies before it and text[p] after it. The ends
    // of the text count as boundaries.
    auto boundary_before = [&](std::size_t p) { return p == 0 || !is_word_character(text[p - 1]); };
    auto boundary_after = [&](std::size_t p) {
        return p == text.size() || !is_word_character(text[p]);
    };

    StateSet current = start;
    StateSet step(states);
    // At the top of each round `current` holds the states reachable after p characters. "a*b" on
    // "axb" goes from {0} over {1, 2} and {1, 2} to {1, 2, 3}, which contains the accepting state
    // 3 when the text ends.
    for (std::size_t p = 0;; ++p) {
        // A whole-word match may begin at a later boundary as well, so the start states join in
        // there. In "the cat" the pattern "cat" starts at p = 4, after the blank, and is accepted
        // at p = 7.
        if (whole_words && p > 0 && boundary_before(p))
            current.unite(start);
        const bool may_end = whole_words ? boundary_after(p) : p == text.size();
        // Tested before the end of the text ends the loop, or a match that reaches the last
        // character would be missed.
        if (may_end && current.test(accept))
            return true;
        if (p == text.size())
            return false;
        // With no states left, an anchored match cannot recover. A whole-word search goes on,
        // because the next boundary may start it afresh.
        if (!whole_words && current.empty())
            return false;
        // A question mark moves on over whatever character comes, a literal only over its own. A
        // star does not move here: it stays through `stars`, and close_over then adds the position
        // after it.
        step.assign(any_one);
        if (auto found = literal.find(text[p]); found != literal.end()) {
            if (found->second.set)
                step.unite(*found->second.set);
            for (std::size_t i : found->second.list)
                step.set(i);
        }
        current.advance(step, stars);
        current.close_over(stars);
    }
}

// ---- Event properties ----

// A dotted key cut into property names: "\." is a dot inside a name, "\\" a backslash, and any
// other backslash stays as it is.
std::vector<std::string> split_dotted_key(std::string_view key) {
    // Starts with one name, so even a key without a dot yields a list. The key
    // content.m\.mentions.user_ids gives "content", "m.mentions" and "user_ids".
    std::vector<std::string> names(1);
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        // The length test keeps a backslash at the very end as an ordinary character and the look
        // at key[i + 1] inside the text.
        if (c == '\\' && i + 1 < key.size() && (key[i + 1] == '.' || key[i + 1] == '\\')) {
            names.back().push_back(key[++i]);
        } else if (c == '.') {
            names.emplace_back();
        } else {
            names.back().push_back(c);
        }
    }
    return names;
}

// The event's property at a dotted key. The room comes from the context: events as a sync
// delivers them do not name their room, and the room they arrived in is the one that counts.
const nlohmann::json* event_property(const nlohmann::json& event, std::string_view key,
                                     const nlohmann::json& room_id) {
    const auto names = split_dotted_key(key);
    // Only the bare key is redirected; "content.room_id" is still looked up in the event. The
    // result points into `event` or at `room_id`, so both must outlive its use.
    if (names.size() == 1 && names.front() == "room_id")
        return &room_id;
    const nlohmann::json* value = &event;
    for (const auto& name : names) {
        value = json_member(*value, name);
        if (!value)
            return nullptr;
    }
    return value;
}

// Strings, booleans, null and integers a canonical JSON value can hold: what exact matches
// compare. Floats and compound values never match anything.
bool is_exact_match_value(const nlohmann::json& value) {
    // 2^53 - 1, which is 9007199254740991; the lower bound is its negative.
    constexpr std::int64_t largest = (std::int64_t{1} << 53) - 1;
    // Must come before the signed case: nlohmann's is_number_integer is also true for unsigned
    // numbers, and reading a large one as int64 would turn it negative.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(largest);
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n >= -largest && n <= largest;
    }
    return value.is_string() || value.is_boolean() || value.is_null();
}

bool exact_equal(const nlohmann::json& a, const nlohmann::json& b) {
    // Both sides are checked because nlohmann's == compares numbers across types: 1 == 1.0 is
    // true, and only the check keeps the float from matching.
    return is_exact_match_value(a) && is_exact_match_value(b) && a == b;
}

// ---- Conditions ----

bool member_count_matches(std::string_view is, std::uint64_t count) {
    enum class Op { eq, lt, gt, le, ge } op = Op::eq;
    // The two-character operators are tried first; otherwise "<=5" would be taken for "<" with
    // "=5" left over, which is no number. A bare "2" means the same as "==2".
    if (is.starts_with("==")) {
        is.remove_prefix(2);
    } else if (is.starts_with("<=")) {
        op = Op::le;
        is.remove_prefix(2);
    } else if (is.starts_with(">=")) {
        op = Op::ge;
        is.remove_prefix(2);
    } else if (is.starts_with("<")) {
        op = Op::lt;
        is.remove_prefix(1);
    } else if (is.starts_with(">")) {
        op = Op::gt;
        is.remove_prefix(1);
    }
    // from_chars takes a minus but no plus, and no blanks: exactly a decimal integer.
    std::int64_t wanted = 0;
    auto [end, error] = std::from_chars(is.data(), is.data() + is.size(), wanted);
    // The number must fill the rest of the text: "2 " or "2x" stops early and fails, and a number
    // too large for int64 is reported as an error.
    if (is.empty() || error != std::errc{} || end != is.data() + is.size())
        return false;
    // The cmp functions compare signed and unsigned by value. With the built-in operators a wanted
    // -1 would become the largest unsigned number, and ">-1" would match no room.
    switch (op) {
    case Op::eq:
        return std::cmp_equal(count, wanted);
    case Op::lt:
        return std::cmp_less(count, wanted);
    case Op::gt:
        return std::cmp_greater(count, wanted);
    case Op::le:
        return std::cmp_less_equal(count, wanted);
    case Op::ge:
        return std::cmp_greater_equal(count, wanted);
    }
    return false;
}

bool body_contains_display_name(const nlohmann::json& event, const PushContext& context) {
    // An empty name must be refused here, as find would report it at each position of the text.
    if (!context.display_name || context.display_name->empty())
        return false;
    const auto* content = json_member(event, "content");
    const auto* body = content ? json_member(*content, "body") : nullptr;
    if (!body || !body->is_string())
        return false;
    // The name is matched as written: a name with a star in it is no pattern.
    const auto name = folded_code_points(*context.display_name);
    const auto text = folded_code_points(body->get_ref<const std::string&>());
    // The search goes on one character later, not one name later, since a rejected hit may overlap
    // a good one. In "ax-x-x" the name "x-x" is found at 1, inside a word, and then at 3, where it
    // counts; a jump by three would miss it.
    for (std::size_t at = text.find(name); at != std::u32string::npos;
         at = text.find(name, at + 1)) {
        const bool starts = at == 0 || !is_word_character(text[at - 1]);
        const std::size_t end = at + name.size();
        const bool ends = end == text.size() || !is_word_character(text[end]);
        if (starts && ends)
            return true;
    }
    return false;
}

bool condition_matches(const PushCondition& condition, const nlohmann::json& event,
                       const PushContext& context, const nlohmann::json& room_id) {
    // The kinds are tried by name, and one that is not listed ends in false at the bottom. As a
    // rule needs all its conditions, an unknown kind, or one that lacks its key, pattern or value,
    // keeps the whole rule from matching.
    const std::string& kind = condition.kind;
    if (kind == "event_match") {
        if (!condition.key || !condition.pattern)
            return false;
        const auto* value = event_property(event, *condition.key, room_id);
        if (!value || !value->is_string())
            return false;
        // Only the message body is searched for whole words; for other keys the pattern has to
        // cover the entire value.
        return push_glob_matches(*condition.pattern, value->get_ref<const std::string&>(),
                                 *condition.key == "content.body");
    }
    if (kind == "event_property_is") {
        if (!condition.key || !condition.value)
            return false;
        const auto* value = event_property(event, *condition.key, room_id);
        return value && exact_equal(*value, *condition.value);
    }
    if (kind == "event_property_contains") {
        if (!condition.key || !condition.value)
            return false;
        const auto* value = event_property(event, *condition.key, room_id);
        if (!value || !value->is_array())
            return false;
        return std::any_of(value->begin(), value->end(), [&](const nlohmann::json& element) {
            return exact_equal(element, *condition.value);
        });
    }
    if (kind == "contains_display_name")
        return body_contains_display_name(event, context);
    if (kind == "room_member_count")
        return condition.is && member_count_matches(*condition.is, context.member_count);
    if (kind == "sender_notification_permission") {
        if (!condition.key)
            return false;
        // The level needed is looked up under the condition's key, "room" for room mentions, and
        // is 50 where the room sets none. A sender exactly at that level passes.
        auto level = context.notification_power_levels.find(*condition.key);
        const std::int64_t needed =
            level == context.notification_power_levels.end() ? 50 : level->second;
        return context.sender_power_level >= needed;
    }
    return false;
}

bool event_string_is(const nlohmann::json& event, std::string_view key, std::string_view want) {
    const auto* value = json_member(event, key);
    return value && value->is_string() && value->get_ref<const std::string&>() == want;
}

// ---- Reading ----

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
    const auto* value = json_member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// Later entries win over earlier ones for the same tweak, and unknown tweaks are skipped. A
// missing or malformed list gives the default actions.
PushActions read_actions(const nlohmann::json* actions) {
    PushActions out;
    if (!actions || !actions->is_array())
        return out;
    for (const auto& action : *actions) {
        if (action.is_string()) {
            // "dont_notify" and "coalesce" are historical and mean nothing any more.
            if (action.get_ref<const std::string&>() == "notify")
                out.notify = true;
            continue;
        }
        const auto tweak = string_member(action, "set_tweak");
        if (!tweak)
            continue;
        const auto* value = json_member(action, "value");
        if (*tweak == "highlight") {
            // A highlight tweak without a value means true. A value of another type than boolean
            // is ignored and leaves the flag as it was.
            if (!value)
                out.highlight = true;
            else if (value->is_boolean())
                out.highlight = value->get<bool>();
        } else if (*tweak == "sound" && value && value->is_string()) {
            out.sound = value->get<std::string>();
        }
    }
    return out;
}

std::optional<PushRule> read_rule(const nlohmann::json& rule) {
    // The ID is the one member a rule cannot do without; other missing or mistyped members keep
    // the defaults of PushRule or stay empty.
    auto rule_id = string_member(rule, "rule_id");
    if (!rule_id)
        return std::nullopt;
    PushRule out;
    out.rule_id = std::move(*rule_id);
    if (const auto* enabled = json_member(rule, "enabled"); enabled && enabled->is_boolean())
        out.enabled = enabled->get<bool>();
    if (const auto* is_default = json_member(rule, "default");
        is_default && is_default->is_boolean())
        out.is_default = is_default->get<bool>();
    out.pattern = string_member(rule, "pattern");
    out.actions = read_actions(json_member(rule, "actions"));
    if (const auto* conditions = json_member(rule, "conditions");
        conditions && conditions->is_array()) {
        for (const auto& condition : *conditions) {
            PushCondition read;
            // A condition that cannot be read still counts: dropping it would widen the rule.
            read.kind = string_member(condition, "kind").value_or("");
            read.key = string_member(condition, "key");
            read.pattern = string_member(condition, "pattern");
            read.is = string_member(condition, "is");
            // Kept as raw JSON, so that a condition asking for null differs from one that names no
            // value: the second never matches.
            if (const auto* value = json_member(condition, "value"))
                read.value = *value;
            out.conditions.push_back(std::move(read));
        }
    }
    return out;
}

std::vector<PushRule> read_kind(const nlohmann::json& global, std::string_view kind) {
    std::vector<PushRule> rules;
    const auto* list = json_member(global, kind);
    if (!list || !list->is_array())
        return rules;
    // Unreadable rules drop out, while the rest keep the server's order, which decides priority
    // when the rules are evaluated.
    for (const auto& rule : *list)
        if (auto read = read_rule(rule))
            rules.push_back(std::move(*read));
    return rules;
}

bool rule_matches(const PushRule& rule, const nlohmann::json& event, const PushContext& context,
                  const nlohmann::json& room_id) {
    // An empty list of conditions matches every event. That is how the predefined .m.rule.master,
    // once enabled, silences everything the later rules would report.
    return std::all_of(rule.conditions.begin(), rule.conditions.end(), [&](const PushCondition& c) {
        return condition_matches(c, event, context, room_id);
    });
}

const PushRule* enabled_rule(const std::vector<PushRule>& rules, std::string_view rule_id) {
    // A disabled rule counts as absent. The pointer leads into `rules` and is good only while that
    // vector is unchanged.
    for (const auto& rule : rules)
        if (rule.enabled && rule.rule_id == rule_id)
            return &rule;
    return nullptr;
}

nlohmann::json json_rule(std::string_view rule_id, bool enabled, nlohmann::json conditions,
                         nlohmann::json actions) {
    return {{"rule_id", rule_id},
            {"default", true},
            {"enabled", enabled},
            {"conditions", std::move(conditions)},
            {"actions", std::move(actions)}};
}

nlohmann::json type_is(std::string_view type) {
    return {{"kind", "event_match"}, {"key", "type"}, {"pattern", type}};
}

nlohmann::json sound_default() {
    return {{"set_tweak", "sound"}, {"value", "default"}};
}
nlohmann::json highlight() {
    // Carries no value, which read_actions takes as true.
    return {{"set_tweak", "highlight"}};
}

} // namespace

bool push_glob_matches(std::string_view pattern, std::string_view text, bool whole_words) {
    // Both sides are folded the same way, so case does not matter for events, keywords or IDs
    // matched through here.
    return glob_matches(folded_code_points(pattern), folded_code_points(text), whole_words);
}

std::optional<PushRuleSet> read_push_rules(const nlohmann::json& content) {
    // Only a missing "global" object fails the read. A kind that is absent from it gives an empty
    // list, so callers need not tell the two apart.
    const auto* global = json_member(content, "global");
    if (!global || !global->is_object())
        return std::nullopt;
    PushRuleSet rules;
    rules.override_rules = read_kind(*global, "override");
    rules.content = read_kind(*global, "content");
    rules.room = read_kind(*global, "room");
    rules.sender = read_kind(*global, "sender");
    rules.underride = read_kind(*global, "underride");
    return rules;
}

nlohmann::json predefined_push_rules_json(std::string_view user_id) {
    const nlohmann::json room_is_state = {
        {"kind", "event_match"}, {"key", "state_key"}, {"pattern", ""}};
    const nlohmann::json one_to_one = {{"kind", "room_member_count"}, {"is", "2"}};
    // The order matters, as the first match wins. An invite for this user meets
    // .m.rule.invite_for_me and notifies; further down, .m.rule.member_event would have matched
    // the same event and stayed silent. Empty lists are spelled array() because bare braces would
    // not make an empty array.
    nlohmann::json override_rules = nlohmann::json::array({
        json_rule(".m.rule.master", false, nlohmann::json::array(), nlohmann::json::array()),
        json_rule(".m.rule.suppress_notices", true,
                  {{{"kind", "event_match"}, {"key", "content.msgtype"}, {"pattern", "m.notice"}}},
                  nlohmann::json::array()),
        json_rule(".m.rule.invite_for_me", true,
                  {type_is("m.room.member"),
                   {{"kind", "event_match"}, {"key", "content.membership"}, {"pattern", "invite"}},
                   {{"kind", "event_match"}, {"key", "state_key"}, {"pattern", user_id}}},
                  {"notify", sound_default()}),
        json_rule(".m.rule.member_event", true, {type_is("m.room.member")},
                  nlohmann::json::array()),
        json_rule(".m.rule.is_user_mention", true,
                  {{{"kind", "event_property_contains"},
                    {"key", "content.m\\.mentions.user_ids"},
                    {"value", user_id}}},
                  {"notify", sound_default(), highlight()}),
        json_rule(
            ".m.rule.is_room_mention", true,
            {{{"kind", "event_property_is"}, {"key", "content.m\\.mentions.room"}, {"value", true}},
             {{"kind", "sender_notification_permission"}, {"key", "room"}}},
            {"notify", highlight()}),
        json_rule(".m.rule.tombstone", true, {type_is("m.room.tombstone"), room_is_state},
                  {"notify", highlight()}),
        json_rule(".m.rule.reaction", true, {type_is("m.reaction")}, nlohmann::json::array()),
        json_rule(".m.rule.room.server_acl", true, {type_is("m.room.server_acl"), room_is_state},
                  nlohmann::json::array()),
        json_rule(".m.rule.suppress_edits", true,
                  {{{"kind", "event_property_is"},
                    {"key", "content.m\\.relates_to.rel_type"},
                    {"value", "m.replace"}}},
                  nlohmann::json::array()),
    });
    // The one-to-one rules stand before the general ones. In a room of two members a message
    // matches .m.rule.room_one_to_one and brings a sound; with three it falls through to
    // .m.rule.message, which notifies without one.
    nlohmann::json underride = nlohmann::json::array({
        json_rule(".m.rule.call", true, {type_is("m.call.invite")},
                  {"notify", {{"set_tweak", "sound"}, {"value", "ring"}}}),
        json_rule(".m.rule.encrypted_room_one_to_one", true,
                  {one_to_one, type_is("m.room.encrypted")}, {"notify", sound_default()}),
        json_rule(".m.rule.room_one_to_one", true, {one_to_one, type_is("m.room.message")},
                  {"notify", sound_default()}),
        json_rule(".m.rule.message", true, {type_is("m.room.message")}, {"notify"}),
        json_rule(".m.rule.encrypted", true, {type_is("m.room.encrypted")}, {"notify"}),
    });
    return {{"global",
             {{"override", std::move(override_rules)},
              {"content", nlohmann::json::array()},
              {"room", nlohmann::json::array()},
              {"sender", nlohmann::json::array()},
              {"underride", std::move(underride)}}}};
}

PushRuleSet predefined_push_rules(std::string_view user_id) {
    // The dereference holds because the JSON built above has a "global" object; it must keep one
    // if the rules are changed.
    return *read_push_rules(predefined_push_rules_json(user_id));
}

// The first enabled rule that matches decides alone, even when its action list is empty: that is
// how a rule silences an event. The kinds are tried in a fixed order, override, content, room,
// sender, underride, and actions of several rules are not merged.
PushActions evaluate_push_rules(const PushRuleSet& rules, const nlohmann::json& event,
                                const PushContext& context) {
    // Turned into JSON once, so that event_property can hand out a pointer to it like to any other
    // property. It has to live as long as the evaluation.
    const nlohmann::json room_id = context.room_id;
    for (const auto& rule : rules.override_rules)
        if (rule.enabled && rule_matches(rule, event, context, room_id))
            return rule.actions;

    const auto* content = json_member(event, "content");
    const auto* body = content ? json_member(*content, "body") : nullptr;
    // Content rules apply only to events with a text body, which leaves out encrypted events that
    // have not been decrypted. Their pattern is a keyword and so is matched as whole words.
    if (body && body->is_string()) {
        const auto& text = body->get_ref<const std::string&>();
        for (const auto& rule : rules.content)
            if (rule.enabled && rule.pattern && push_glob_matches(*rule.pattern, text, true))
                return rule.actions;
    }

    // Room and sender rules carry no tested conditions: the rule ID itself is the room ID or the
    // sender's user ID to compare with.
    for (const auto& rule : rules.room)
        if (rule.enabled && rule.rule_id == context.room_id)
            return rule.actions;
    for (const auto& rule : rules.sender)
        if (rule.enabled && event_string_is(event, "sender", rule.rule_id))
            return rule.actions;

    for (const auto& rule : rules.underride)
        if (rule.enabled && rule_matches(rule, event, context, room_id))
            return rule.actions;
    // No rule matched: the result is the same default that read_actions gives for an empty list.
    return {};
}

std::map<std::string, std::int64_t, std::less<>>
notification_power_levels(const nlohmann::json& power_levels_content) {
    std::map<std::string, std::int64_t, std::less<>> levels;
    const auto* notifications = json_member(power_levels_content, "notifications");
    if (!notifications || !notifications->is_object())
        return levels;
    // Entries that are not integers are left out, so condition_matches falls back to 50 for them.
    // Unsigned values beyond the int64 range are capped at its maximum; a plain cast would make
    // 2^63 negative, and then almost any sender would reach it.
    for (const auto& [key, value] : notifications->items())
        if (value.is_number_integer())
            levels[key] =
                value.is_number_unsigned()
                    ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                          value.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()))
                    : value.get<std::int64_t>();
    return levels;
}

std::int64_t user_power_level(const nlohmann::json& power_levels_content,
                              std::string_view user_id) {
    auto as_level = [](const nlohmann::json* value) -> std::optional<std::int64_t> {
        // Only JSON integers count: the string "50" is treated as if no level were given. Large
        // unsigned values are capped as above.
        if (!value || !value->is_number_integer())
            return std::nullopt;
        if (value->is_number_unsigned())
            return static_cast<std::int64_t>(std::min<std::uint64_t>(
                value->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
        return value->get<std::int64_t>();
    };
    // An unusable entry for the user is treated like a missing one: users_default is tried next,
    // and 0 stands if that is unusable too.
    if (const auto* users = json_member(power_levels_content, "users"))
        if (auto level = as_level(json_member(*users, user_id)))
            return *level;
    return as_level(json_member(power_levels_content, "users_default")).value_or(0);
}

// Looks at the override rule first, as the evaluation does. An override rule for the room that
// does notify is no mute, so the search goes on to the room rule. No value means the user has set
// nothing for this room, and the default mode applies.
std::optional<RoomNotificationMode> user_defined_notification_mode(const PushRuleSet& rules,
                                                                   std::string_view room_id) {
    // Muting is an override rule named after the room that does not notify; "mentions and
    // keywords" a room rule that does not notify, so mentions (overrides) and keywords
    // (content rules) still do; "all messages" a room rule that notifies.
    if (const auto* rule = enabled_rule(rules.override_rules, room_id);
        rule && !rule->actions.notify)
        return RoomNotificationMode::mute;
    if (const auto* rule = enabled_rule(rules.room, room_id))
        return rule->actions.notify ? RoomNotificationMode::all_messages
                                    : RoomNotificationMode::mentions_and_keywords_only;
    return std::nullopt;
}

RoomNotificationMode default_notification_mode(const PushRuleSet& rules, bool encrypted,
                                               bool one_to_one) {
    // A disabled one-to-one rule lets the room's messages fall through to the group rule, as
    // the evaluation does.
    const PushRule* rule = nullptr;
    // In an encrypted room of two, the one-to-one rule for encrypted events is tried first; if it
    // is disabled or missing, .m.rule.encrypted decides below.
    if (one_to_one)
        rule = enabled_rule(rules.underride, encrypted ? ".m.rule.encrypted_room_one_to_one"
                                                       : ".m.rule.room_one_to_one");
    if (!rule)
        rule = enabled_rule(rules.underride, encrypted ? ".m.rule.encrypted" : ".m.rule.message");
    // An enabled rule that does not notify is final and does not fall through, just as in the
    // evaluation. With no enabled rule at all, ordinary messages are silent too, and only mentions
    // and keywords remain.
    return rule && rule->actions.notify ? RoomNotificationMode::all_messages
                                        : RoomNotificationMode::mentions_and_keywords_only;
}

} // namespace pomeli::mx
