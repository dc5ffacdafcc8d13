// The store cipher: its export read back in both forms, hostile exports refused as damaged before
// any key derivation, a wrong secret told apart from a damaged export, and sealed values bound to
// their row.
#include "matrix-client/src/store/store_cipher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <string>

namespace pomeli::mx {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Small byte builders and a fixture with fixed keys drive the store cipher: keys go in through
// from_keys, come out sealed under a passphrase by export_store_cipher, and return through
// import_store_cipher. Tests edit the exported document between the two steps, or build one by
// hand with OpenSSL and libsodium, and look at which error kind comes back. The rest seal and open
// single values, and compare keyed hashes and derived keys of ciphers whose key bytes differ in
// known places.
SecretBuffer secret(std::string_view text) {
    return SecretBuffer::copy_of(text);
}

// Gives first, first+1 and so on, so expected bytes can be named by a start and a length:
// counting(100, 32) is 100 to 131. The cast would wrap past 255, which no call here reaches.
std::vector<std::uint8_t> counting(std::uint8_t first, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The 64 key bytes run from 0 to 63: the first 32 encrypt and the last 32 seed the MAC, as the
// keyed hash test shows. Each call of cipher() builds a new object from equal keys.
class StoreCipherTest : public ::testing::Test {
  protected:
    SecretBuffer passphrase = secret("correct horse battery staple");
    SecretBuffer keys() { return SecretBuffer::copy_of(counting(0, 64)); }
    StoreCipher cipher() { return StoreCipher::from_keys(keys()); }
};

TEST_F(StoreCipherTest, TheJsonFormOfTheExportIsAccepted) {
    auto exported = export_store_cipher(cipher(), passphrase, system_random);
    ASSERT_TRUE(exported);
    // The export is MessagePack; decoding and dumping it gives the same document as JSON text,
    // which the import must recognise by itself, since nothing tells it the form.
    const auto as_json = json::from_msgpack(*exported).dump();
    auto imported = import_store_cipher(bytes_of(as_json), passphrase);
    ASSERT_TRUE(imported);
    EXPECT_TRUE(std::ranges::equal(imported->key_bytes(), counting(0, 64)));
}

TEST_F(StoreCipherTest, AWrongSecretIsToldApartFromADamagedExport) {
    auto exported = export_store_cipher(cipher(), passphrase, system_random);
    ASSERT_TRUE(exported);
    auto wrong = import_store_cipher(*exported, secret("another passphrase entirely"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, ErrorKind::wrong_secret);

    // ordered_json keeps the fields in their exported order when the document is encoded again, so
    // the edit is the one difference.
    auto tampered = ordered_json::from_msgpack(*exported);
    auto& sealed_keys = tampered["ciphertext_info"]["ChaCha20Poly1305"]["ciphertext"];
    // The ciphertext is a list of numbers; XOR with 1 flips the lowest bit and keeps the value
    // within 0 to 255.
    sealed_keys[0] = sealed_keys[0].get<int>() ^ 1;
    auto damaged = import_store_cipher(ordered_json::to_msgpack(tampered), passphrase);
    ASSERT_FALSE(damaged);
    // Authenticated encryption cannot tell a flipped bit from a wrong key.
    EXPECT_EQ(damaged.error().kind, ErrorKind::wrong_secret);
}

// Every export this program cannot read is damaged, and found so without deriving a key: the
// round counts out of bounds would otherwise cost from nothing to minutes.
TEST_F(StoreCipherTest, OtherKeyDerivationsShapesAndRoundCountsAreRefused) {
    auto exported = export_store_cipher(cipher(), passphrase, system_random);
    ASSERT_TRUE(exported);
    const auto good = ordered_json::from_msgpack(*exported);
    auto set_rounds = [](std::uint64_t rounds) {
        // The round count is captured by value, because the returned function runs after this call
        // has ended.
        return [rounds](ordered_json& j) {
            j["kdf_info"]["Pbkdf2ToChaCha20Poly1305"]["rounds"] = rounds;
        };
    };
    struct Case {
        std::string_view name;
        std::function<void(ordered_json&)> change;
    };
    const Case cases[] = {
        {"no derivation", [](auto& j) { j["kdf_info"] = "None"; }},
        {"another derivation",
         [](auto& j) {
             // The parameters move unchanged under another name, so the name alone must cause the
             // refusal.
             j["kdf_info"] = {{"HkdfSha256", j["kdf_info"]["Pbkdf2ToChaCha20Poly1305"]}};
         }},
        {"zero rounds", set_rounds(0)},
        {"one round past the bound", set_rounds(1000001)},
        {"2^31-1 rounds", set_rounds(2147483647)},
        {"2^64-1 rounds", set_rounds(18446744073709551615u)},
        {"negative rounds",
         [](auto& j) { j["kdf_info"]["Pbkdf2ToChaCha20Poly1305"]["rounds"] = -1; }},
        {"short salt",
         [](auto& j) { j["kdf_info"]["Pbkdf2ToChaCha20Poly1305"]["kdf_salt"].erase(0); }},
        {"long nonce",
         [](auto& j) { j["ciphertext_info"]["ChaCha20Poly1305"]["nonce"].push_back(0); }},
        {"no ciphertext", [](auto& j) { j.erase("ciphertext_info"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        auto copy = good;
        c.change(copy);
        auto imported = import_store_cipher(ordered_json::to_msgpack(copy), passphrase);
        ASSERT_FALSE(imported);
        // The passphrase is the right one. A changed round count that got as far as a derivation
        // would end in wrong_secret, so store_damaged shows it was stopped before.
        EXPECT_EQ(imported.error().kind, ErrorKind::store_damaged);
    }
    // 48 key bytes encrypted correctly are still not a store cipher.
    auto short_keys = StoreCipher::from_keys(SecretBuffer::copy_of(counting(0, 48)));
    // from_keys takes the 48 bytes without complaint; the export is where the missing 16 are
    // noticed.
    EXPECT_FALSE(export_store_cipher(short_keys, passphrase, system_random));
}

TEST_F(StoreCipherTest, ARoundCountAtTheBoundIsTriedNotRefused) {
    auto exported = export_store_cipher(cipher(), passphrase, system_random);
    ASSERT_TRUE(exported);
    auto document = ordered_json::from_msgpack(*exported);
    // The keys were sealed under a key of 200000 rounds: one of a million rounds is another key,
    // so the export is tried and found not to open, rather than refused unread.
    document["kdf_info"]["Pbkdf2ToChaCha20Poly1305"]["rounds"] = 1000000;
    auto imported = import_store_cipher(ordered_json::to_msgpack(document), passphrase);
    ASSERT_FALSE(imported);
    // With 1000000 tried here and 1000001 refused above, the two tests pin the bound from both
    // sides.
    EXPECT_EQ(imported.error().kind, ErrorKind::wrong_secret);
}

// Exports already on disk were sealed under OpenSSL's PBKDF2: every secret length (HMAC hashes a
// key longer than its block first) and round count must still give the same key.
TEST_F(StoreCipherTest, ExportsSealedUnderTheReferenceDerivationOpen) {
    ASSERT_GE(sodium_init(), 0);
    // SHA-256 works on 64-byte blocks: with 100 bytes HMAC hashes the key first, while the 64
    // bytes below are the longest key used as it is.
    const std::string long_secret(100, 'k');
    const std::string block_secret(64, 'b');
    const struct {
        std::string_view secret;
        std::uint32_t rounds;
    } cases[] = {{"", 1},
                 {"secret", 1},
                 {"secret", 2},
                 {"secret", 1000},
                 {block_secret, 7},
                 {long_secret, 3},
                 {"correct horse battery staple", 200000}};
    const auto salt = counting(100, 32);
    const auto nonce = counting(200, 24);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.secret.size() > 20 ? c.secret.substr(0, 20) : c.secret) + " / " +
                     std::to_string(c.rounds));
        std::vector<std::uint8_t> key(32);
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.secret.data(), static_cast<int>(c.secret.size()), salt.data(),
                                    static_cast<int>(salt.size()), static_cast<int>(c.rounds),
                                    EVP_sha256(), static_cast<int>(key.size()), key.data()),
                  1);
        const auto plain = counting(0, 64);
        // The 16 extra bytes take the Poly1305 tag, which libsodium writes after the ciphertext:
        // 64 + 16 = 80.
        std::vector<std::uint8_t> sealed(plain.size() + 16);
        unsigned long long sealed_size = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_size, plain.data(),
                                                   plain.size(), nullptr, 0, nullptr, nonce.data(),
                                                   key.data());
        // Written field by field without export_store_cipher, so a mistake made alike in the
        // export and the import cannot hide.
        ordered_json document;
        document["kdf_info"]["Pbkdf2ToChaCha20Poly1305"]["rounds"] = c.rounds;
        document["kdf_info"]["Pbkdf2ToChaCha20Poly1305"]["kdf_salt"] = salt;
        document["ciphertext_info"]["ChaCha20Poly1305"]["nonce"] = nonce;
        document["ciphertext_info"]["ChaCha20Poly1305"]["ciphertext"] = sealed;
        auto imported = import_store_cipher(ordered_json::to_msgpack(document), secret(c.secret));
        ASSERT_TRUE(imported) << imported.error().detail;
        EXPECT_TRUE(std::ranges::equal(imported->key_bytes(), plain));
    }
}

