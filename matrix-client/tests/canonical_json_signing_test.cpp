// Signatures over canonical JSON made and checked with libolm's Ed25519, against the published
// signing test vectors: if our canonical bytes differ from everyone else's by one byte, no
// signature of ours verifies elsewhere and none of theirs verifies here.
#include "matrix-client/src/core/canonical_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <olm/olm.h>
#include <olm/pk.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using nlohmann::json;

constexpr std::string_view seed_base64 = "YJDBA9Xnr2sVqXD9Vj7XVUnmFZcZrlw8Md7kMW+3XA1";

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
// which is what the extra byte is for. A 32-byte digest needs 4 * 11 + 1 = 45 bytes of room; 44
// characters are reported, and cutting the one '=' leaves 43.
std::string unpadded_base64(const std::vector<unsigned char>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(size));
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    return out;
}

// EVP_DecodeBlock takes only whole groups of four characters, so the padding is put back first. It
// counts padded positions as decoded zero bytes, and those are taken off again: 43 characters
// become 44, decode to 33 bytes, and one added '=' brings the result to 32.
std::vector<unsigned char> decode_unpadded_base64(std::string_view text) {
    std::string padded(text);
    while (padded.size() % 4 != 0)
        padded.push_back('=');
    std::vector<unsigned char> out(padded.size());
    const int size =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                        static_cast<int>(padded.size()));
    EXPECT_GE(size, 0);
    out.resize(static_cast<std::size_t>(size) - (padded.size() - text.size()));
    return out;
}

std::string sha256_base64(const std::string& text) {
    std::vector<unsigned char> digest(32);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
    return unpadded_base64(digest);
}

// libolm's signing key made from the vectors' seed, and its verifier.
class Ed25519 {
  public:
    // libolm builds its objects inside memory the caller provides. Members are initialised in the
    // order they are declared, so each buffer must stay declared before the pointer made from it,
    // and the buffers must not be resized afterwards. Making the key from the seed also fills in
    // the public key as base64 text, which is the form the verifier takes.
    Ed25519()
        : signing_memory_(olm_pk_signing_size()), signing_(olm_pk_signing(signing_memory_.data())),
          utility_memory_(olm_utility_size()), utility_(olm_utility(utility_memory_.data())) {
        auto seed = decode_unpadded_base64(seed_base64);
        EXPECT_EQ(seed.size(), olm_pk_signing_seed_length());
        public_key_.resize(olm_pk_signing_public_key_length());
        EXPECT_NE(olm_pk_signing_key_from_seed(signing_, public_key_.data(), public_key_.size(),
                                               seed.data(), seed.size()),
                  olm_error());
    }
    // The body runs before the members are destroyed, so libolm clears its key material while the
    // buffers still exist.
    ~Ed25519() {
        olm_clear_pk_signing(signing_);
        olm_clear_utility(utility_);
    }
    // The pointers refer to this object's own buffers; a copied object would use, and later clear,
    // memory that belongs to the first one.
    Ed25519(const Ed25519&) = delete;
    Ed25519& operator=(const Ed25519&) = delete;

    // libolm writes the signature as unpadded base64 of exactly the length it announces, so the
    // result can be compared with a vector's text directly.
    std::string sign(const std::string& message) {
        std::string signature(olm_pk_signature_length(), '\0');
        const auto size = olm_pk_sign(
            signing_, reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
            reinterpret_cast<std::uint8_t*>(signature.data()), signature.size());
        EXPECT_NE(size, olm_error()) << olm_pk_signing_last_error(signing_);
        return signature;
    }

    // Any libolm error counts as not verified, whether the signature is malformed or just doesn't
    // match the message.
    bool verify(const std::string& message, const std::string& signature) {
        // libolm decodes the signature in place: it gets a copy.
        std::string copy = signature;
        return olm_ed25519_verify(utility_, public_key_.data(), public_key_.size(), message.data(),
                                  message.size(), copy.data(), copy.size()) != olm_error();
    }

  private:
    std::vector<std::uint8_t> signing_memory_;
    OlmPkSigning* signing_;
    std::vector<std::uint8_t> utility_memory_;
    OlmUtility* utility_;
    std::string public_key_;
};

// The canonical text a signature covers: everything but `signatures` and `unsigned`.
std::string signed_part(json object) {
    // The object is taken by value, so the caller's copy keeps these members. Erasing a key that
    // isn't there does nothing, which lets the vectors without them go through the same path.
    object.erase("signatures");
    object.erase("unsigned");
    const auto text = canonical_json(object);
    EXPECT_TRUE(text);
    // A refused object has already failed the expectation above; the empty text only lets the test
    // carry on to its other checks.
    return text.value_or("");
}

