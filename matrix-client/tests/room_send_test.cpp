// The rules a room send follows before anything goes out: who gets the room key, and whether
// the room is written to encrypted (once it was, always), on a real crypto store file.
#include "matrix-client/src/send/room_send.hpp"

#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/store/store_set.hpp"

#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace pomeli::mx {
namespace {

using nlohmann::json;

// The user is state key and sender alike, even for an invite or a ban, so the cases differ in
// membership alone.
json member(std::string_view user, std::string_view membership) {
    return {{"type", "m.room.member"},
            {"state_key", user},
            {"sender", user},
            {"content", {{"membership", membership}}}};
}

json visibility(std::string_view value) {
    return {{"type", "m.room.history_visibility"},
            {"state_key", ""},
            {"content", {{"history_visibility", value}}}};
}

// Users who left, were banned or have knocked get no key, and "not a user" is dropped although its
// membership is join, because it is no valid user ID.
TEST(RoomKeyRecipients, JoinedMembersAndInvitedOnesUnlessHistoryIsForJoinedOnly) {
    const json members = json::array({member("@b:x.org", "join"), member("@a:x.org", "join"),
                                      member("@i:x.org", "invite"), member("@l:x.org", "leave"),
                                      member("@k:x.org", "ban"), member("@n:x.org", "knock"),
                                      member("not a user", "join")});
    struct Case {
        std::string_view name;
        std::optional<std::string_view> visibility;
        RoomKeyRecipients want;
    };
    // The bool after the users is true for shared and world readable history and false for the
    // other two settings, so "shared" and "invited" name the same three users and still differ.
    const Case cases[] = {
        {"no visibility event means shared",
         std::nullopt,
         {{"@a:x.org", "@b:x.org", "@i:x.org"}, true}},
        {"shared", "shared", {{"@a:x.org", "@b:x.org", "@i:x.org"}, true}},
        {"world readable", "world_readable", {{"@a:x.org", "@b:x.org", "@i:x.org"}, true}},
        {"invited", "invited", {{"@a:x.org", "@b:x.org", "@i:x.org"}, false}},
        {"joined", "joined", {{"@a:x.org", "@b:x.org"}, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = members;
        if (c.visibility)
            state.push_back(visibility(*c.visibility));
        EXPECT_EQ(room_key_recipients(state), c.want);
    }
}

class SendEncryptionTest : public ::testing::Test {
  protected:
    SendEncryptionTest() {
        auto opened = testing::run_awaitable(
            io, open_store_set(dir.path(), SecretBuffer::copy_of(std::string_view("secret")),
                               pool.get_executor()));
        EXPECT_TRUE(opened.has_value());
        stores = std::move(*opened);
        store.emplace(*MegolmStore::open(*stores.crypto));
    }

    // Three outcomes: an error stops the send, an empty optional means plain text, and settings
    // mean encrypt with them.
    std::expected<std::optional<RoomEncryptionSettings>, Error>
    decide(EncryptionState state, std::optional<json> content) {
        return send_encryption("!r:x.org", state, content, *store);
    }

    // Members are destroyed from the last one up, so the Megolm store goes before the store set it
    // was opened on, and the directory goes last.
    testing::TempDir dir;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{1};
    StoreSet stores;
    std::optional<MegolmStore> store;
};

TEST_F(SendEncryptionTest, ARoomOnceEncryptedNeverSendsInTheClear) {
    const json encrypted = {{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_msgs", 5}};
    // Nothing is stored for the room yet, so an unknown state has nothing to fall back on and is
    // an error, while a known plain state gives the empty optional.
    auto unknown = decide(EncryptionState::unknown, std::nullopt);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind, ErrorKind::crypto_unavailable);
    auto plain = decide(EncryptionState::not_encrypted, std::nullopt);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, std::nullopt);

    // This decision also records the settings in the crypto store; the checks after the restart
    // depend on it.
    auto first = decide(EncryptionState::encrypted, encrypted);
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->rotation_period_msgs, 5u);

    // Later the state says otherwise; the room stays as it was, across a restart too.
    store.reset();
    // The old stores are let go before the directory is opened again, so what follows comes from
    // disk and not from memory.
    stores = StoreSet();
    auto reopened = testing::run_awaitable(
        io, open_store_set(dir.path(), SecretBuffer::copy_of(std::string_view("secret")),
                           pool.get_executor()));
    ASSERT_TRUE(reopened.has_value());
    stores = std::move(*reopened);
    store.emplace(*MegolmStore::open(*stores.crypto));
    for (auto state : {EncryptionState::not_encrypted, EncryptionState::unknown}) {
        // The same two calls gave an empty optional and an error above; with a period of 5
        // messages on record, both now return the stored settings.
        auto later = decide(state, std::nullopt);
        ASSERT_TRUE(later.has_value() && later->has_value());
        EXPECT_EQ(**later, **first);
    }
    // New settings are taken; a content without an algorithm is not a way out either.
    auto changed = decide(EncryptionState::encrypted, json{{"algorithm", "m.megolm.v1.aes-sha2"}});
    ASSERT_TRUE(changed.has_value() && changed->has_value());
    // The new content replaces the old one whole: it names no rotation period, so the default of
    // 100 applies and the earlier 5 is not carried over.
    EXPECT_EQ((*changed)->rotation_period_msgs, 100u);
    // An algorithm that is a number does not read, so the settings stored just before, with their
    // 100, stay in force.
    auto garbled = decide(EncryptionState::encrypted, json{{"algorithm", 7}});
    ASSERT_TRUE(garbled.has_value() && garbled->has_value());
    EXPECT_EQ(**garbled, **changed);
}

TEST_F(SendEncryptionTest, AnEncryptionEventThatDoesNotReadStillMeansEncrypted) {
    auto got = decide(EncryptionState::encrypted, json{{"algorithm", 7}});
    ASSERT_TRUE(got.has_value() && got->has_value());
    // No algorithm we know: the encryptor refuses it, so the send fails rather than go plain.
    EXPECT_NE((*got)->algorithm, megolm_algorithm);
}

} // namespace
} // namespace pomeli::mx