TEST_F(StoreCipherTest, DeeplyNestedExportsAreDamagedNotAStackOverflow) {
    std::vector<std::uint8_t> msgpack(10000, 0x91); // an array of one element, repeatedly
    // Nil closes the innermost array, so the input is complete and its depth is what is left to
    // refuse.
    msgpack.push_back(0xc0);
    const std::string json_text = std::string(10000, '[') + std::string(10000, ']');
    for (const auto& bytes :
         {msgpack, std::vector<std::uint8_t>(json_text.begin(), json_text.end())}) {
        auto imported = import_store_cipher(bytes, passphrase);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().kind, ErrorKind::store_damaged);
    }
}

TEST_F(StoreCipherTest, NoRandomnessIsAnInputOutputFailure) {
    // Generating keys, exporting and sealing each draw random bytes; a source that reports failure
    // must make each of them fail instead of going on with unfilled bytes.
    const RandomFill none = [](std::span<std::uint8_t>) { return false; };
    auto generated = StoreCipher::generate(none);
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error().kind, ErrorKind::store_io);
    auto exported = export_store_cipher(cipher(), passphrase, none);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error().kind, ErrorKind::store_io);
    auto sealed = cipher().seal(bytes_of("value"), bytes_of("row"), none);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().kind, ErrorKind::store_io);
}

