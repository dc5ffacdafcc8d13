// Megolm over libolm and real crypto store files: a room key shared from one device opens that
// device's messages on another, and nothing else does (a replayed index, another room, a session
// that is not the sender's); sessions rotate when they should, and survive a restart.
#include "matrix-client/tests/support/megolm_devices.hpp"

#include "matrix-client/src/crypto/megolm_decryption.hpp"
#include "matrix-client/src/crypto/megolm_encryption.hpp"
#include "matrix-client/src/crypto/secret_encoding.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/store/store_set.hpp"

#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pomeli::mx {
namespace {

using namespace test;
using nlohmann::json;

TEST_F(MegolmTest, AMessageReadsOnTheOtherDeviceWithItsRelationFromTheClear) {
    share_to_bob();
    json content = text("ciao");
    content["m.relates_to"] = {{"rel_type", "m.thread"}, {"event_id", "$root"}};
    const auto event = send(room_a, content, "$1");
    EXPECT_FALSE(event["content"].dump().contains("ciao"));
    EXPECT_EQ(event["content"]["m.relates_to"]["event_id"], "$root");

    auto read = bob.decryptor->decrypt(room_a, event);
    ASSERT_TRUE(read.has_value()) << to_string(read.error().reason);
    EXPECT_EQ(read->event["type"], "m.room.message");
    EXPECT_EQ(read->event["content"]["body"], "ciao");
    EXPECT_EQ(read->event["content"]["m.relates_to"]["event_id"], "$root");
    EXPECT_EQ(read->sender_key, "alice-curve");
    EXPECT_EQ(read->claimed_ed25519, "alice-ed");
    EXPECT_EQ(read->sender_check, SenderCheck::devices_unknown);

    // Alice's own device reads what it sent once the server sends it back.
    EXPECT_TRUE(alice.decryptor->decrypt(room_a, event).has_value());
}

TEST_F(MegolmTest, ARelationInsideTheCiphertextIsIgnored) {
    share_to_bob();
    // A sender that hides a relation from the server: what the server aggregates is what counts.
    auto raw = alice.encryptor->encrypt(room_a, "m.room.message", text("x"));
    ASSERT_TRUE(raw.has_value());
    json content = text("hidden");
    content["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", "$other"}};
    auto hidden = alice.encryptor->encrypt(room_a, "m.room.message", content);
    ASSERT_TRUE(hidden.has_value());
    hidden->erase("m.relates_to");
    const json event = {{"type", "m.room.encrypted"},
                        {"sender", alice.own.user_id},
                        {"event_id", "$2"},
                        {"origin_server_ts", 1},
                        {"content", *hidden}};
    auto read = bob.decryptor->decrypt(room_a, event);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->event["content"].contains("m.relates_to"));
}

