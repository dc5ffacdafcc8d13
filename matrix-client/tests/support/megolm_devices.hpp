// Two devices over libolm and real crypto store files, each with its own decryptor and
// encryptor, and the room key handed from one to the other as Olm would.
#pragma once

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
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pomeli::mx::test {

using nlohmann::json;

inline constexpr std::string_view room_a = "!a:example.org";
inline constexpr std::string_view room_b = "!b:example.org";
inline const RoomEncryptionSettings megolm{std::string(megolm_algorithm), 604800000, 100};

// One device: its own store files, decryptor and encryptor.
struct Device {
    Device(boost::asio::io_context& io, boost::asio::thread_pool& pool, OwnDevice own)
        : io(io), pool(pool), own(std::move(own)) {
        open();
    }

    void open() {
        auto opened = testing::run_awaitable(
            io, open_store_set(dir.path(), SecretBuffer::copy_of(std::string_view("secret")),
                               pool.get_executor()));
        ASSERT_TRUE(opened.has_value());
        stores = std::move(*opened);
        auto megolm_store = MegolmStore::open(*stores.crypto);
        ASSERT_TRUE(megolm_store.has_value());
        store.emplace(std::move(*megolm_store));
        decryptor = std::make_unique<MegolmDecryptor>(
            *MegolmStore::open(*stores.crypto),
            [this](std::string_view user, std::string_view curve) { return lookup(user, curve); });
        encryptor = std::make_unique<MegolmEncryptor>(*store, *decryptor, own);
    }

    // What a restart does: everything in memory gone, the files kept.
    void restart() {
        encryptor.reset();
        decryptor.reset();
        store.reset();
        stores = StoreSet();
        open();
    }

    SharedDevice as_recipient() const { return {own.user_id, own.device_id, own.curve25519}; }

    testing::TempDir dir;
    boost::asio::io_context& io;
    boost::asio::thread_pool& pool;
    OwnDevice own;
    StoreSet stores;
    std::optional<MegolmStore> store;
    std::unique_ptr<MegolmDecryptor> decryptor;
    std::unique_ptr<MegolmEncryptor> encryptor;
    std::function<KnownDevice(std::string_view, std::string_view)> lookup =
        [](std::string_view, std::string_view) { return KnownDevice{}; };
};

class MegolmTest : public ::testing::Test {
  protected:
    // Alice prepares the room's session for Bob and hands Bob the room key as Olm would.
    RoomKeyShare share_to_bob(std::string_view room = room_a, std::int64_t now = 1000,
                              bool shared_history = false) {
        auto share =
            alice.encryptor->prepare(room, megolm, shared_history, {bob.as_recipient()}, now);
        EXPECT_TRUE(share.has_value());
        if (!share->devices.empty()) {
            EXPECT_TRUE(bob.decryptor->receive_room_key(share->room_key, alice.own.curve25519,
                                                        alice.own.ed25519));
            EXPECT_TRUE(alice.encryptor->mark_shared(room, share->session_id, share->devices));
        }
        return *share;
    }

    json send(std::string_view room, const json& content, std::string event_id,
              std::int64_t ts = 5) {
        auto encrypted = alice.encryptor->encrypt(room, "m.room.message", content);
        EXPECT_TRUE(encrypted.has_value());
        return {{"type", "m.room.encrypted"},
                {"sender", alice.own.user_id},
                {"event_id", std::move(event_id)},
                {"origin_server_ts", ts},
                {"content", *encrypted}};
    }

    static json text(std::string_view body) { return {{"msgtype", "m.text"}, {"body", body}}; }

    // One session of Alice's in `room_a`, prepared for `receiver` from its start with "prima"
    // sent under it, then prepared again from index 1 for one more device, with "dopo" sent
    // next; the two room keys are not handed over. The event IDs end with `tag`.
    struct TwoStarts {
        json from_start; // the room key from index 0
        json from_one;   // the room key from index 1
        json early;      // the message at index 0
        json late;       // the message at index 1
    };
    TwoStarts share_from_two_starts(const Device& receiver, std::string_view tag) {
        auto share =
            alice.encryptor->prepare(room_a, megolm, false, {receiver.as_recipient()}, 1000);
        EXPECT_TRUE(share.has_value());
        auto early = send(room_a, text("prima"), "$early" + std::string(tag));
        auto later = alice.encryptor->prepare(
            room_a, megolm, false, {receiver.as_recipient(), {"@x:e.org", "X", "x-curve"}}, 1000);
        EXPECT_TRUE(later.has_value());
        auto late = send(room_a, text("dopo"), "$late" + std::string(tag));
        return {share ? share->room_key : json(), later ? later->room_key : json(),
                std::move(early), std::move(late)};
    }

    boost::asio::io_context io;
    boost::asio::thread_pool pool{4};
    Device alice{io, pool, {"@alice:example.org", "ALICE", "alice-curve", "alice-ed"}};
    Device bob{io, pool, {"@bob:example.org", "BOB", "bob-curve", "bob-ed"}};
};

} // namespace pomeli::mx::test
