// Two of our own clients in an encrypted room of the fixture homeserver, each with its real Olm
// machine, stores and timelines: what one sends the other reads, both ways, with only
// ciphertext on the server; an event whose room key comes late turns from undecryptable
// into text in place; and what a device sent before it was signed out still reads after a restart.
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/send/encrypted_send.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "matrix-client/src/timeline/timeline.hpp"

#include "matrix-client/tests/support/synced_client.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_keys.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>

namespace pomeli::mx {
namespace {

using nlohmann::json;
using testing::SyncedClient;

json text(std::string_view body) {
    return {{"msgtype", "m.text"}, {"body", body}};
}

boost::asio::awaitable<bool> process_crypto(SlidingSyncConnection& connection) {
    co_await connection.process_crypto();
    co_return true;
}

class RoomEncryptionIt : public ::testing::Test {
  protected:
    RoomEncryptionIt() {
        alice_id = server.register_user("alice", "alice password");
        bob_id = server.register_user("bob", "bob password");
    }
    ~RoomEncryptionIt() override {
        alice.reset();
        bob.reset();
        pool.join();
    }

    void start() {
        alice.emplace(server, io, pool, alice_dir.path(), alice_id, "alice password");
        bob.emplace(server, io, pool, bob_dir.path(), bob_id, "bob password");
        round(*alice);
        round(*bob);
        server.with_state([&](testing::HomeserverState& state) {
            testing::RoomSpec spec;
            spec.creator = alice_id;
            spec.invite = {bob_id};
            spec.initial_state = {{{"type", "m.room.encryption"},
                                   {"state_key", ""},
                                   {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}};
            room_id = *testing::create_room(state, spec);
            ASSERT_TRUE(testing::join_room(state, room_id, bob_id));
        });
        for (auto* client : {&*alice, &*bob}) {
            client->subscribe(room_id);
            round(*client);
            round(*client);
        }
    }

    // One sync answer taken in, then what it leaves to do over the network (key uploads,
    // device list queries).
    static void round(SyncedClient& client) {
        client.sync();
        testing::run_awaitable(client.io, process_crypto(*client.connection));
    }

    std::expected<SendReport, Error> send(SyncedClient& from, std::string_view body,
                                          std::string txn) {
        return testing::run_awaitable(io, from.client->send_event(*RoomId::parse(room_id),
                                                                  "m.room.message", text(body),
                                                                  std::move(txn)));
    }

    // The bodies the timeline shows, oldest first; "?" for an undecryptable event.
    std::vector<std::string> bodies(SyncedClient& client) {
        std::vector<std::string> out;
        for (const auto& item : client.live(room_id)->items()) {
            if (item.is_virtual())
                continue;
            if (item.undecryptable)
                out.push_back("?");
            else if (item.event.type == "m.room.message")
                out.push_back(item.content().value("body", ""));
        }
        return out;
    }

    std::vector<json> server_messages() {
        std::vector<json> out;
        server.with_state([&](testing::HomeserverState& state) {
            for (const auto& stored : state.data.rooms.at(room_id).events)
                if (!stored.event.contains("state_key"))
                    out.push_back(stored.event);
        });
        return out;
    }

    testing::FixtureHomeserver server;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir alice_dir;
    testing::TempDir bob_dir;
    std::string alice_id;
    std::string bob_id;
    std::string room_id;
    std::optional<SyncedClient> alice;
    std::optional<SyncedClient> bob;
};

TEST_F(RoomEncryptionIt, TwoClientsReadEachOtherBothWays) {
    start();
    auto sent = send(*alice, "ciao Bob", "a1");
    ASSERT_TRUE(sent.has_value()) << sent.error().detail;
    EXPECT_TRUE(sent->encrypted);
    EXPECT_TRUE(sent->unreached.empty());
    round(*bob);
    EXPECT_EQ(bodies(*bob), std::vector<std::string>{"ciao Bob"});
    // Bob has never sent here, yet the sync made him track the room's members: Alice's devices
    // are known, so her message's sender is checked.
    for (const auto& item : bob->live(room_id)->items()) {
        if (!item.is_virtual()) {
            EXPECT_FALSE(item.sender_unchecked) << item.event.event_id;
        }
    }

    auto reply = send(*bob, "ciao Alice", "b1");
    ASSERT_TRUE(reply.has_value()) << reply.error().detail;
    EXPECT_TRUE(reply->unreached.empty());
    round(*alice);
    round(*bob);
    const std::vector<std::string> both{"ciao Bob", "ciao Alice"};
    EXPECT_EQ(bodies(*alice), both);
    EXPECT_EQ(bodies(*bob), both);
    for (const auto& item : alice->live(room_id)->items()) {
        if (!item.is_virtual()) {
            EXPECT_FALSE(item.sender_unchecked) << item.event.event_id;
        }
    }

    for (const auto& event : server_messages()) {
        EXPECT_EQ(event["type"], "m.room.encrypted");
        EXPECT_FALSE(event["content"].dump().contains("ciao"));
    }
}

TEST_F(RoomEncryptionIt, AnEventWhoseKeyComesLateTurnsIntoText) {
    start();
    ASSERT_TRUE(send(*alice, "prima", "a1"));
    // The room key waits on the server while the event reaches Bob.
    std::map<std::string, std::deque<testing::ToDeviceMessage>> held;
    server.with_state([&](testing::HomeserverState& state) {
        std::swap(held, testing::user_data(state, bob_id).to_device);
    });
    round(*bob);
    EXPECT_EQ(bodies(*bob), std::vector<std::string>{"?"});
    const auto waiting = bob->live(room_id)->items();
    ASSERT_FALSE(waiting.empty());
    const auto item_id = waiting.back().id;

    server.with_state([&](testing::HomeserverState& state) {
        auto& queues = testing::user_data(state, bob_id).to_device;
        for (auto& [device, messages] : held)
            for (auto& message : messages)
                queues[device].push_back(std::move(message));
        testing::notify_change(state);
    });
    round(*bob);
    testing::run_until(
        io, [&] { return bodies(*bob) == std::vector<std::string>{"prima"}; },
        std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_EQ(bodies(*bob), std::vector<std::string>{"prima"});
    EXPECT_EQ(bob->live(room_id)->items().back().id, item_id);
}

TEST_F(RoomEncryptionIt, WhatASignedOutDeviceSentStillReadsUncheckedAfterARestart) {
    start();
    // Alice signs in on a second device, which stays: her device list is not empty afterwards.
    testing::TempDir phone_dir;
    SyncedClient phone(server, io, pool, phone_dir.path(), alice_id, "alice password");
    round(phone);
    ASSERT_TRUE(send(*alice, "prima di uscire", "a1"));
    round(*bob);
    ASSERT_EQ(bodies(*bob), std::vector<std::string>{"prima di uscire"});

    // Alice's first device is signed out; Bob hears of it and queries her devices again.
    const auto device_id = alice->client->crypto()->device_id();
    alice.reset();
    server.with_state([&](testing::HomeserverState& state) {
        state.accounts.at(alice_id).devices.erase(device_id);
        std::erase_if(state.sessions, [&](const auto& entry) {
            return entry.second.user_id == alice_id && entry.second.device_id == device_id;
        });
        testing::forget_device_keys(state, alice_id, device_id);
    });
    round(*bob);
    const auto left = bob->client->crypto()->devices_of(alice_id);
    ASSERT_EQ(left->size(), 1u);
    ASSERT_NE(left->front().device_id, device_id);

    bob.reset();
    bob.emplace(server, io, pool, bob_dir.path(), bob_id, "bob password");
    bob->subscribe(room_id);
    round(*bob);
    EXPECT_EQ(bodies(*bob), std::vector<std::string>{"prima di uscire"});
    for (const auto& item : bob->live(room_id)->items()) {
        if (!item.is_virtual() && item.event.type == "m.room.message") {
            EXPECT_TRUE(item.sender_unchecked);
        }
    }
}

} // namespace
} // namespace pomeli::mx
