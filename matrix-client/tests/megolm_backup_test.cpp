// Keys from the key backup over libolm and real crypto store files: they open messages without
// confirming their sender, until the sender's own key does, and a restore checks every key before
// it writes any.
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

std::vector<BackedUpRoomKey> only(BackedUpRoomKey key) {
    std::vector<BackedUpRoomKey> keys;
    keys.push_back(std::move(key));
    return keys;
}

// A room key as the key backup holds it: the export form, from the key's first index.
BackedUpRoomKey backed_up(const json& room_key, std::string_view sender_key = "alice-curve") {
    auto session =
        InboundGroupSession::from_session_key(room_key["session_key"].get<std::string>());
    EXPECT_TRUE(session.has_value());
    auto exported = session->export_at_first_index();
    EXPECT_TRUE(exported.has_value());
    return {room_key["room_id"],  room_key["session_id"],
            std::move(*exported), std::string(sender_key),
            "alice-ed",           false};
}

// The same session's export with its ratchet changed: what someone who can write to the backup
// but never had the key would plant under the session's ID.
BackedUpRoomKey forged(const json& room_key) {
    auto key = backed_up(room_key);
    auto bytes = base64_decode(key.session_key.view());
    EXPECT_TRUE(bytes.has_value());
    bytes->data()[10] ^= 0x5a; // inside the ratchet, after the version byte and the index
    key.session_key = base64_encode_secret(bytes->bytes());
    return key;
}

TEST_F(MegolmTest, ABackedUpKeyOpensMessagesUnconfirmedUntilTheSendersOwnKeyComes) {
    auto share = alice.encryptor->prepare(room_a, megolm, false, {bob.as_recipient()}, 1000);
    ASSERT_TRUE(share.has_value());
    const auto early = send(room_a, text("prima"), "$0");
    auto imported = bob.decryptor->import_room_keys(only(backed_up(share->room_key)));
    ASSERT_TRUE(imported.has_value());
    EXPECT_EQ(imported->stored, 1u);

    auto read = bob.decryptor->decrypt(room_a, early);
    ASSERT_TRUE(read.has_value()) << to_string(read.error().reason);
    EXPECT_EQ(read->event["content"]["body"], "prima");
    EXPECT_TRUE(read->imported_key);
    // Signed out before this device ever listed it: the backup's key still opens its messages,
    // unconfirmed, where a key the device itself had sent would be refused.
    const auto lookup = std::exchange(bob.lookup, [](std::string_view, std::string_view) {
        return KnownDevice{KnownDevice::Kind::absent, ""};
    });
    read = bob.decryptor->decrypt(room_a, early);
    ASSERT_TRUE(read.has_value()) << to_string(read.error().reason);
    EXPECT_EQ(read->sender_check, SenderCheck::devices_unknown);
    bob.lookup = lookup;
    bob.restart();
    read = bob.decryptor->decrypt(room_a, early);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->imported_key) << "the flag did not survive the restart";

    // The sender's key, from a later index, confirms the backup's copy: both open, neither
    // flagged, and so after a restart.
    auto later = alice.encryptor->prepare(room_a, megolm, false,
                                          {bob.as_recipient(), {"@x:e.org", "X", "x-curve"}}, 1000);
    ASSERT_TRUE(later.has_value());
    ASSERT_EQ(bob.decryptor->receive_room_key(later->room_key, "alice-curve", "alice-ed"),
              RoomKeyOutcome::stored);
    const auto after = send(room_a, text("dopo"), "$1");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before the restart" : "after the restart");
        for (const auto& event : {early, after}) {
            auto got = bob.decryptor->decrypt(room_a, event);
            ASSERT_TRUE(got.has_value()) << to_string(got.error().reason);
            EXPECT_FALSE(got->imported_key);
        }
        bob.restart();
    }
}

