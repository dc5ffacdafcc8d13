// Olm sessions between two accounts over libolm: a pre-key message opens the session on the
// other side, replies flow back, a one-time key starts one session only, a pickled session
// carries on where it stopped; and the checks every decrypted payload passes.
#include "matrix-client/src/crypto/olm_payload.hpp"
#include "matrix-client/src/crypto/olm_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace pomeli::mx {
namespace {

using nlohmann::json;

// The account is moved out of the local result. The check is an EXPECT because ASSERT cannot be
// used in a function that returns a value.
OlmAccountKeys make_account() {
    auto account = OlmAccountKeys::create();
    EXPECT_TRUE(account);
    return std::move(*account);
}

// One of `account`'s one-time keys, published.
std::string one_time_key(OlmAccountKeys& account) {
    EXPECT_TRUE(account.generate_one_time_keys(1));
    // The key has to be read between generating it and marking it as published, because afterwards
    // it no longer counts as unpublished. It stays in the account, where OlmSessionKeys::inbound
    // can still find it.
    auto keys = account.unpublished_one_time_keys("@b:x", "B");
    account.mark_keys_as_published();
    return keys->begin()->at("key").get<std::string>();
}

// Copies the plaintext into an ordinary string so that it can be compared with a literal.
std::string text(const SecretBuffer& buffer) {
    return std::string(buffer.view());
}

TEST(OlmSession, PreKeyMessageOpensTheSessionAndRepliesFlowBack) {
    auto a = make_account();
    auto b = make_account();
    // Needs only b's public keys: the session is set up, and messages can be encrypted, before b
    // has done anything.
    auto outbound = OlmSessionKeys::outbound(a, b.curve25519_key(), one_time_key(b));
    ASSERT_TRUE(outbound);

    auto first = outbound->encrypt("hello");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, olm_pre_key_message);
    auto inbound = OlmSessionKeys::inbound(b, a.curve25519_key(), first->body);
    ASSERT_TRUE(inbound);
    // Tells that a pre-key message belongs to a session already open, so that no second one need
    // be made for it.
    EXPECT_TRUE(inbound->matches_inbound(a.curve25519_key(), first->body));
    // Both ends derive the same ID without exchanging it.
    EXPECT_EQ(inbound->id(), outbound->id());
    EXPECT_EQ(text(*inbound->decrypt(*first)), "hello");
    // Opening the session does not use up the one-time key in b's account; it has to be removed in
    // this separate step. The next test relies on it.
    ASSERT_TRUE(inbound->remove_one_time_key_from(b));

    // Until it hears back, the sender keeps sending pre-key messages.
    auto second = outbound->encrypt("again");
    EXPECT_EQ(second->type, olm_pre_key_message);
    EXPECT_EQ(text(*inbound->decrypt(*second)), "again");

    auto reply = inbound->encrypt("hi");
    ASSERT_TRUE(reply);
    // The inbound side already has a message from its partner, so its first reply is a normal
    // message.
    EXPECT_EQ(reply->type, olm_normal_message);
    // Decrypting this reply is what moves the outbound side from pre-key to normal messages, as
    // the next encrypt shows.
    EXPECT_EQ(text(*outbound->decrypt(*reply)), "hi");
    EXPECT_EQ(outbound->encrypt("third")->type, olm_normal_message);

    // Nor does the same message decrypt twice: its key is gone.
    EXPECT_FALSE(outbound->decrypt(*reply));
}

TEST(OlmSession, AOneTimeKeyStartsOneSessionOnly) {
    auto a = make_account();
    auto b = make_account();
    const auto key = one_time_key(b);
    auto first = OlmSessionKeys::outbound(a, b.curve25519_key(), key)->encrypt("one");
    auto inbound = OlmSessionKeys::inbound(b, a.curve25519_key(), first->body);
    ASSERT_TRUE(inbound);
    ASSERT_TRUE(inbound->remove_one_time_key_from(b));

    // The same key claimed again (by a server replaying it) starts nothing.
    auto again = OlmSessionKeys::outbound(a, b.curve25519_key(), key)->encrypt("two");
    // This is a new message from a new session, not a copy of the first. It fails because the
    // one-time key it was built on is no longer in b's account.
    EXPECT_FALSE(OlmSessionKeys::inbound(b, a.curve25519_key(), again->body));
    // Nor does a pre-key message from another identity key.
    auto c = make_account();
    EXPECT_FALSE(OlmSessionKeys::inbound(b, c.curve25519_key(), first->body));
}