TEST_F(MegolmTest, ContentThatIsNoObjectIsRefusedNotSentEmpty) {
    share_to_bob();
    // No event has such content: sent as an empty object, it would read as something else.
    for (const json& content : {json(""), json::array({1}), json(5), json()}) {
        SCOPED_TRACE(content.dump());
        auto encrypted = alice.encryptor->encrypt(room_a, "m.room.name", content);
        ASSERT_FALSE(encrypted.has_value());
        EXPECT_EQ(encrypted.error().kind, ErrorKind::invalid_input);
    }
    // The session goes on: the next message still reads.
    auto read = bob.decryptor->decrypt(room_a, send(room_a, text("dopo"), "$after"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->event["content"]["body"], "dopo");
}

TEST_F(MegolmTest, AMessageIndexOpensOnlyTheEventItWasFirstSeenWith) {
    share_to_bob();
    const auto original = send(room_a, text("one"), "$1", 100);
    ASSERT_TRUE(bob.decryptor->decrypt(room_a, original).has_value());

    struct Case {
        std::string_view name;
        std::string event_id;
        std::int64_t ts;
        bool accepted;
    };
    const Case cases[] = {
        {"the same event again", "$1", 100, true},
        {"another event ID", "$copy", 100, false},
        {"another time stamp", "$1", 101, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = original;
        event["event_id"] = c.event_id;
        event["origin_server_ts"] = c.ts;
        auto read = bob.decryptor->decrypt(room_a, event);
        EXPECT_EQ(read.has_value(), c.accepted);
        if (!c.accepted && !read.has_value()) {
            EXPECT_EQ(read.error().reason, MegolmDecryptFailure::replayed);
        }
    }
}

TEST_F(MegolmTest, AnEventReadsOnlyInTheRoomItWasEncryptedFor) {
    share_to_bob();
    const auto event = send(room_a, text("for a"), "$1");
    // In another room we hold no key for that session.
    auto elsewhere = bob.decryptor->decrypt(room_b, event);
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_EQ(elsewhere.error().reason, MegolmDecryptFailure::missing_session);

    // A room key that names room B for a session whose messages say room A: the server moved
    // the messages, or the sender lied about the room.
    Device carol{io, pool, {"@carol:example.org", "CAROL", "carol-curve", "carol-ed"}};
    auto share = alice.encryptor->prepare(room_a, megolm, false,
                                          {bob.as_recipient(), carol.as_recipient()}, 1000);
    ASSERT_TRUE(share.has_value());
    ASSERT_EQ(share->devices, std::vector<SharedDevice>{carol.as_recipient()});
    auto room_key = share->room_key;
    room_key["room_id"] = room_b;
    ASSERT_TRUE(carol.decryptor->receive_room_key(room_key, "alice-curve", "alice-ed"));
    auto read = carol.decryptor->decrypt(room_b, send(room_a, text("moved"), "$2"));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().reason, MegolmDecryptFailure::room_mismatch);
}

TEST_F(MegolmTest, TheSessionMustBelongToADeviceOfTheSender) {
    share_to_bob();
    const auto event = send(room_a, text("who"), "$1");
    struct Case {
        std::string_view name;
        KnownDevice device;
        std::optional<SenderCheck> check; // nothing: refused as sender_mismatch
    };
    const Case cases[] = {
        {"device with the claimed key",
         {KnownDevice::Kind::found, "alice-ed"},
         SenderCheck::device_matches},
        {"device with another signing key", {KnownDevice::Kind::found, "mallory-ed"}, {}},
        {"no such device of the sender", {KnownDevice::Kind::absent, ""}, {}},
        {"device that has left the sender's list",
         {KnownDevice::Kind::departed, "alice-ed"},
         SenderCheck::device_departed},
        {"departed device with another signing key",
         {KnownDevice::Kind::departed, "mallory-ed"},
         {}},
        {"sender's devices not fetched",
         {KnownDevice::Kind::user_unknown, ""},
         SenderCheck::devices_unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string asked_user, asked_key;
        bob.lookup = [&](std::string_view user, std::string_view key) {
            asked_user = user;
            asked_key = key;
            return c.device;
        };
        auto read = bob.decryptor->decrypt(room_a, event);
        EXPECT_EQ(asked_user, "@alice:example.org");
        EXPECT_EQ(asked_key, "alice-curve");
        if (c.check) {
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(read->sender_check, *c.check);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().reason, MegolmDecryptFailure::sender_mismatch);
        }
    }
}

TEST_F(MegolmTest, UndecryptableEventsSayWhy) {
    const auto before_key = [&] {
        share_to_bob();
        return send(room_a, text("zero"), "$0");
    }();
    auto tampered = before_key;
    auto& ciphertext = tampered["content"]["ciphertext"].get_ref<std::string&>();
    ciphertext[ciphertext.size() / 2] = ciphertext[ciphertext.size() / 2] == 'A' ? 'B' : 'A';
    auto other_algorithm = before_key;
    other_algorithm["content"]["algorithm"] = "m.olm.v1.curve25519-aes-sha2";
    auto no_session = before_key;
    no_session["content"].erase("session_id");
    auto plain = before_key;
    plain["type"] = "m.room.message";

    struct Case {
        std::string_view name;
        json event;
        MegolmDecryptFailure want;
    };
    const Case cases[] = {
        {"tampered ciphertext", tampered, MegolmDecryptFailure::bad_message},
        {"other algorithm", other_algorithm, MegolmDecryptFailure::unsupported_algorithm},
        {"no session ID", no_session, MegolmDecryptFailure::malformed},
        {"not encrypted", plain, MegolmDecryptFailure::not_encrypted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = bob.decryptor->decrypt(room_a, c.event);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().reason, c.want);
    }

    // Dave joins after message 0: his key starts at index 1.
    Device dave{io, pool, {"@dave:example.org", "DAVE", "dave-curve", "dave-ed"}};
    auto share = alice.encryptor->prepare(room_a, megolm, false,
                                          {bob.as_recipient(), dave.as_recipient()}, 1000);
    ASSERT_TRUE(share.has_value());
    EXPECT_FALSE(share->rotated);
    ASSERT_EQ(share->devices, std::vector<SharedDevice>{dave.as_recipient()});
    ASSERT_TRUE(dave.decryptor->receive_room_key(share->room_key, "alice-curve", "alice-ed"));
    auto old = dave.decryptor->decrypt(room_a, before_key);
    ASSERT_FALSE(old.has_value());
    EXPECT_EQ(old.error().reason, MegolmDecryptFailure::unknown_message_index);
    EXPECT_TRUE(dave.decryptor->decrypt(room_a, send(room_a, text("one"), "$1")).has_value());
}

TEST_F(MegolmTest, ARoomKeyIsTakenOnlyWhenItIsSoundAndNewer) {
    auto share = alice.encryptor->prepare(room_a, megolm, false, {bob.as_recipient()}, 1000);
    ASSERT_TRUE(share.has_value());
    const auto key_at_0 = share->room_key;
    send(room_a, text("zero"), "$0");
    auto later = alice.encryptor->prepare(room_a, megolm, false,
                                          {bob.as_recipient(), {"@x:e.org", "X", "x-curve"}}, 1000);
    ASSERT_TRUE(later.has_value());
    const auto key_at_1 = later->room_key;

    auto wrong_session = key_at_0;
    wrong_session["session_id"] = "not-the-session";
    auto wrong_algorithm = key_at_0;
    wrong_algorithm["algorithm"] = "m.olm.v1.curve25519-aes-sha2";
    auto no_room = key_at_0;
    no_room.erase("room_id");
    auto garbage_key = key_at_0;
    garbage_key["session_key"] = "bm90IGEga2V5";

    std::vector<RoomKeyArrived> heard;
    bob.decryptor->on_room_key([&](const RoomKeyArrived& k) { heard.push_back(k); });

    struct Case {
        std::string_view name;
        json content;
        std::string_view sender_key;
        std::optional<RoomKeyOutcome> want; // nothing: refused
    };
    const Case cases[] = {
        {"session ID not the key's", wrong_session, "alice-curve", {}},
        {"another algorithm", wrong_algorithm, "alice-curve", {}},
        {"no room", no_room, "alice-curve", {}},
        {"a key that does not read", garbage_key, "alice-curve", {}},
        {"first key, at index 1", key_at_1, "alice-curve", RoomKeyOutcome::stored},
        {"the same again", key_at_1, "alice-curve", RoomKeyOutcome::kept_ours},
        {"the same session from another sender", key_at_0, "mallory-curve", {}},
        {"an earlier index from the owner", key_at_0, "alice-curve", RoomKeyOutcome::stored},
        {"a later index after it", key_at_1, "alice-curve", RoomKeyOutcome::kept_ours},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = bob.decryptor->receive_room_key(c.content, c.sender_key, "alice-ed");
        EXPECT_EQ(got.has_value(), c.want.has_value());
        if (got && c.want) {
            EXPECT_EQ(*got, *c.want);
        }
    }
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].session_id, share->session_id);
    EXPECT_EQ(heard[0].room_id, room_a);
}

