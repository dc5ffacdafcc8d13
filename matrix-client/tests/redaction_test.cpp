// What a redaction leaves of an event's content, across the room versions whose rules differ.
#include "matrix-client/src/timeline/redaction.hpp"

#include <gtest/gtest.h>

namespace pomeli::mx {
namespace {

using nlohmann::json;

// Passes sample contents through redacted_content with an event type and a room version, and
// compares what is left with the exact expected object. The samples carry more properties than the
// rules keep, so both a lost property and one wrongly kept make a case fail. Most rows sit on
// either side of a version where the rules change.
TEST(Redaction, ContentKeptByTypeAndRoomVersion) {
    const json member = {
        {"membership", "join"},
        {"displayname", "Anna"},
        {"join_authorised_via_users_server", "@s:x"},
        {"third_party_invite", {{"signed", {{"token", "t"}}}, {"display_name", "A"}}}};
    // "invite" survives only from version 11 on, while "notifications" is dropped in both versions
    // tested.
    const json power = {
        {"ban", 50}, {"invite", 0}, {"users", {{"@a:x", 100}}}, {"notifications", 1}};
    const json create = {{"creator", "@a:x"}, {"room_version", "11"}, {"m.federate", false}};
    struct Case {
        const char* name;
        const char* type;
        json content;
        const char* version;
        json want;
    };
    // The member sample shows the steps: version 8 leaves the membership, 9 adds the authorising
    // server, and 11 adds the third-party invite cut down to "signed", so filtering has to work
    // inside a nested object too. The custom version keeps invite at 0, exactly like version 11
    // and unlike 10, so an unrecognised version must not fall back to the oldest rules.
    const Case cases[] = {
        {"a message keeps nothing",
         "m.room.message",
         {{"msgtype", "m.text"}, {"body", "ciao"}},
         "10",
         json::object()},
        {"a member keeps its membership", "m.room.member", member, "8", {{"membership", "join"}}},
        {"version 9 keeps the authorising server",
         "m.room.member",
         member,
         "9",
         {{"membership", "join"}, {"join_authorised_via_users_server", "@s:x"}}},
        {"version 11 keeps the invite's signature alone",
         "m.room.member",
         member,
         "11",
         {{"membership", "join"},
          {"join_authorised_via_users_server", "@s:x"},
          {"third_party_invite", {{"signed", {{"token", "t"}}}}}}},
        {"power levels before 11 drop invite",
         "m.room.power_levels",
         power,
         "10",
         {{"ban", 50}, {"users", {{"@a:x", 100}}}}},
        {"power levels in 11 keep invite",
         "m.room.power_levels",
         power,
         "11",
         {{"ban", 50}, {"invite", 0}, {"users", {{"@a:x", 100}}}}},
        {"create before 11 keeps its creator",
         "m.room.create",
         create,
         "10",
         {{"creator", "@a:x"}}},
        {"create in 11 keeps everything", "m.room.create", create, "11", create},
        {"aliases kept up to version 5",
         "m.room.aliases",
         {{"aliases", {"#a:x"}}},
         "5",
         {{"aliases", {"#a:x"}}}},
        {"aliases dropped from version 6",
         "m.room.aliases",
         {{"aliases", {"#a:x"}}},
         "6",
         json::object()},
        {"join rules keep allow from version 8",
         "m.room.join_rules",
         {{"join_rule", "restricted"}, {"allow", json::array()}},
         "8",
         {{"join_rule", "restricted"}, {"allow", json::array()}}},
        {"a redaction keeps its target in 11",
         "m.room.redaction",
         {{"redacts", "$e"}, {"reason", "spam"}},
         "11",
         {{"redacts", "$e"}}},
        {"an unknown version gets the newest rules",
         "m.room.power_levels",
         power,
         "org.example.custom",
         {{"ban", 50}, {"invite", 0}, {"users", {{"@a:x", 100}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // JSON objects compare by content at any depth and regardless of key order, so the
        // expected values need not list properties in a particular order.
        EXPECT_EQ(redacted_content(c.type, c.content, c.version), c.want);
    }
}

} // namespace
} // namespace pomeli::mx