TEST(OlmSession, PickledSessionCarriesOnAndOpensOnlyUnderItsKey) {
    auto a = make_account();
    auto b = make_account();
    auto outbound = OlmSessionKeys::outbound(a, b.curve25519_key(), one_time_key(b));
    auto first = outbound->encrypt("one");
    auto inbound = OlmSessionKeys::inbound(b, a.curve25519_key(), first->body);
    // Moves the session on before it is pickled, so the pickle has to carry a ratchet already in
    // use and not just a fresh session.
    ASSERT_TRUE(inbound->decrypt(*first));

    const auto key = SecretBuffer::copy_of(std::string_view("k"));
    auto pickle = inbound->pickle(key);
    ASSERT_TRUE(pickle);
    // A wrong key comes back as an error value, with no session.
    EXPECT_FALSE(OlmSessionKeys::unpickle(pickle->view(), SecretBuffer::copy_of("other")));
    auto restored = OlmSessionKeys::unpickle(pickle->view(), key);
    ASSERT_TRUE(restored);
    // "two" is encrypted after the pickle was taken and read by the restored session, not by
    // inbound, so the pickle alone must hold all that decryption needs.
    EXPECT_EQ(text(*restored->decrypt(*outbound->encrypt("two"))), "two");
}

TEST(OlmPayload, OnlyAPayloadForUsFromTheDeliveringSenderWithMatchingKeysIsTaken) {
    const DeviceKeys sender_device{"@bob:x", "BOB", "bobcurve", "bobed", {}, std::nullopt, true};
    // A payload that passes each check. Every case below changes a copy of it in at most one
    // place, so a rejection can be put down to that one change.
    const json good = {
        {"type", "m.room_key"},
        {"content", {{"session_id", "s"}}},
        {"sender", "@bob:x"},
        {"recipient", "@alice:x"},
        {"recipient_keys", {{"ed25519", "aliceed"}}},
        {"keys", {{"ed25519", "bobed"}}},
    };
    // An empty want means the payload is accepted. When device_known is false the check gets a
    // null device, as for a sender whose device keys we have not fetched.
    struct Case {
        std::string_view name;
        std::function<void(json&)> change;
        std::optional<PayloadRejection> want;
        bool device_known = true;
    };
    // A missing field is rejected like a wrong one, except for the sender's Ed25519 key: absent
    // gives no_sender_key, while "forged" against the device's "bobed" gives sender_key_mismatch.
    const Case cases[] = {
        {"as sent", [](json&) {}, std::nullopt, true},
        {"sender device unknown: the claimed key is passed on", [](json&) {}, std::nullopt, false},
        {"another sender", [](json& p) { p["sender"] = "@mallory:x"; },
         PayloadRejection::wrong_sender},
        {"no sender", [](json& p) { p.erase("sender"); }, PayloadRejection::wrong_sender},
        {"for another user", [](json& p) { p["recipient"] = "@carol:x"; },
         PayloadRejection::wrong_recipient},
        {"no recipient", [](json& p) { p.erase("recipient"); }, PayloadRejection::wrong_recipient},
        {"for another device of ours", [](json& p) { p["recipient_keys"]["ed25519"] = "other"; },
         PayloadRejection::wrong_recipient_key},
        {"recipient keys missing", [](json& p) { p.erase("recipient_keys"); },
         PayloadRejection::wrong_recipient_key},
        {"claims another Ed25519 key than its device's",
         [](json& p) { p["keys"]["ed25519"] = "forged"; }, PayloadRejection::sender_key_mismatch},
        {"claims no Ed25519 key", [](json& p) { p.erase("keys"); },
         PayloadRejection::no_sender_key},
        {"content not an object", [](json& p) { p["content"] = "x"; },
         PayloadRejection::not_an_object},
        {"no type", [](json& p) { p.erase("type"); }, PayloadRejection::not_an_object},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json payload = good;
        c.change(payload);
        // The delivering sender and its Curve25519 key, then our own user ID and Ed25519 key, then
        // the sender's device if known. The payload's claims are held against these.
        const PayloadContext context{"@bob:x", "bobcurve", "@alice:x", "aliceed",
                                     c.device_known ? &sender_device : nullptr};
        auto checked = check_olm_payload(payload.dump(), context);
        if (c.want) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), *c.want);
            continue;
        }
        ASSERT_TRUE(checked);
        EXPECT_EQ(checked->type, "m.room_key");
        EXPECT_EQ(checked->sender_curve25519, "bobcurve");
        // With the device unknown this value can only come from the payload's own claim, as there
        // is no device to compare it with.
        EXPECT_EQ(checked->sender_ed25519, "bobed");
        // The device ID comes from the known device and is not part of the payload, so without a
        // device it stays empty.
        EXPECT_EQ(checked->sender_device,
                  c.device_known ? std::optional<std::string>("BOB") : std::nullopt);
    }
    // Text that does not parse gives an error value and no exception.
    EXPECT_FALSE(check_olm_payload("not json", {"@bob:x", "c", "@alice:x", "e", nullptr}));
}

} // namespace
} // namespace pomeli::mx
