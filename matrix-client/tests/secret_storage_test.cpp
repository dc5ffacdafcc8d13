// The recovery key's text form, base64 read both ways, secret storage's key check and secret
// encryption, passphrase keys, and backup encryption of room keys: round trips, and every way a
// wrong key or a damaged value must be refused.
#include "matrix-client/src/crypto/key_backup.hpp"
#include "matrix-client/src/crypto/secret_encoding.hpp"
#include "matrix-client/src/crypto/secret_storage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using nlohmann::json;

// Fills 32 consecutive values from the given start, so key_of(7) holds 7 to 38. Two different
// starts give keys that differ in every byte, and the buffer's capacity is used up exactly.
SecretBuffer key_of(std::uint8_t fill) {
    SecretBuffer key(32);
    for (int i = 0; i < 32; ++i) {
        const std::uint8_t byte = static_cast<std::uint8_t>(fill + i);
        key.append(std::span<const std::uint8_t>(&byte, 1));
    }
    return key;
}

// Only a view of the text's bytes: the text has to outlive the span.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(RecoveryKey, RoundTripsThroughItsSpacedBase58Form) {
    const auto key = key_of(7);
    const auto text = encode_recovery_key(key.bytes());
    // 35 bytes of payload make 48 base58 digits, spaced in groups of four.
    EXPECT_EQ(text.size(), 48u + 11u) << text.view();
    // A fixed expected text pins the format itself. The round trip alone would still pass if
    // encoder and decoder shared the same mistake.
    EXPECT_EQ(text.view(), "EsT3 4pvm oq6D ocpc ayYh awJ3 h6Yi 1Asa 4chT BLas DYEt fUXK");
    const auto back = decode_recovery_key(text.view());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->equals(key));

    std::string loose(text.view());
    loose.erase(std::remove(loose.begin(), loose.end(), ' '), loose.end());
    // The newline goes in after ten digits, inside a group of four, so the decoder cannot depend
    // on the groups at all.
    loose = "  " + loose.substr(0, 10) + "\n" + loose.substr(10) + "\t";
    const auto unspaced = decode_recovery_key(loose);
    ASSERT_TRUE(unspaced) << "white space anywhere is ignored";
    EXPECT_TRUE(unspaced->equals(key));
}

TEST(RecoveryKey, TextsThatAreNoRecoveryKeyAreRefused) {
    const auto text = std::string(encode_recovery_key(key_of(1).bytes()).view());
    std::string flipped = text;
    // Each group takes five characters with its space, so index 20 is the first digit of the fifth
    // group and never a space. The choice between two letters guarantees a real change, and both
    // are valid base58 digits.
    flipped[20] = flipped[20] == 'a' ? 'b' : 'a';
    struct Case {
        const char* name;
        std::string text;
    };
    // Each text breaks a different rule. Index 10 starts the third group, so the 0 there replaces
    // a digit and keeps the length, while cutting five characters drops the last group and the
    // space before it.
    const Case cases[] = {
        {"empty", ""},
        {"one digit changed breaks the parity", flipped},
        {"a character outside base58", text.substr(0, 10) + "0" + text.substr(11)},
        {"too short", text.substr(0, text.size() - 5)},
        {"too long", text + "zz"},
        {"another prefix",
         std::string(encode_recovery_key(key_of(1).bytes()).view()).replace(0, 2, "Ft")},
        {"a passphrase", "correct horse battery staple"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decode_recovery_key(c.text));
    }
}

