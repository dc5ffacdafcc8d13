// The redaction algorithm of the room versions the fixture homeserver creates (1 to 11).
#include "testing/homeserver/event_redaction.hpp"

#include <charconv>
#include <initializer_list>
#include <string>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Cuts an event down to the keys its room version keeps. prune_event rebuilds the event from a
// list of top-level keys, takes the content from pruned_content and overwrites the original last;
// both turn the version string into a number here and copy through keep_only, so a key absent from
// a list is dropped. Only text that is a decimal number as a whole counts: "10" gives 10, while
// "1.2" and an empty string give 11.
int version_number(std::string_view room_version) {
    int out = 0;
    const auto [end, error] =
        std::from_chars(room_version.data(), room_version.data() + room_version.size(), out);
    // Versions this server does not create have no rules here; the newest rules are the safest
    // guess, since each version strips at least as much as it must.
    return error == std::errc() && end == room_version.data() + room_version.size() ? out : 11;
}

json keep_only(const json& object, std::initializer_list<const char*> keys) {
    json out = json::object();
    // A string, array or null yields an empty object, so callers get an object whatever the input
    // was.
    if (!object.is_object())
        return out;
    for (const auto* key : keys)
        if (const auto it = object.find(key); it != object.end())
            out[key] = *it;
    return out;
}

} // namespace

json pruned_content(std::string_view type, const json& content, std::string_view room_version) {
    const int version = version_number(room_version);
    if (type == "m.room.member") {
        json out = version >= 9
                       ? keep_only(content, {"membership", "join_authorised_via_users_server"})
                       : keep_only(content, {"membership"});
        // Only the signed part of the invite survives: {"display_name":"A","signed":{}} becomes
        // {"signed":{}}. Without signed the whole key goes.
        if (version >= 11 && content.is_object())
            if (const auto invite = content.find("third_party_invite");
                invite != content.end() && invite->is_object() && invite->contains("signed"))
                out["third_party_invite"] = {{"signed", (*invite)["signed"]}};
        return out;
    }
    // From version 11 on the content stays whole; version 10 keeps creator alone.
    if (type == "m.room.create")
        return version >= 11 ? (content.is_object() ? content : json::object())
                             : keep_only(content, {"creator"});
    if (type == "m.room.join_rules")
        return version >= 8 ? keep_only(content, {"join_rule", "allow"})
                            : keep_only(content, {"join_rule"});
    if (type == "m.room.power_levels")
        return version >= 11
                   ? keep_only(content, {"ban", "events", "events_default", "invite", "kick",
                                         "redact", "state_default", "users", "users_default"})
                   : keep_only(content, {"ban", "events", "events_default", "kick", "redact",
                                         "state_default", "users", "users_default"});
    if (type == "m.room.history_visibility")
        return keep_only(content, {"history_visibility"});
    if (type == "m.room.aliases" && version <= 5)
        return keep_only(content, {"aliases"});
    if (type == "m.room.redaction" && version >= 11)
        return keep_only(content, {"redacts"});
    // Types without a rule above lose all their content, and so do aliases from version 6 on and
    // redactions before version 11.
    return json::object();
}

void prune_event(json& event, std::string_view room_version) {
    const int version = version_number(room_version);
    // Version 11 drops prev_state, origin and membership, which the older list keeps.
    json out = version >= 11
                   ? keep_only(event, {"event_id", "type", "room_id", "sender", "state_key",
                                       "hashes", "signatures", "depth", "prev_events",
                                       "auth_events", "origin_server_ts"})
                   : keep_only(event, {"event_id", "type", "room_id", "sender", "state_key",
                                       "hashes", "signatures", "depth", "prev_events", "prev_state",
                                       "auth_events", "origin", "origin_server_ts", "membership"});
    // Type, content and unsigned are read while the event is still intact; the move at the end
    // replaces it. Missing content or unsigned counts as an empty object, so the result has both
    // keys.
    const std::string type = event.value("type", "");
    out["content"] = pruned_content(type, event.value("content", json::object()), room_version);
    out["unsigned"] =
        keep_only(event.value("unsigned", json::object()), {"replaces_state", "redacted_because"});
    event = std::move(out);
}

} // namespace pomeli::testing
