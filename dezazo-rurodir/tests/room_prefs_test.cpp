// room-prefs.json: what survives of a file, its one written form, and the per-room switches of
// two accounts that share a room ID.
#include "dezazo-rurodir/src/settings/room_prefs.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace pomeli {
namespace {

using domain::RoomKey;

// Binary mode keeps line endings as they are on disk, so comparisons are byte for byte. A file
// that cannot be opened reads as empty text.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is closed at the end of the statement, so the file is complete before the
// next read.
void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Parsing never reports an error: what cannot be used is dropped, and the two members are judged
// separately, so damage to one leaves the other intact.
TEST(RoomPrefs, WhatSurvivesOfAFile) {
    struct Case {
        std::string_view name;
        std::string_view text;
        // The first inner braces are the hide_status entries, the second the hide_redacted
        // overrides.
        RoomPrefs want;
    };
    // Repeated names are settled before the type is checked. "1|!b:x" is given as true and then as
    // 0; the 0 wins, is no boolean, and so leaves no override, not even the earlier true.
    const Case cases[] = {
        {"empty file", "", {}},
        {"a JSON array", R"([["1|!a:x"]])", {}},
        {"null", "null", {}},
        {"invalid JSON", R"({"hide_status":["1|!a:x")", {}},
        {"status a string, one override",
         R"({"hide_status":"1|!a:x","hide_redacted":{"1|!b:x":false}})",
         {{}, {{"1|!b:x", false}}}},
        {"numbers, objects and duplicates in the status list",
         R"({"hide_status":["2|!b:x",3,{"k":"v"},"1|!a:x","2|!b:x",null]})",
         {{"1|!a:x", "2|!b:x"}, {}}},
        {"overrides that are no booleans",
         R"({"hide_redacted":{"1|!a:x":1,"1|!b:x":"true","1|!c:x":true,"1|!d:x":null}})",
         {{}, {{"1|!c:x", true}}}},
        {"a name given twice keeps its last value",
         R"({"hide_redacted":{"1|!a:x":true,"1|!a:x":false,"1|!b:x":true,"1|!b:x":0}})",
         {{}, {{"1|!a:x", false}}}},
        {"a malformed status list keeps the overrides",
         R"({"hide_status":{"1|!a:x":true},"hide_redacted":{"1|!a:x":true}})",
         {{}, {{"1|!a:x", true}}}},
        {"a malformed override map keeps the status list",
         R"({"hide_status":["1|!a:x"],"hide_redacted":[true]})",
         {{"1|!a:x"}, {}}},
        {"unknown members ignored", R"({"version":2,"hide_status":["1|!a:x"]})", {{"1|!a:x"}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_room_prefs(c.text), c.want);
    }
}

TEST(RoomPrefs, MissingOversizedAndUnreadableFilesGiveEmptyPreferences) {
    pomeli::testing::TempDir dir;
    EXPECT_EQ(load_room_prefs(dir.path()), RoomPrefs{});
    // A directory of that name exists but cannot be read as a file, whatever rights the test runs
    // with.
    std::filesystem::create_directory(dir / "room-prefs.json");
    EXPECT_EQ(load_room_prefs(dir.path()), RoomPrefs{});
    // The directory has to go first, or the file could not be created under the same name.
    std::filesystem::remove(dir / "room-prefs.json");
    // The text is valid JSON with a usable entry, padded by 17 MiB, so an empty result can only
    // come from its size.
    write_text(dir / "room-prefs.json",
               R"({"hide_status":["1|!a:x"],"pad":")" + std::string(17 * 1024 * 1024, 'x') + "\"}");
    EXPECT_EQ(load_room_prefs(dir.path()), RoomPrefs{});
}

TEST(RoomPrefs, TheWrittenFormIsCompactSortedByBytesAndUnescapedUtf8) {
    pomeli::testing::TempDir dir;
    // Both members are written even when they are empty.
    EXPECT_EQ(room_prefs_json({}), R"({"hide_status":[],"hide_redacted":{}})");

    RoomPrefs prefs;
    // Account 12 sorts before account 1: "2" comes before "|".
    toggle_status_hidden(prefs, RoomKey{"!a:x", 1});
    // Added after account 1 but written before it, so the order comes from sorting and not from
    // insertion.
    toggle_status_hidden(prefs, RoomKey{"!a:x", 12});
    // The setting passed in is true, so the flip stores false. The room ID covers both rules for
    // text: the quote is escaped, while the accented letter stays as plain UTF-8.
    flip_room_hide_deleted(prefs, RoomKey{"!è\"q:x", 3}, true);
    ASSERT_TRUE(save_room_prefs(prefs, dir.path()));
    EXPECT_EQ(read_text(dir / "room-prefs.json"),
              R"({"hide_status":["12|!a:x","1|!a:x"],"hide_redacted":{"3|!è\"q:x":false}})");
    EXPECT_EQ(load_room_prefs(dir.path()), prefs);
}