TEST_F(MegolmTest, ARoomKeyRolledBackWithTheSyncIsForgotten) {
    auto share = alice.encryptor->prepare(room_a, megolm, false, {bob.as_recipient()}, 1000);
    ASSERT_TRUE(share.has_value());
    const auto event = send(room_a, text("x"), "$1");
    {
        auto sync = bob.stores.crypto->begin_transaction();
        ASSERT_TRUE(sync.has_value());
        ASSERT_TRUE(
            bob.decryptor->receive_room_key(share->room_key, "alice-curve", "alice-ed", &*sync));
    }
    auto read = bob.decryptor->decrypt(room_a, event);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().reason, MegolmDecryptFailure::missing_session);
    bob.restart();
    EXPECT_FALSE(bob.decryptor->decrypt(room_a, event).has_value());
}

TEST_F(MegolmTest, EventsReadWhileASyncHoldsTheCryptoStoreOpen) {
    share_to_bob();
    const auto one = send(room_a, text("one"), "$1");
    const auto two = send(room_a, text("two"), "$2");
    auto sync = bob.stores.crypto->begin_transaction();
    ASSERT_TRUE(sync.has_value());
    EXPECT_TRUE(bob.decryptor->decrypt(room_a, one).has_value());
    auto many = testing::run_awaitable(
        io, bob.decryptor->decrypt_many(std::string(room_a), {two}, pool.get_executor()));
    ASSERT_EQ(many.size(), 1u);
    EXPECT_TRUE(many[0].has_value());
    ASSERT_TRUE(sync->commit());
    // What they saw went in with the sync's commit.
    auto replay = two;
    replay["event_id"] = "$replay";
    auto read = bob.decryptor->decrypt(room_a, replay);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().reason, MegolmDecryptFailure::replayed);
}