TEST(SecretStorageKey, ItsDescriptionAcceptsOnlyItself) {
    const auto key = key_of(3);
    auto description = describe_storage_key(key);
    ASSERT_TRUE(description);
    auto info = read_key_description("K", *description);
    ASSERT_TRUE(info);
    EXPECT_TRUE(check_storage_key(*info, key));

    const auto wrong = check_storage_key(*info, key_of(4));
    ASSERT_FALSE(wrong);
    // The error kind matters: a key that does not fit its description is reported as recovery_key,
    // while a description that cannot be used gives secret_storage, as the last case here shows.
    EXPECT_EQ(wrong.error().kind, ErrorKind::recovery_key);

    auto bad_mac = *description;
    // The replacement is well-formed base64 of 32 bytes, so the refusal has to come from comparing
    // the MAC, not from decoding it.
    bad_mac["mac"] = base64_encode(key_of(9).bytes());
    const auto tampered = check_storage_key(*read_key_description("K", bad_mac), key);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().kind, ErrorKind::recovery_key);

    auto padded = *description;
    padded["mac"] = padded["mac"].get<std::string>() + "=";
    EXPECT_TRUE(check_storage_key(*read_key_description("K", padded), key))
        << "padded base64 is read too";

    auto other = *description;
    other["algorithm"] = "m.secret_storage.v2";
    // The key is the right one, so only the algorithm can cause the refusal. Reading must still
    // succeed for an unknown algorithm, since the result is dereferenced at once; the check is
    // what turns it down.
    const auto unknown = check_storage_key(*read_key_description("K", other), key);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ErrorKind::secret_storage);
}

TEST(SecretStorageKey, PassphraseKeysArePbkdf2WithSha512) {
    // Python: hashlib.pbkdf2_hmac("sha512", b"passphrase", b"salt", 10, 32).hex()
    const SecretStoragePassphrase params{"salt", 10, 256};
    const auto key = storage_key_from_passphrase(params, "passphrase");
    ASSERT_TRUE(key);
    // The expected value comes from another implementation, so a wrong hash, salt or iteration
    // count cannot go unnoticed.
    EXPECT_EQ(base64_encode(key->bytes()), "lHl7unJ9sfgLimvX/Q9xOQiXdlRyiHxer46Jf4hOK/0");

    // The description leaves out the number of bits, which must then be read as 256.
    const auto description =
        json{{"algorithm", secret_storage_algorithm},
             {"passphrase", {{"algorithm", "m.pbkdf2"}, {"salt", "salt"}, {"iterations", 10}}}};
    const auto info = read_key_description("K", description);
    ASSERT_TRUE(info && info->passphrase);
    EXPECT_EQ(info->passphrase->bits, 256u);
    // Zero iterations and a length other than the 256 bits of a storage key are refused rather
    // than quietly adjusted.
    EXPECT_FALSE(storage_key_from_passphrase({"salt", 0, 256}, "passphrase"));
    EXPECT_FALSE(storage_key_from_passphrase({"salt", 10, 128}, "passphrase"));
}