TEST_F(MegolmTest, OfABackedUpKeyAndTheSendersOwnTheBetterOneStays) {
    struct Case {
        std::string_view name;
        bool direct_first;  // the sender's key (at index 1) arrives before the backup's
        bool forged_backup; // the backup's copy was planted, not backed up
        bool early_opens;   // the message at index 0 opens afterwards
        bool early_flagged; // ... with the backup's flag
    };
    const Case cases[] = {
        {"a genuine copy, then the sender's key", false, false, true, false},
        {"a planted copy, then the sender's key", false, true, false, false},
        {"the sender's key, then a genuine earlier copy", true, false, true, false},
        {"the sender's key, then a planted earlier copy", true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device receiver{io, pool, {"@bob:example.org", "BOB2", "bob2-curve", "bob2-ed"}};
        const auto [from_start, from_one, early, late] = share_from_two_starts(receiver, c.name);
        auto backup = c.forged_backup ? forged(from_start) : backed_up(from_start);

        const auto take_direct = [&] {
            EXPECT_TRUE(receiver.decryptor->receive_room_key(from_one, "alice-curve", "alice-ed"));
        };
        if (c.direct_first)
            take_direct();
        ASSERT_TRUE(receiver.decryptor->import_room_keys(only(std::move(backup))));
        if (!c.direct_first)
            take_direct();

        auto got_late = receiver.decryptor->decrypt(room_a, late);
        ASSERT_TRUE(got_late.has_value()) << to_string(got_late.error().reason);
        EXPECT_FALSE(got_late->imported_key);
        auto got_early = receiver.decryptor->decrypt(room_a, early);
        EXPECT_EQ(got_early.has_value(), c.early_opens);
        if (got_early) {
            EXPECT_EQ(got_early->event["content"]["body"], "prima");
            EXPECT_EQ(got_early->imported_key, c.early_flagged);
        }
        ASSERT_TRUE(alice.store->remove_outbound(room_a));
    }
}

// A restore checks every key before it writes any: a later key for a session the same batch
// already took must meet that copy as it would meet a stored one.
TEST_F(MegolmTest, KeysForOneSessionInOneBatchMeetEachOtherAsIfStored) {
    struct Case {
        std::string_view name;
        bool earlier_first;       // the copy from index 0 comes before the one from index 1
        bool second_other_sender; // the second copy names another sender key
        RoomKeyImport want;
        bool early_opens; // the message at index 0 opens afterwards
    };
    const Case cases[] = {
        {"the later start, then the earlier", false, false, {2, 0, 0}, true},
        {"the earlier start, then the later", true, false, {1, 1, 0}, true},
        {"then another sender's copy", true, true, {1, 0, 1}, true},
        {"another sender's earlier copy second", false, true, {1, 0, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device receiver{io, pool, {"@bob:example.org", "BOB2", "bob2-curve", "bob2-ed"}};
        const auto [from_start, from_one, early, late] = share_from_two_starts(receiver, c.name);
        auto start_copy = backed_up(from_start);
        auto one_copy = backed_up(from_one);
        std::vector<BackedUpRoomKey> keys;
        keys.push_back(std::move(c.earlier_first ? start_copy : one_copy));
        keys.push_back(std::move(c.earlier_first ? one_copy : start_copy));
        if (c.second_other_sender)
            keys[1].sender_key = "mallory-curve";

        auto imported = receiver.decryptor->import_room_keys(std::move(keys));
        ASSERT_TRUE(imported.has_value());
        EXPECT_EQ(imported->stored, c.want.stored);
        EXPECT_EQ(imported->kept_ours, c.want.kept_ours);
        EXPECT_EQ(imported->refused, c.want.refused);
        receiver.restart();
        auto got_late = receiver.decryptor->decrypt(room_a, late);
        ASSERT_TRUE(got_late.has_value()) << to_string(got_late.error().reason);
        EXPECT_EQ(got_late->sender_key, "alice-curve");
        EXPECT_TRUE(got_late->imported_key);
        EXPECT_EQ(receiver.decryptor->decrypt(room_a, early).has_value(), c.early_opens);
        ASSERT_TRUE(alice.store->remove_outbound(room_a));
    }
}

// The record's description is written by hand for speed: identifiers that JSON must escape
// still read back as they were.
TEST_F(MegolmTest, ABackedUpKeyForARoomWithAnyCharactersReadsBack) {
    const std::string room = "!\"quoted\\ \u00e8\n\t\x01:example.org";
    auto share = alice.encryptor->prepare(room, megolm, true, {bob.as_recipient()}, 1000);
    ASSERT_TRUE(share.has_value());
    const auto event = send(room, text("strana"), "$odd");
    auto key = backed_up(share->room_key, "curve \"\\");
    key.claimed_ed25519 = "ed \u00e8\x7f";
    key.shared_history = true;
    ASSERT_TRUE(bob.decryptor->import_room_keys(only(std::move(key))));
    bob.restart();
    auto stored = bob.store->get_inbound(room, share->session_id);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->info, (InboundSessionInfo{room, share->session_id, "curve \"\\",
                                                   "ed \u00e8\x7f", true, true}));
    auto read = bob.decryptor->decrypt(room, event);
    ASSERT_TRUE(read.has_value()) << to_string(read.error().reason);
    EXPECT_EQ(read->event["content"]["body"], "strana");
}

TEST_F(MegolmTest, SessionRecordsFromBeforeImportsWereFlaggedStillOpen) {
    auto share = alice.encryptor->prepare(room_a, megolm, false, {bob.as_recipient()}, 1000);
    ASSERT_TRUE(share.has_value());
    const auto event = send(room_a, text("vecchio"), "$old");
    const std::string session_id = share->session_id;
    const std::string key = "megolm/inbound/" + std::to_string(room_a.size()) + ":" +
                            std::string(room_a) + "/" + std::to_string(session_id.size()) + ":" +
                            session_id;
    auto session =
        InboundGroupSession::from_session_key(share->room_key["session_key"].get<std::string>());
    ASSERT_TRUE(session.has_value());
    const auto pickle_key = bob.stores.crypto->pickle_key();
    ASSERT_TRUE(pickle_key.has_value());

    struct Case {
        std::string_view name;
        bool exported; // how the record kept the session
        bool want_flagged;
    };
    for (const auto& c : {Case{"a backup restore's record", true, true},
                          Case{"a room key's record", false, false}}) {
        SCOPED_TRACE(c.name);
        json meta = {{"room_id", room_a},
                     {"session_id", session_id},
                     {"sender_key", "alice-curve"},
                     {"claimed_ed25519", "alice-ed"},
                     {"shared_history", false}};
        if (c.exported)
            meta["exported"] = true;
        auto secret =
            c.exported ? session->export_at_first_index() : session->pickle(pickle_key->bytes());
        ASSERT_TRUE(secret.has_value());
        const auto text = meta.dump() + "\n" + std::string(secret->view());
        {
            auto transaction = bob.stores.crypto->begin_transaction();
            ASSERT_TRUE(transaction.has_value());
            ASSERT_TRUE(bob.stores.crypto->put(
                key, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
            ASSERT_TRUE(transaction->commit());
        }
        bob.restart();
        auto read = bob.decryptor->decrypt(room_a, event);
        ASSERT_TRUE(read.has_value()) << to_string(read.error().reason);
        EXPECT_EQ(read->imported_key, c.want_flagged);
    }
}

} // namespace
} // namespace pomeli::mx