TEST_F(StoreCipherTest, ASealedValueOpensOnlyForItsOwnRowAndCipher) {
    const auto mine = cipher();
    auto sealed = mine.seal(bytes_of("syt_token"), bytes_of("state/kv/row-1"));
    ASSERT_TRUE(sealed);
    // 24 bytes of nonce, 9 of text and 16 of tag make 49.
    EXPECT_EQ(sealed->size(), 24u + 9u + 16u);
    auto opened = mine.open(*sealed, bytes_of("state/kv/row-1"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), "syt_token");

    // Two seals of one value differ: the nonce is fresh each time.
    EXPECT_NE(*sealed, *mine.seal(bytes_of("syt_token"), bytes_of("state/kv/row-1")));
    EXPECT_FALSE(mine.open(*sealed, bytes_of("state/kv/row-2")));
    EXPECT_FALSE(StoreCipher::from_keys(SecretBuffer::copy_of(counting(1, 64)))
                     .open(*sealed, bytes_of("state/kv/row-1")));
    auto flipped = *sealed;
    flipped.back() ^= 1;
    EXPECT_FALSE(mine.open(flipped, bytes_of("state/kv/row-1")));
    // 20 bytes are fewer than the nonce alone, so there is nothing to split off and the value must
    // be refused by its length.
    EXPECT_FALSE(mine.open(std::span(*sealed).first(20), bytes_of("state/kv/row-1")));
}

TEST_F(StoreCipherTest, KeyedHashesDependOnTheMacKeyOnly) {
    const auto mine = cipher();
    const auto hash = mine.keyed_hash("!room:example.org");
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash, mine.keyed_hash("!room:example.org"));
    EXPECT_NE(hash, mine.keyed_hash("!other:example.org"));

    // Another encryption key with the same MAC seed hashes alike; another seed does not.
    auto same_seed = counting(100, 32);
    // These are bytes 32 to 63, the second half of the fixture's keys; joined after 100 to 131
    // they make 64 bytes with a new encryption key and the old seed.
    auto seed = counting(32, 32);
    same_seed.insert(same_seed.end(), seed.begin(), seed.end());
    EXPECT_EQ(
        hash,
        StoreCipher::from_keys(SecretBuffer::copy_of(same_seed)).keyed_hash("!room:example.org"));
    EXPECT_NE(hash, StoreCipher::from_keys(SecretBuffer::copy_of(counting(1, 64)))
                        .keyed_hash("!room:example.org"));
    // With 48 bytes there is no whole seed, and the hash fails instead of using a short one.
    EXPECT_FALSE(StoreCipher::from_keys(SecretBuffer::copy_of(counting(0, 48))).keyed_hash("x"));
}

TEST_F(StoreCipherTest, DerivedKeysAreStablePerPurposeAndNeverAColumnHash) {
    const auto mine = cipher();
    const auto key = mine.derived_key("olm pickle");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    // A second cipher built from the same keys must give the same key, or data sealed under it
    // could not be read after a restart.
    EXPECT_TRUE(key->equals(*cipher().derived_key("olm pickle")));
    EXPECT_FALSE(key->equals(*mine.derived_key("another purpose")));
    // A row whose key text is the purpose must not have the derived key stored as its hash.
    const auto hash = *mine.keyed_hash("olm pickle");
    EXPECT_FALSE(key->equals(SecretBuffer::copy_of(hash)));
    EXPECT_FALSE(StoreCipher::from_keys(SecretBuffer::copy_of(counting(0, 48))).derived_key("x"));
}

} // namespace
} // namespace pomeli::mx