TEST_F(MegolmTest, TheSessionRotatesWhenItShould) {
    const SharedDevice carol{"@carol:example.org", "CAROL", "carol-curve"};
    const SharedDevice carol_new_keys{"@carol:example.org", "CAROL", "carol-curve-2"};
    const SharedDevice carol_laptop{"@carol:example.org", "LAPTOP", "laptop-curve"};
    const RoomEncryptionSettings three_messages{std::string(megolm_algorithm), 604800000, 3};
    const RoomEncryptionSettings one_hour{std::string(megolm_algorithm), 3600000, 100};
    struct Case {
        std::string_view name;
        RoomEncryptionSettings settings;
        std::int64_t now;
        std::vector<SharedDevice> recipients;
        bool shared_history;
        std::size_t messages_before;
        bool rotated;
    };
    const std::vector<Case> cases = {
        {"nothing changed", megolm, 2000, {carol}, false, 2, false},
        {"a device added", megolm, 2000, {carol, carol_laptop}, false, 2, false},
        {"as many messages as allowed", three_messages, 2000, {carol}, false, 3, true},
        {"one message short", three_messages, 2000, {carol}, false, 2, false},
        {"period over", one_hour, 1000 + 3600000, {carol}, false, 0, true},
        {"period not quite over", one_hour, 1000 + 3599999, {carol}, false, 0, false},
        {"the member left", megolm, 2000, {}, false, 0, true},
        {"a device's keys changed", megolm, 2000, {carol_new_keys}, false, 0, true},
        {"history became shared", megolm, 2000, {carol}, true, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(alice.encryptor->discard(room_a));
        auto first = alice.encryptor->prepare(room_a, c.settings, false, {carol}, 1000);
        ASSERT_TRUE(first.has_value());
        ASSERT_TRUE(alice.encryptor->mark_shared(room_a, first->session_id, first->devices));
        for (std::size_t i = 0; i < c.messages_before; ++i)
            ASSERT_TRUE(alice.encryptor->encrypt(room_a, "m.room.message", text("m")));
        auto next =
            alice.encryptor->prepare(room_a, c.settings, c.shared_history, c.recipients, c.now);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->rotated, c.rotated);
        EXPECT_EQ(next->session_id != first->session_id, c.rotated);
        // A new session goes to everyone; the same one only to those who lack it.
        const auto lacking = c.rotated ? c.recipients : std::vector<SharedDevice>{};
        if (!c.rotated && c.recipients.size() > 1)
            EXPECT_EQ(next->devices, std::vector<SharedDevice>{carol_laptop});
        else
            EXPECT_EQ(next->devices, lacking);
    }
}

TEST_F(MegolmTest, ADeviceTheKeyDidNotReachGetsItWithTheNextMessage) {
    const SharedDevice carol{"@carol:example.org", "CAROL", "carol-curve"};
    auto first = alice.encryptor->prepare(room_a, megolm, false, {bob.as_recipient(), carol}, 1000);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->devices.size(), 2u);
    ASSERT_TRUE(alice.encryptor->mark_shared(room_a, first->session_id, {bob.as_recipient()}));
    auto next = alice.encryptor->prepare(room_a, megolm, false, {bob.as_recipient(), carol}, 1000);
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->rotated);
    EXPECT_EQ(next->devices, std::vector<SharedDevice>{carol});
}