TEST(SecretStorageSecret, IsReadBackOnlyUnderItsKeyAndName) {
    const auto key = key_of(5);
    const std::string_view secret = "the backup key";
    auto encrypted = encrypt_secret(key, "m.megolm_backup.v1", bytes(secret));
    ASSERT_TRUE(encrypted);
    EXPECT_EQ((*encrypted)["ciphertext"].get<std::string>().find(secret), std::string::npos);
    const auto back = decrypt_secret(key, "m.megolm_backup.v1", *encrypted);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->view(), secret);

    auto changed = *encrypted;
    auto ciphertext = changed["ciphertext"].get<std::string>();
    // Swaps the first digit for a different valid one, so the text still decodes and the altered
    // byte itself must be caught.
    ciphertext[0] = ciphertext[0] == 'A' ? 'B' : 'A';
    changed["ciphertext"] = ciphertext;
    struct Case {
        const char* name;
        // Held by reference, so the keys have to be declared before the table and outlive it.
        const SecretBuffer& key;
        std::string_view secret_name;
        json data;
    };
    const auto other_key = key_of(6);
    const Case cases[] = {
        {"another key", other_key, "m.megolm_backup.v1", *encrypted},
        {"another name", key, "m.cross_signing.master", *encrypted},
        {"a changed ciphertext", key, "m.megolm_backup.v1", changed},
        {"no MAC", key, "m.megolm_backup.v1",
         json{{"iv", (*encrypted)["iv"]}, {"ciphertext", (*encrypted)["ciphertext"]}}},
        {"an IV that is not base64", key, "m.megolm_backup.v1",
         json{{"iv", "!!"},
              {"ciphertext", (*encrypted)["ciphertext"]},
              {"mac", (*encrypted)["mac"]}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = decrypt_secret(c.key, c.secret_name, c.data);
        ASSERT_FALSE(refused);
        // Every case reports the same kind, whether the MAC fails, is absent or the IV cannot be
        // decoded. A missing member must come back as an error, not as an exception.
        EXPECT_EQ(refused.error().kind, ErrorKind::secret_storage);
    }
}

// The quicker decoder for public data reads exactly what the constant-time one reads.
TEST(Base64, ThePublicDecoderAgreesWithTheSecretOne) {
    // The last four: bytes above 0x7f are no digits, wherever they stand.
    const std::string_view texts[] = {
        "",  "QQ",      "QQ==", "QUI",  "QUJD",       "QUJDRA",  "+/+/",     "AAAAAAAAAAA",
        "Q", "QR",      "QUJ",  "QU=I", "QU I",       "QUJD\n",  "QUJD-_",   "QQ====",
        "=", "QUJDRA=", "//8",  "//9",  "\xc3\xa8QQ", "QUJ\x80", "\xffQUJD", "QU\xc0\x80JD",
    };
    for (const auto text : texts) {
        SCOPED_TRACE(text);
        const auto secret = base64_decode(text);
        const auto public_ = base64_decode_public(text);
        // Only agreement is tested, not which texts are valid. It must be an assertion, because
        // the next step dereferences the public result whenever the secret one has a value.
        ASSERT_EQ(public_.has_value(), secret.has_value());
        if (secret) {
            EXPECT_TRUE(std::ranges::equal(*public_, secret->bytes()));
        }
    }
    std::vector<std::uint8_t> all(256);
    // Counting down from 255 puts the highest digits first: the first three bytes, ff fe fd,
    // encode as //79. At size 256 each byte value occurs once.
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<std::uint8_t>(255 - i);
    // Sizes 0 to 4 cover every remainder modulo three, and so each possible ending of unpadded
    // base64. Size 0 must decode to an empty result, not to a failure.
    for (std::size_t size : {0, 1, 2, 3, 4, 100, 256}) {
        const auto text = base64_encode(std::span(all).first(size));
        const auto decoded = base64_decode_public(text);
        ASSERT_TRUE(decoded) << size;
        EXPECT_TRUE(std::ranges::equal(*decoded, std::span(all).first(size))) << size;
    }
}

TEST(BackupKey, SessionDataOpensOnlyWithTheBackupsPrivateKey) {
    auto key = BackupDecryptionKey::generate();
    ASSERT_TRUE(key);
    // The temporary from to_base64() lives until the end of this statement, so its view is valid
    // for the call but must not be kept.
    const auto again = BackupDecryptionKey::from_base64(key->to_base64().view());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), key->public_key()) << "the private key alone gives the pair";

    const std::string_view plaintext = R"({"session_key":"k"})";
    // Encrypting takes the public key alone; the private half is needed only to open the data.
    auto data = encrypt_for_backup(key->public_key(), bytes(plaintext));
    ASSERT_TRUE(data);
    const auto opened = key->decrypt(*data);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), plaintext);

    auto other = BackupDecryptionKey::generate();
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->decrypt(*data));
    auto bad_mac = *data;
    // Eleven digits decode cleanly to eight zero bytes, so bad base64 is not what gets this
    // refused.
    bad_mac["mac"] = "AAAAAAAAAAA";
    EXPECT_FALSE(key->decrypt(bad_mac));
    // With only the ciphertext present, decrypting has to fail in the ordinary way despite the
    // missing members.
    EXPECT_FALSE(key->decrypt(json{{"ciphertext", (*data)["ciphertext"]}}));
    // Valid base64, but its seven digits make just five bytes, too few for a private key.
    EXPECT_FALSE(BackupDecryptionKey::from_base64("c2hvcnQ"));
}

} // namespace
} // namespace pomeli::mx