TEST(CanonicalJsonSigning, SignsTheJsonTestVectors) {
    struct Case {
        const char* name;
        std::string_view object;
        std::string_view signature;
    };
    constexpr Case cases[] = {
        {"empty object", "{}",
         "K8280/U9SSy9IVtjBuVeLr+HpOB4BQFWbg+UZaADMtTdGYI7Geitb76LTrr5QV/7Xg4ahLwYGYZzuHGZKM5ZAQ"},
        {"object with data", R"({"one": 1, "two": "Two"})",
         "KqmLSbO39/Bzb0QIYE82zqLwsA+PDzYIpIRA2sRQ4sL53+sN6/fpNSoqE7BP7vBZhG6kYdD13EIMJpvhJI+6Bw"},
    };
    Ed25519 key;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = signed_part(json::parse(c.object));
        // Ed25519 signatures are deterministic: the same key and bytes give the same signature, so
        // an exact comparison works and a single differing byte in the message shows up.
        EXPECT_EQ(key.sign(message), c.signature);
        EXPECT_TRUE(key.verify(message, std::string(c.signature)));
        // One added space is enough to break the signature, which shows that the verifier really
        // looks at the message.
        EXPECT_FALSE(key.verify(message + " ", std::string(c.signature)));
    }
}

TEST(CanonicalJsonSigning, HashesAndSignsTheEventTestVectors) {
    struct Case {
        const char* name;
        std::string_view event;
        // What the signature covers once the event is redacted (message content goes).
        std::string_view redacted;
        std::string_view hash;
        std::string_view signature;
    };
    constexpr Case cases[] = {
        {"minimal event",
         R"({"room_id": "!x:domain", "sender": "@a:domain", "origin": "domain",
             "origin_server_ts": 1000000, "signatures": {}, "hashes": {}, "type": "X",
             "content": {}, "prev_events": [], "auth_events": [], "depth": 3,
             "unsigned": {"age_ts": 1000000}})",
         R"({"room_id": "!x:domain", "sender": "@a:domain", "origin": "domain",
             "origin_server_ts": 1000000, "type": "X", "content": {}, "prev_events": [],
             "auth_events": [], "depth": 3})",
         "5jM4wQpv6lnBo7CLIghJuHdW+s2CMBJPUOGOC89ncos",
         "KxwGjPSDEtvnFgU00fwFz+l6d2pJM6XBIaMEn81SXPTRl16AqLAYqfIReFGZlHi5KLjAWbOoMszkwsQma+lYAg"},
        {"event with redactable content",
         R"({"content": {"body": "Here is the message content"}, "event_id": "$0:domain",
             "origin": "domain", "origin_server_ts": 1000000, "type": "m.room.message",
             "room_id": "!r:domain", "sender": "@u:domain", "signatures": {},
             "unsigned": {"age_ts": 1000000}})",
         R"({"content": {}, "event_id": "$0:domain", "origin": "domain",
             "origin_server_ts": 1000000, "type": "m.room.message", "room_id": "!r:domain",
             "sender": "@u:domain"})",
         "onLKD1bGljeBWQhWZ1kaP9SorVmRQNdN5aM2JYU2n/g",
         "Wm+VzmOUOz08Ds+0NTWb1d4CZrVsJSikkeRxh6aCcUwu6pNC78FunoD7KNWzqFn241eYHYMGCA5McEiVPdhzBA"},
    };
    Ed25519 key;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hashed = json::parse(c.event);
        // The content hash covers the whole event apart from `hashes`, `signatures` and
        // `unsigned`; the last two are removed by signed_part. The second vector has no `hashes`,
        // and there the erase changes nothing.
        hashed.erase("hashes");
        const auto hash = sha256_base64(signed_part(hashed));
        EXPECT_EQ(hash, c.hash);

        auto redacted = json::parse(c.redacted);
        // The hash has to be computed from the full event first and then placed in the redacted
        // one. The signature thus covers the message body only through its hash, and still holds
        // once the body is gone. Since the computed hash is used, a wrong one would fail the
        // signature check as well.
        redacted["hashes"] = {{"sha256", hash}};
        const auto message = signed_part(redacted);
        EXPECT_EQ(key.sign(message), c.signature);
        EXPECT_TRUE(key.verify(message, std::string(c.signature)));
    }
}

} // namespace
} // namespace pomeli::mx