TEST_F(MegolmTest, SessionsAndSeenIndicesSurviveARestart) {
    share_to_bob();
    const auto first = send(room_a, text("before"), "$1", 10);
    ASSERT_TRUE(bob.decryptor->decrypt(room_a, first).has_value());
    alice.restart();
    bob.restart();

    auto again = alice.encryptor->prepare(room_a, megolm, false, {bob.as_recipient()}, 2000);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->rotated);
    EXPECT_TRUE(again->devices.empty());
    const auto second = send(room_a, text("after"), "$2", 20);
    auto read = bob.decryptor->decrypt(room_a, second);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->message_index, 1u);
    EXPECT_EQ(read->event["content"]["body"], "after");
    EXPECT_TRUE(bob.decryptor->decrypt(room_a, first).has_value());
    auto replay = first;
    replay["event_id"] = "$replayed";
    EXPECT_FALSE(bob.decryptor->decrypt(room_a, replay).has_value());
}

TEST_F(MegolmTest, ManyEventsDecryptOnThePoolAsOneByOne) {
    share_to_bob();
    std::vector<json> events;
    for (int i = 0; i < 150; ++i)
        events.push_back(send(room_a, text("m" + std::to_string(i)), "$" + std::to_string(i), i));
    events.push_back(events[7]); // the same event twice in one batch is still one event
    auto replay = events[8];
    replay["event_id"] = "$replay";
    events.push_back(replay);
    json unknown = events[9];
    unknown["content"]["session_id"] = "unknown";
    events.push_back(unknown);

    auto read = testing::run_awaitable(
        io, bob.decryptor->decrypt_many(std::string(room_a), events, pool.get_executor()));
    ASSERT_EQ(read.size(), events.size());
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(read[i].has_value()) << i;
        EXPECT_EQ(read[i]->event["content"]["body"], "m" + std::to_string(i));
    }
    EXPECT_TRUE(read[150].has_value());
    ASSERT_FALSE(read[151].has_value());
    EXPECT_EQ(read[151].error().reason, MegolmDecryptFailure::replayed);
    ASSERT_FALSE(read[152].has_value());
    EXPECT_EQ(read[152].error(),
              (MegolmDecryptError{MegolmDecryptFailure::missing_session, "unknown"}));
}

