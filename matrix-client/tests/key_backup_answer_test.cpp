// The backup answer read without its document gives what walking the document gives: the same
// keys in the same order, the later of two members written twice, nothing for what is not
// shaped like a key, and a refusal of what is not JSON or nests too deep.
#include "matrix-client/src/crypto/key_backup_answer.hpp"

#include "matrix-client/src/core/json_limits.hpp"
#include "matrix-client/src/core/json_values.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using nlohmann::json;

// A missing member and one of another type both give nullopt, so callers cannot tell them apart.
std::optional<std::string> string_member(const json& object, std::string_view key) {
    const auto* member = json_member(object, key);
    if (!member || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

// The keys as the parsed document shows them, each member looked up in it.
std::optional<std::vector<BackedUpSession>> walk_document(std::string_view text,
                                                          std::string_view room_id) {
    // Text that cannot be parsed gives nullopt, while a document without keys gives an empty list.
    // The comparison in the test tells the two apart, so the reader has to refuse exactly where
    // this parse does.
    const auto document = parse_json_limited(text);
    if (!document)
        return std::nullopt;
    std::vector<BackedUpSession> out;
    // Content without an object under "sessions" adds nothing and is no failure; the other rooms
    // are still walked.
    const auto add_room = [&](const std::string& room, const json& content) {
        const auto* sessions = json_member(content, "sessions");
        if (!sessions || !sessions->is_object())
            return;
        // The json type iterates an object's members sorted by name, so sessions, and rooms below,
        // come out in name order whatever order the text had. That is the order the reader is held
        // to.
        for (const auto& [session_id, data] : sessions->items()) {
            const auto* session_data = json_member(data, "session_data");
            // Stays empty when session_data is missing or not an object, and the session is listed
            // all the same. An object with no usable strings gives something else: fields that are
            // present, with all three members empty.
            std::optional<SessionDataFields> fields;
            if (session_data && session_data->is_object())
                fields = SessionDataFields{string_member(*session_data, "ephemeral"),
                                           string_member(*session_data, "ciphertext"),
                                           string_member(*session_data, "mac")};
            out.push_back({room, session_id, std::move(fields)});
        }
    };
    // With a room id the text is that room's content alone, so "sessions" is looked up at the top
    // and a "rooms" member is ignored.
    if (!room_id.empty()) {
        add_room(std::string(room_id), *document);
    } else if (const auto* rooms = json_member(*document, "rooms"); rooms && rooms->is_object()) {
        for (const auto& [room, content] : rooms->items())
            add_room(room, content);
    }
    return out;
}

// nested(2) gives {"a":{"a":1}}. The number inside adds no level, so levels is the nesting depth
// itself.
std::string nested(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += R"({"a":)";
    text += "1";
    for (int i = 0; i < levels; ++i)
        text += "}";
    return text;
}

// No expected value is written out here: both ways of reading get the same text, and must agree on
// refusals as well as on keys. The next test pins one result literally, so that a mistake shared
// by both would not go unseen there.
TEST(KeyBackupAnswer, ReadsAsTheDocumentWalkedDoes) {
    struct Case {
        std::string_view name;
        std::string text;
        std::string_view room_id = {};
    };
    const std::string key = R"({"first_message_index":0,"session_data":)"
                            R"({"ephemeral":"e","ciphertext":"c","mac":"m"}})";
    // Repeated names are where reading in one pass differs most from a document. In the second
    // case the later "!a" replaces the earlier, leaving only s2, with mac "m2" and no ephemeral,
    // since the later value 5 is not a string. In the third the later "sessions" drops s1, and the
    // later session_data, an array, leaves s2 without fields.
    const Case cases[] = {
        {"rooms and sessions out of order", R"({"rooms":{"!b":{"sessions":{"s2":)" + key +
                                                R"(,"s1":)" + key +
                                                R"(}},"!a":{"sessions":{"s9":)" + key + "}}}}"},
        {"a room, a session and a field written twice",
         R"({"rooms":{"!a":{"sessions":{"s1":)" + key + R"(}},"!a":{"sessions":{"s2":{)" +
             R"("session_data":{"mac":"m1","mac":"m2","ephemeral":"e","ephemeral":5}}}}}})"},
        {"sessions and session data written twice",
         R"({"rooms":{"!a":{"sessions":{"s1":)" + key + R"(},"sessions":{"s2":)" + key +
             R"(,"s2":{"session_data":{"ciphertext":"x"},"session_data":[1]}}}}})"},
        {"rooms written twice, the later not an object",
         R"({"rooms":{"!a":{"sessions":{"s1":)" + key + R"(}}},"rooms":7})"},
        {"shapes that are not keys",
         R"({"rooms":{"!a":[1,{"sessions":{}}],"!b":{"sessions":[)" + key +
             R"(]},"!c":{"sessions":{"s1":"text","s2":{"session_data":"text"},"s3":{"x":{}},)" +
             R"("s4":{"session_data":{"ephemeral":["e"],"mac":{"m":"m"},"ciphertext":null,)" +
             R"("other":{"ephemeral":"deep"}}}}}},"other":{"rooms":{}}})"},
        {"escapes and text beyond ASCII",
         R"({"rooms":{"!\u00e8\"":{"sessions":{"s\n":{"session_data":{"ephemeral":"\u0041\/",)"
         R"("ciphertext":"\ud83d\ude00","mac":"m"}}}}}})"},
        {"no rooms", R"({"rooms":{}})"},
        {"not an object at the top", R"([{"rooms":{"!a":{"sessions":{"s1":)" + key + "}}}}]"},
        {"one room's answer", R"({"sessions":{"s2":)" + key + R"(,"s1":{}},"rooms":{}})", "!r"},
        {"one room's answer in another shape", R"({"rooms":{"!a":{"sessions":{}}}})", "!r"},
        {"not JSON", R"({"rooms":{"!a":)"},
        {"something after the document", R"({"rooms":{}} {})"},
        {"invalid text", "{\"rooms\":{\"\xff\":{}}}"},
        {"as deep as any answer goes", nested(json_nesting_limit)},
        {"deeper", nested(json_nesting_limit + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that give no room id pass an empty one, so their text is read as an answer for all
        // rooms.
        EXPECT_EQ(read_backed_up_sessions(c.text, c.room_id), walk_document(c.text, c.room_id));
    }
}

TEST(KeyBackupAnswer, KeysComeByRoomThenSessionWithTheirFields) {
    const auto read = read_backed_up_sessions(
        R"({"rooms":{"!b":{"sessions":{"s1":{"session_data":{"ephemeral":"e","ciphertext":"c",)"
        R"("mac":"m","mac":7}}}},"!a":{"sessions":{"s2":{"session_data":[]},"s1":{}}}}})");
    ASSERT_TRUE(read);
    // The text has "!b" before "!a" and s2 before s1, while the result is sorted by room, then
    // session. The mac of "!b" is empty because the later value, 7, replaces "m" though it is no
    // string.
    const std::vector<BackedUpSession> want = {
        {"!a", "s1", std::nullopt},
        {"!a", "s2", std::nullopt},
        {"!b", "s1", SessionDataFields{"e", "c", std::nullopt}},
    };
    EXPECT_EQ(*read, want);
    // The text has no "rooms" at all, yet it is refused: the depth limit also holds in parts that
    // yield no keys.
    EXPECT_FALSE(read_backed_up_sessions(nested(json_nesting_limit + 1)));
}

} // namespace
} // namespace pomeli::mx