// The text is written by hand, string by string; whatever a key holds, it must read as the JSON
// library itself would write the same document, and come back from the file as it went in.
TEST(RoomPrefs, HostileKeysAreWrittenAsTheJsonLibraryWritesThemAndComeBack) {
    struct Case {
        std::string room_id;
        // Decides which promise applies: valid text must come back equal, broken text must settle
        // after one replacement.
        bool valid_utf8;
    };
    // The control character case needs its length spelled out, or the string would end at the
    // first zero byte. The 12 covers eleven written characters and the literal's closing zero, so
    // that ID ends in a zero byte as well.
    const Case cases[] = {
        {"!a\\b:x", true},
        {"!\"],\"hide_redacted\":{\"x\":true}}:x", true},
        {std::string("!\0\n\t\b\f\r\x01\x1f:x", 12), true},
        {"!\x7f:x", true},
        {"!\xe2\x80\xa8\xf0\x9f\x98\x80:x", true},
        {"!\xff\xfe:x", false},
        {"!\xe2\x82:x", false},
        {"!\xed\xa0\x80:x", false},
    };
    for (const auto& [room_id, valid_utf8] : cases) {
        SCOPED_TRACE(::testing::PrintToString(room_id));
        RoomPrefs prefs;
        // The plain room gives both members a second entry, so separators are tested next to the
        // hostile key.
        for (const RoomKey& room : {RoomKey{room_id, 1}, RoomKey{"!plain:x", 1}}) {
            toggle_status_hidden(prefs, room);
            // The two rooms end up with opposite overrides: the plain one inherits true and stores
            // false, the other inherits false and stores true.
            flip_room_hide_deleted(prefs, room, room.room_id == "!plain:x");
        }

        // The ordered variant keeps insertion order. The library's default object sorts its names
        // and would put hide_redacted before hide_status.
        nlohmann::ordered_json reference = nlohmann::ordered_json::object();
        reference["hide_status"] = nlohmann::ordered_json::array();
        for (const auto& entry : prefs.hide_status)
            reference["hide_status"].push_back(entry);
        reference["hide_redacted"] = nlohmann::ordered_json::object();
        for (const auto& [entry, hide] : prefs.hide_redacted)
            reference["hide_redacted"][entry] = hide;
        const std::string text = room_prefs_json(prefs);
        // -1 asks for compact output and false leaves non-ASCII text unescaped. The replace
        // handler is needed for the broken IDs, as the default one throws on invalid UTF-8.
        EXPECT_EQ(text,
                  reference.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));

        const RoomPrefs back = parse_room_prefs(text);
        if (valid_utf8)
            EXPECT_EQ(back, prefs);
        else
            // A broken sequence comes back replaced, and from then on stays as it is.
            EXPECT_EQ(room_prefs_json(back), text);
        // Still two entries: a key that imitates JSON syntax has not added members, and replaced
        // bytes have not merged two keys.
        EXPECT_EQ(back.hide_status.size(), 2u);
        EXPECT_EQ(back.hide_redacted.size(), 2u);
    }
}

// RoomPrefs has room for the two known members alone, so loading drops the note, the number and
// the override that is no boolean, and saving writes what is left.
TEST(RoomPrefs, HandWrittenMembersVanishAtTheNextSave) {
    pomeli::testing::TempDir dir;
    write_text(dir / "room-prefs.json",
               R"({"note":"mine","hide_status":["1|!a:x",1],"hide_redacted":{"1|!a:x":1}})");
    ASSERT_TRUE(save_room_prefs(load_room_prefs(dir.path()), dir.path()));
    EXPECT_EQ(read_text(dir / "room-prefs.json"),
              R"({"hide_status":["1|!a:x"],"hide_redacted":{}})");
}

// The entries are "1|!same:x" and "12|!same:x". One account number begins with the other, so a
// match on part of the entry would mix them up.
TEST(RoomPrefs, EachAccountsRoomHasItsOwnSwitches) {
    RoomPrefs prefs;
    const RoomKey first{"!same:x", 1};
    const RoomKey second{"!same:x", 12};

    toggle_status_hidden(prefs, first);
    EXPECT_TRUE(room_hides_status(prefs, first));
    EXPECT_FALSE(room_hides_status(prefs, second));
    // A second toggle takes the entry out again.
    toggle_status_hidden(prefs, first);
    EXPECT_FALSE(room_hides_status(prefs, first));

    // Without a choice of its own a room follows the settings; the first flip makes one.
    EXPECT_TRUE(room_hides_deleted(prefs, second, true));
    // The last argument is the general setting, which is returned unchanged while the room has no
    // override.
    EXPECT_FALSE(room_hides_deleted(prefs, second, false));
    // Stores the opposite of what the room shows now: it follows the setting true, so false is
    // recorded.
    flip_room_hide_deleted(prefs, second, true);
    // A stored false is not the same as no choice, which is why the lookup returns an optional;
    // the first account's room still has none.
    EXPECT_EQ(room_hide_redacted(prefs, second), false);
    EXPECT_EQ(room_hide_redacted(prefs, first), std::nullopt);
    // The room's own choice outlives a change of the settings.
    EXPECT_FALSE(room_hides_deleted(prefs, second, true));
    // The room's value is false by now, so this flip records true and does not remove the
    // override.
    flip_room_hide_deleted(prefs, second, false);
    EXPECT_EQ(room_hide_redacted(prefs, second), true);
}

} // namespace
} // namespace pomeli