// Whether events come one by one or in batches, in one batch or across several, the first event a
// message index was seen with is the only one it opens.
TEST_F(MegolmTest, AnIndexOpensOnlyItsFirstEventWithinAndAcrossBatches) {
    share_to_bob();
    using enum MegolmDecryptFailure;
    struct Item {
        std::size_t message; // which of the case's messages, so its index
        std::string event_id;
        std::int64_t ts;
        std::optional<MegolmDecryptFailure> refused;
    };
    enum class How : std::uint8_t { batch, one_by_one, restart };
    struct Step {
        How how;
        std::vector<Item> items;
    };
    struct Case {
        std::string_view name;
        std::vector<Step> steps;
    };
    std::vector<Item> wide;
    for (std::size_t m = 0; m < 200; ++m)
        wide.push_back({m, "$w" + std::to_string(m), 1, {}});
    wide.push_back({0, "$other", 1, replayed});
    wide.push_back({199, "$w199", 1, {}});
    // Long enough for its records to go in while the pool still works.
    std::vector<Item> long_run;
    for (std::size_t m = 0; m < 1100; ++m)
        long_run.push_back({m, "$l" + std::to_string(m), 1, {}});
    long_run.push_back({0, "$other", 1, replayed});
    long_run.push_back({600, "$l600", 1, {}});
    long_run.push_back({1099, "$other", 1, replayed});
    const std::vector<Case> cases = {
        {"one batch, one index, another event ID",
         {{How::batch, {{0, "$a", 1, {}}, {0, "$b", 1, replayed}}}}},
        {"one batch, one index, another time stamp",
         {{How::batch, {{0, "$a", 1, {}}, {0, "$a", 2, replayed}}}}},
        {"one batch, the same event twice", {{How::batch, {{0, "$a", 1, {}}, {0, "$a", 1, {}}}}}},
        {"one batch: the earlier in the timeline stands",
         {{How::batch, {{0, "$b", 1, {}}, {1, "$c", 1, {}}, {0, "$a", 1, replayed}}}}},
        {"one batch wide enough for several shares", {{How::batch, wide}}},
        {"one batch long enough to be recorded in parts",
         {{How::batch, long_run},
          {How::batch, {{5, "$other", 1, replayed}, {1000, "$l1000", 1, {}}}}}},
        {"across batches",
         {{How::batch, {{0, "$a", 1, {}}, {1, "$c", 1, {}}}},
          {How::batch, {{0, "$b", 1, replayed}, {1, "$c", 1, {}}, {0, "$a", 1, {}}}}}},
        {"a batch after events one by one",
         {{How::one_by_one, {{0, "$a", 1, {}}}},
          {How::batch, {{0, "$a", 1, {}}, {0, "$b", 1, replayed}}}}},
        {"one by one after a batch",
         {{How::batch, {{0, "$a", 1, {}}}},
          {How::one_by_one, {{0, "$b", 1, replayed}, {0, "$a", 1, {}}}}}},
        {"a batch after a restart",
         {{How::batch, {{0, "$a", 1, {}}, {1, "$c", 1, {}}}},
          {How::restart, {}},
          {How::batch, {{1, "$d", 1, replayed}, {0, "$a", 1, {}}}}}},
        {"a refused event claims nothing",
         {{How::batch, {{0, "$a", 1, {}}, {0, "$b", 1, replayed}}},
          {How::batch, {{0, "$b", 1, replayed}, {0, "$a", 1, {}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t messages = 0;
        for (const auto& step : c.steps)
            for (const auto& item : step.items)
                messages = std::max(messages, item.message + 1);
        std::vector<json> sent;
        for (std::size_t m = 0; m < messages; ++m)
            sent.push_back(send(room_a, text("m" + std::to_string(m)), "$sent"));
        for (std::size_t s = 0; s < c.steps.size(); ++s) {
            SCOPED_TRACE("step " + std::to_string(s));
            const auto& step = c.steps[s];
            if (step.how == How::restart) {
                bob.restart();
                continue;
            }
            std::vector<json> events;
            for (const auto& item : step.items) {
                auto event = sent[item.message];
                event["event_id"] = item.event_id;
                event["origin_server_ts"] = item.ts;
                events.push_back(std::move(event));
            }
            std::vector<MegolmDecryptor::Outcome> read;
            if (step.how == How::batch)
                read = testing::run_awaitable(
                    io,
                    bob.decryptor->decrypt_many(std::string(room_a), events, pool.get_executor()));
            else
                for (const auto& event : events)
                    read.push_back(bob.decryptor->decrypt(room_a, event));
            ASSERT_EQ(read.size(), step.items.size());
            for (std::size_t i = 0; i < read.size(); ++i) {
                SCOPED_TRACE("item " + std::to_string(i));
                const auto& want = step.items[i];
                if (!want.refused) {
                    ASSERT_TRUE(read[i].has_value()) << to_string(read[i].error().reason);
                    EXPECT_EQ(read[i]->event["content"]["body"],
                              "m" + std::to_string(want.message));
                } else {
                    ASSERT_FALSE(read[i].has_value());
                    EXPECT_EQ(read[i].error().reason, *want.refused);
                }
            }
        }
    }
}

TEST(RoomEncryptionSettings, UnusableRotationValuesFallBackToTheDefaults) {
    struct Case {
        std::string_view name;
        std::string_view content;
        std::optional<RoomEncryptionSettings> want;
    };
    const std::string alg(megolm_algorithm);
    const Case cases[] = {
        {"algorithm only", R"({"algorithm":"m.megolm.v1.aes-sha2"})",
         RoomEncryptionSettings{alg, 604800000, 100}},
        {"both given",
         R"({"algorithm":"m.megolm.v1.aes-sha2","rotation_period_ms":5,"rotation_period_msgs":7})",
         RoomEncryptionSettings{alg, 5, 7}},
        {"zero, negative and fractional",
         R"({"algorithm":"m.megolm.v1.aes-sha2","rotation_period_ms":0,"rotation_period_msgs":-1})",
         RoomEncryptionSettings{alg, 604800000, 100}},
        {"strings", R"({"algorithm":"m.megolm.v1.aes-sha2","rotation_period_msgs":"5"})",
         RoomEncryptionSettings{alg, 604800000, 100}},
        {"no algorithm", R"({"rotation_period_msgs":5})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_room_encryption(json::parse(c.content)), c.want);
    }
}

} // namespace
} // namespace pomeli::mx
