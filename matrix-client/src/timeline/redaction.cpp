// The redaction algorithm's content rules, version by version.
#include "matrix-client/src/timeline/redaction.hpp"

#include "matrix-client/src/core/json_values.hpp"

#include <charconv>
#include <initializer_list>

namespace pomeli::mx {
namespace {

// Cuts an event's content down to the keys its type may keep after a redaction, and finds which
// event a redaction names. The room version is first turned into a number, and each type's branch
// then adds or withholds keys by comparing against it. Content is built up from an empty object,
// so a type or key not listed is dropped by default.
constexpr int newest_known_version = 11;

// Gives a number from 1 to 11. "10" gives 10, while "", "0", "12", "11x" and a number too big for
// an int all give 11, because the whole string must be a number in range.
int version_number(std::string_view room_version) {
    int number = 0;
    const auto* end = room_version.data() + room_version.size();
    const auto [ptr, ec] = std::from_chars(room_version.data(), end, number);
    if (ec != std::errc{} || ptr != end || number < 1 || number > newest_known_version)
        return newest_known_version;
    return number;
}

// Copies the listed top-level keys with their values untouched. A key the content lacks is left
// out, not written as null.
void keep(nlohmann::json& out, const nlohmann::json& content,
          std::initializer_list<std::string_view> keys) {
    for (const auto key : keys)
        if (const auto found = content.find(key); found != content.end())
            out[std::string(key)] = *found;
}

} // namespace

nlohmann::json redacted_content(std::string_view type, const nlohmann::json& content,
                                std::string_view room_version) {
    nlohmann::json out = nlohmann::json::object();
    if (!content.is_object())
        return out;
    const int version = version_number(room_version);
    if (type == "m.room.member") {
        keep(out, content, {"membership"});
        if (version >= 9)
            keep(out, content, {"join_authorised_via_users_server"});
        // Only the "signed" part of the invite survives, so its other members, such as a display
        // name, are dropped.
        if (version >= 11) {
            const auto invite = content.find("third_party_invite");
            if (invite != content.end() && invite->is_object() && invite->contains("signed"))
                out["third_party_invite"] = {{"signed", (*invite)["signed"]}};
        }
    } else if (type == "m.room.create") {
        // From version 11 a create event keeps its whole content; before that only "creator" is
        // left.
        if (version >= 11)
            return content;
        keep(out, content, {"creator"});
    } else if (type == "m.room.join_rules") {
        keep(out, content, {"join_rule"});
        if (version >= 8)
            keep(out, content, {"allow"});
    } else if (type == "m.room.power_levels") {
        keep(out, content,
             {"ban", "events", "events_default", "kick", "redact", "state_default", "users",
              "users_default"});
        if (version >= 11)
            keep(out, content, {"invite"});
    } else if (type == "m.room.history_visibility") {
        keep(out, content, {"history_visibility"});
    } else if (type == "m.room.aliases") {
        // The one rule here that keeps less as versions rise: aliases survive up to version 5 and
        // are dropped from 6.
        if (version <= 5)
            keep(out, content, {"aliases"});
    } else if (type == "m.room.redaction") {
        if (version >= 11)
            keep(out, content, {"redacts"});
    }
    return out;
}

std::optional<std::string> redaction_target(const nlohmann::json& raw) {
    const auto* type = json_member(raw, "type");
    if (!type || *type != "m.room.redaction")
        return std::nullopt;
    const auto* content = json_member(raw, "content");
    // The place beside the content is tried first. If it is missing or not a string, the one
    // inside the content is used.
    for (const auto* redacts :
         {json_member(raw, "redacts"), content ? json_member(*content, "redacts") : nullptr})
        if (redacts && redacts->is_string())
            return redacts->get<std::string>();
    return std::nullopt;
}

// Works on its own copy of the target, so the caller's event changes only if the result is stored
// back. Type, sender and ID stay as they were.
TimelineEvent redacted_event(TimelineEvent target, const TimelineEvent& redaction,
                             std::string_view room_version) {
    target.content = redacted_content(target.type, target.content, room_version);
    target.unsigned_data = {{"redacted_because", to_json(redaction)}};
    return target;
}

} // namespace pomeli::mx
