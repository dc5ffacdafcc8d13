// The sealed session file: its exact bytes, the round trip, the rules of the careful write, and
// every malformed file refused with its code while the directory stays exactly as it was.
#include "zidaru-zozado/src/profile/sealed_session.hpp"

#include "zidaru-zozado/src/profile/profile_root.hpp"

#include "testing/temp_dir.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sodium.h>

#include <functional>
#include <string>

namespace pomeli::engine {
namespace {

using mx::RandomFill;
using mx::SecretBuffer;
using mx::StoreCipher;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::make_dir;
using testing::read_file;
using testing::snapshot;
using testing::TempDir;
using testing::write_file;

// Seals JSON records into account directories under a temporary profile and reads them back,
// checking results, file modes and what is left on disk. The fixture supplies the directory, the
// passphrase and a sample record, and its store() must come before any seal or unseal. One test
// rebuilds the whole file by hand from known random bytes, using the small encoding helpers below.
// The others damage files, modes or links and compare snapshots from before and after the call.
// The last fixture tests the payload layer alone, with fixed keys and no files.
constexpr std::string_view passphrase_text = "correct horse battery staple";

SecretBuffer secret(std::string_view text) {
    return SecretBuffer::copy_of(text);
}

// Bytes 0, 1, 2, ... in the order they are asked for, so the file's content is known in advance.
RandomFill counting_random() {
    // The counter sits behind a shared pointer because RandomFill may be copied, and a copy must
    // carry on the same sequence instead of starting again at 0.
    auto next = std::make_shared<std::uint8_t>(0);
    return [next](std::span<std::uint8_t> out) {
        for (auto& byte : out)
            byte = (*next)++;
        return true;
    };
}

// Gives the stretch of the counting_random sequence that starts at offset first, so counting(64,
// 32) is 64 to 95. Values wrap after 255.
std::vector<std::uint8_t> counting(std::uint8_t first, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

void append(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// MessagePack of a byte array as an array of integers, written out by hand.
void append_msgpack_bytes(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
    // 0xdc starts a MessagePack array whose length follows in two bytes, high byte first, so 24
    // elements give dc 00 18. The shorter form ends at 15 elements, and the arrays written here
    // have 24, 32 or 80.
    out.push_back(0xdc);
    out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(bytes.size()));
    for (auto byte : bytes) {
        // Integers up to 127 are their own single byte; larger ones need the 0xcc marker first, so
        // 200 becomes cc c8.
        if (byte > 0x7f)
            out.push_back(0xcc);
        out.push_back(byte);
    }
}

std::vector<std::uint8_t> xchacha_seal(std::string_view plain,
                                       const std::vector<std::uint8_t>& nonce,
                                       const std::uint8_t* key) {
    // The 16 extra bytes hold the authentication tag, so a plaintext of 2 bytes gives 18.
    std::vector<std::uint8_t> sealed(plain.size() + 16);
    unsigned long long size = 0;
    // No additional data is bound in. The function takes no lengths for the nonce and key and
    // reads 24 and 32 bytes, so the callers must supply at least that many.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        sealed.data(), &size, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
        nullptr, 0, nullptr, nonce.data(), key);
    return sealed;
}

std::string json_bytes(const std::vector<std::uint8_t>& bytes) {
    return json(bytes).dump();
}

class SealedSessionTest : public ::testing::Test {
  protected:
    TempDir temp;
    // Built from temp, so temp has to stay declared above it.
    std::filesystem::path root = temp / "profile";
    SecretBuffer passphrase = secret(passphrase_text);
    // The token holds non-ASCII characters to show that UTF-8 text survives the trip. The json
    // type sorts its keys, which is why access_token comes before user_id in the expected bytes
    // further down.
    const json value = {{"homeserver", "https://matrix.example.org"},
                        {"session", {{"user_id", "@anna:example.org"}, {"access_token", "tök€n"}}}};

    void SetUp() override { make_dir(root); }
    // Opens the account's directory if it is there and creates it otherwise, so a test can ask for
    // any number without preparing it.
    AccountStore store(std::uint64_t number) {
        auto opened = std::filesystem::exists(account_dir_path(root, number))
                          ? open_account_store(root, number)
                          : create_account_store(root, number);
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }
    std::filesystem::path sealed_path(std::uint64_t number) {
        return account_dir_path(root, number) / "session.sealed";
    }
};

TEST_F(SealedSessionTest, RoundTripGivesTheValueBack) {
    auto account = store(1);
    ASSERT_TRUE(seal_session(account, passphrase, value));
    EXPECT_EQ(testing::mode_of(sealed_path(1)), 0600u);
    // A count of 1 shows that writing the file left no second name pointing at it.
    EXPECT_EQ(std::filesystem::hard_link_count(sealed_path(1)), 1u);
    EXPECT_FALSE(std::filesystem::exists(account_dir_path(root, 1) / "session.pending"));

    auto unsealed = unseal_session(account, passphrase);
    ASSERT_TRUE(unsealed);
    EXPECT_EQ(*unsealed, value);
}

// The key made ahead, while the record is still on its way, seals a file the passphrase opens,
// under the same rules as a seal that derives its own key.
TEST_F(SealedSessionTest, ASealerMadeAheadSealsWhatThePassphraseOpens) {
    // The text has 15 characters, one below the minimum, so the length rule already applies when
    // the key is made and not only at sealing.
    EXPECT_EQ(make_session_sealer(secret("fifteen chars!!"), mx::system_random).error(),
              StoreFailure::short_passphrase);
    auto sealer = make_session_sealer(passphrase, mx::system_random);
    ASSERT_TRUE(sealer);

    auto account = store(1);
    const ordered_json record = value;
    ASSERT_TRUE(seal_session(account, *sealer, record));
    EXPECT_EQ(testing::mode_of(sealed_path(1)), 0600u);
    EXPECT_FALSE(std::filesystem::exists(account_dir_path(root, 1) / "session.pending"));
    EXPECT_EQ(*unseal_session(account, passphrase), value);
    EXPECT_EQ(unseal_session(account, secret("another passphrase entirely")).error(),
              StoreFailure::sealed_unreadable);
    // The sealer still works for a second call; it is the existing file that stops it, and the
    // next line shows that the first record stayed in place.
    EXPECT_EQ(seal_session(account, *sealer, ordered_json{{"other", 1}}).error(),
              StoreFailure::exists);
    EXPECT_EQ(*unseal_session(account, passphrase), value);

    auto open_dir = store(2);
    // Mode 0755 lets group and others into the directory, which is enough for the seal to be
    // refused before session.sealed appears.
    std::filesystem::permissions(open_dir.account_dir, std::filesystem::perms(0755));
    EXPECT_EQ(seal_session(open_dir, *sealer, record).error(), StoreFailure::not_private);
    EXPECT_FALSE(std::filesystem::exists(sealed_path(2)));
}

TEST_F(SealedSessionTest, FileBytesFollowTheLayoutExactly) {
    auto account = store(1);
    ASSERT_TRUE(seal_session(account, passphrase, value, counting_random()));

    // The order the random bytes are drawn in: the cipher's two keys, the export's salt and
    // nonce, then the payload's nonce.
    const auto keys = counting(0, 64);
    // The offsets follow from the sizes: 64 key bytes, 32 of salt, 24 of nonce and 24 more, 144 in
    // all. That is below 256, so the counter never wraps here.
    const auto salt = counting(64, 32);
    const auto export_nonce = counting(96, 24);
    const auto payload_nonce = counting(120, 24);

    std::uint8_t kek[32];
    // Derives the 32-byte key that wraps the cipher's keys, with the same 200000 rounds that are
    // written into the export below.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(passphrase_text.data(), static_cast<int>(passphrase_text.size()),
                                salt.data(), 32, 200000, EVP_sha256(), 32, kek),
              1);
    // 64 key bytes plus the 16-byte tag.
    std::vector<std::uint8_t> sealed_keys(80);
    unsigned long long sealed_size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed_keys.data(), &sealed_size, keys.data(), 64,
                                               nullptr, 0, nullptr, export_nonce.data(), kek);

    std::vector<std::uint8_t> want_export;
    // A map of two entries, kdf_info and ciphertext_info. Each holds a map of one entry, named
    // after the algorithm, whose value is again a map of two.
    want_export.push_back(0x82);
    append(want_export, "\xa8kdf_info\x81\xb8Pbkdf2ToChaCha20Poly1305\x82\xa6rounds");
    // The number 200000 as four bytes, high byte first, behind its marker. It is pushed byte by
    // byte because append() takes a string view, and one made from a literal would end at the zero
    // byte.
    for (std::uint8_t byte : {0xce, 0x00, 0x03, 0x0d, 0x40})
        want_export.push_back(byte);
    append(want_export, "\xa8kdf_salt");
    append_msgpack_bytes(want_export, salt);
    // The literals are split because a hex escape takes in every hex digit that follows: without
    // the break, the c of ciphertext would join \xaf.
    append(want_export, "\xaf"
                        "ciphertext_info\x81\xb0"
                        "ChaCha20Poly1305\x82\xa5nonce");
    append_msgpack_bytes(want_export, export_nonce);
    append(want_export, "\xaa"
                        "ciphertext");
    append_msgpack_bytes(want_export, sealed_keys);

    // The account number is sealed together with the value, which lets a reader notice a file that
    // belongs to another account.
    const std::string inner =
        R"({"account":1,"value":{"homeserver":"https://matrix.example.org","session":)"
        R"({"access_token":"tök€n","user_id":"@anna:example.org"}}})";
    // The payload is encrypted with the first 32 of the 64 key bytes, since xchacha_seal reads
    // only that many from the pointer.
    const std::string want_payload = R"({"version":1,"ciphertext":)" +
                                     json_bytes(xchacha_seal(inner, payload_nonce, keys.data())) +
                                     R"(,"nonce":)" + json_bytes(payload_nonce) + "}";
    // The payload's JSON text is stored as an array of byte values, so its opening brace appears
    // as 123.
    const std::string want_file = R"({"version":1,"cipher":)" + json_bytes(want_export) +
                                  R"(,"payload":)" +
                                  json_bytes({want_payload.begin(), want_payload.end()}) + "}";
    // Compares raw bytes, so a change in key order or white space fails here even if the file
    // would still open.
    EXPECT_EQ(read_file(sealed_path(1)), want_file);
}

TEST_F(SealedSessionTest, PassphraseLengthCountsCharactersNotBytes) {
    // 16 characters of three bytes each, exactly the minimum length.
    std::string sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen += "€";
    // Ten characters of three bytes and five of two make 40 bytes but only 15 characters, so a
    // check that counted bytes would let this one through.
    std::string fifteen_in_40_bytes;
    for (int i = 0; i < 10; ++i)
        fifteen_in_40_bytes += "€";
    for (int i = 0; i < 5; ++i)
        fifteen_in_40_bytes += "é";
    ASSERT_EQ(fifteen_in_40_bytes.size(), 40u);

    auto first = store(1);
    EXPECT_TRUE(seal_session(first, secret(sixteen), value));
    EXPECT_TRUE(unseal_session(first, secret(sixteen)));

    auto second = store(2);
    // Taken after store(2) has made its directory, so the later comparison covers only what the
    // refused seals did.
    const auto before = snapshot(root);
    EXPECT_EQ(seal_session(second, secret(fifteen_in_40_bytes), value).error(),
              StoreFailure::short_passphrase);
    // Invalid UTF-8 has no character count, and it is refused with the same code even though its
    // bytes number more than 16.
    EXPECT_EQ(seal_session(second, secret("\xff\xfe not UTF-8 at all, long"), value).error(),
              StoreFailure::short_passphrase);
    EXPECT_EQ(snapshot(root), before);
}

TEST_F(SealedSessionTest, ASecondSealNeverReplacesTheFirst) {
    auto account = store(1);
    ASSERT_TRUE(seal_session(account, passphrase, value));
    const auto first_bytes = read_file(sealed_path(1));
    EXPECT_EQ(seal_session(account, passphrase, json{{"other", 1}}).error(), StoreFailure::exists);
    EXPECT_EQ(read_file(sealed_path(1)), first_bytes);
    // The refused second seal must not leave its pending file behind, because an existing one
    // blocks a seal, as the next test shows.
    EXPECT_FALSE(std::filesystem::exists(account_dir_path(root, 1) / "session.pending"));
    EXPECT_EQ(*unseal_session(account, passphrase), value);
}

TEST_F(SealedSessionTest, AnExistingPendingFileStopsTheSealUntouched) {
    auto account = store(1);
    write_file(account_dir_path(root, 1) / "session.pending", "someone else's");
    const auto before = snapshot(root);
    EXPECT_EQ(seal_session(account, passphrase, value).error(), StoreFailure::exists);
    // The seal may neither overwrite nor remove a pending file that it didn't create itself.
    EXPECT_EQ(snapshot(root), before);
}

TEST_F(SealedSessionTest, SealIntoADirectoryThatIsNotPrivateIsRefused) {
    auto account = store(1);
    std::filesystem::permissions(account.account_dir, std::filesystem::perms(0755));
    EXPECT_EQ(seal_session(account, passphrase, value).error(), StoreFailure::not_private);
    EXPECT_FALSE(std::filesystem::exists(sealed_path(1)));
}

TEST_F(SealedSessionTest, SealedFileIsWrittenPrivateUnderAWideUmask) {
    auto account = store(1);
    // This mask would cut a file created with 0600 down to 0400, so the final mode can't depend on
    // the creation mode alone.
    const mode_t old = ::umask(0277);
    auto sealed = seal_session(account, passphrase, value);
    ::umask(old);
    // The mask belongs to the whole process and a failed ASSERT leaves the test at once, so it is
    // restored before this check.
    ASSERT_TRUE(sealed);
    EXPECT_EQ(testing::mode_of(sealed_path(1)), 0600u);
}

TEST_F(SealedSessionTest, ARecordOfAnotherAccountIsRefused) {
    auto two = store(2);
    ASSERT_TRUE(seal_session(two, passphrase, value));
    auto three = store(3);
    // The copy opens with the right passphrase, but the record inside says account 2 while the
    // directory belongs to account 3.
    std::filesystem::copy_file(sealed_path(2), sealed_path(3));
    // Sets the private mode explicitly, so the refusal can't come from the permission check.
    std::filesystem::permissions(sealed_path(3), std::filesystem::perms(0600));
    const auto before = snapshot(root);
    EXPECT_EQ(unseal_session(three, passphrase).error(), StoreFailure::wrong_account);
    // A wrong passphrase is reported differently from a wrong account, since the account number
    // can be read only after decryption.
    EXPECT_EQ(unseal_session(two, secret("a different passphrase")).error(),
              StoreFailure::sealed_unreadable);
    EXPECT_EQ(snapshot(root), before);
}

TEST_F(SealedSessionTest, MissingValueUnsealsAsNull) {
    auto account = store(1);
    // Null is an ordinary value here: unsealing succeeds and gives null back, not an error.
    ASSERT_TRUE(seal_session(account, passphrase, json(nullptr)));
    EXPECT_EQ(*unseal_session(account, passphrase), json(nullptr));
}

TEST_F(SealedSessionTest, FileOfExactlyTheLimitIsReadAndOneByteMoreIsNot) {
    auto account = store(1);
    ASSERT_TRUE(seal_session(account, passphrase, value));
    std::string bytes = read_file(sealed_path(1));
    bytes.resize(1048576, ' '); // white space after the object is still the same JSON
    write_file(sealed_path(1), bytes);
    EXPECT_EQ(*unseal_session(account, passphrase), value);
    // At 1048577 bytes the file is refused for its size, with the same code as a file that has the
    // wrong mode.
    write_file(sealed_path(1), bytes + " ");
    EXPECT_EQ(unseal_session(account, passphrase).error(), StoreFailure::not_private);
}

// Every way a sealed file can be wrong, each with its code, and nothing on disk changes.
TEST_F(SealedSessionTest, MalformedFilesGiveTheirCodeAndChangeNothing) {
    auto account = store(1);
    ASSERT_TRUE(seal_session(account, passphrase, value));
    const std::string good = read_file(sealed_path(1));
    // ordered_json keeps the keys in file order, so the text that with() writes differs from the
    // good file only by the change made.
    const auto good_json = ordered_json::parse(good);
    // Applies one change to a fresh copy of the good file's JSON and returns the text, so damage
    // doesn't add up across cases.
    auto with = [&](const std::function<void(ordered_json&)>& change) {
        auto copy = good_json;
        change(copy);
        return copy.dump();
    };
    const auto dir = account.account_dir;

    struct Case {
        std::string_view name;
        // Runs after the good file has been put back, and should introduce a single defect.
        std::function<void()> arrange;
        StoreFailure want;
    };
    const Case cases[] = {
        {"missing", [&] { std::filesystem::remove(sealed_path(1)); }, StoreFailure::io},
        {"mode 0644", [&] { write_file(sealed_path(1), good, 0644); }, StoreFailure::not_private},
        {"symbolic link",
         [&] {
             // The link leads to a good file, so the refusal is about the link itself and not
             // about the content behind it.
             write_file(temp / "elsewhere", good);
             std::filesystem::remove(sealed_path(1));
             std::filesystem::create_symlink(temp / "elsewhere", sealed_path(1));
         },
         StoreFailure::not_private},
        {"directory",
         [&] {
             std::filesystem::remove(sealed_path(1));
             make_dir(sealed_path(1));
         },
         StoreFailure::not_private},
        {"oversized", [&] { write_file(sealed_path(1), std::string(1048577, ' ')); },
         StoreFailure::not_private},
        {"not JSON", [&] { write_file(sealed_path(1), "sealed?"); },
         StoreFailure::sealed_unreadable},
        {"not an object", [&] { write_file(sealed_path(1), "[1,2,3]"); },
         StoreFailure::sealed_unreadable},
        {"version 2", [&] { write_file(sealed_path(1), with([](auto& j) { j["version"] = 2; })); },
         StoreFailure::sealed_unreadable},
        {"version 1.0",
         [&] { write_file(sealed_path(1), with([](auto& j) { j["version"] = 1.0; })); },
         StoreFailure::sealed_unreadable},
        {"version as text",
         [&] { write_file(sealed_path(1), with([](auto& j) { j["version"] = "1"; })); },
         StoreFailure::sealed_unreadable},
        {"version missing",
         [&] { write_file(sealed_path(1), with([](auto& j) { j.erase("version"); })); },
         StoreFailure::sealed_unreadable},
        {"cipher byte out of range",
         [&] { write_file(sealed_path(1), with([](auto& j) { j["cipher"][0] = 256; })); },
         StoreFailure::sealed_unreadable},
        {"payload byte negative",
         [&] { write_file(sealed_path(1), with([](auto& j) { j["payload"][0] = -1; })); },
         StoreFailure::sealed_unreadable},
        {"payload not an array",
         [&] { write_file(sealed_path(1), with([](auto& j) { j["payload"] = "x"; })); },
         StoreFailure::sealed_unreadable},
        {"damaged export",
         [&] {
             write_file(sealed_path(1), with([](auto& j) {
                            auto& last = j["cipher"][j["cipher"].size() - 1];
                            // Flipping the lowest bit keeps a byte on the same side of 128, so the
                            // MessagePack still parses. The last byte belongs to the tag of the
                            // wrapped keys, so the failure comes from authentication.
                            last = last.template get<int>() ^ 1;
                        }));
         },
         StoreFailure::sealed_unreadable},
        {"export nested ten thousand levels deep",
         [&] {
             // About 48 KB as the file writes it: far below the size limit, yet deep enough to
             // exhaust the stack of a reader that recurses per level.
             std::vector<std::uint8_t> deep(10000, 0x91); // an array of one element, repeatedly
             // A nil fills the innermost array, so the nesting is complete MessagePack and can't
             // be refused merely as cut short.
             deep.push_back(0xc0);
             write_file(sealed_path(1), with([&](auto& j) { j["cipher"] = deep; }));
         },
         StoreFailure::sealed_unreadable},
        {"export asking for 2^31-1 rounds",
         [&] {
             write_file(sealed_path(1), with([](auto& j) {
                            auto bytes = j["cipher"].template get<std::vector<std::uint8_t>>();
                            auto exported = ordered_json::from_msgpack(bytes);
                            // This is over ten thousand times the usual 200000 rounds. Even if
                            // they were all run, the derived key would be wrong and the code the
                            // same, so a test that suddenly takes very long is the sign that the
                            // limit on rounds has gone.
                            exported["kdf_info"]["Pbkdf2ToChaCha20Poly1305"]["rounds"] = 2147483647;
                            j["cipher"] = ordered_json::to_msgpack(exported);
                        }));
         },
         StoreFailure::sealed_unreadable},
        {"damaged payload",
         [&] {
             // 123 is a lone opening brace, so the payload is JSON that ends too early.
             write_file(sealed_path(1), with([](auto& j) { j["payload"] = json::array({123}); }));
         },
         StoreFailure::sealed_unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // remove_all also clears the directory that one case leaves behind, and it removes a
        // symbolic link without touching its target. Otherwise the next write could fail or go
        // through the link.
        std::filesystem::remove_all(sealed_path(1));
        write_file(sealed_path(1), good);
        c.arrange();
        // Taken after arrange(), so any difference found later was made by unseal_session.
        const auto before = snapshot(root);
        auto unsealed = unseal_session(account, passphrase);
        ASSERT_FALSE(unsealed);
        EXPECT_EQ(unsealed.error(), c.want);
        EXPECT_EQ(snapshot(root), before);
    }
}

TEST_F(SealedSessionTest, AnExtraLinkOfTheSealedFileIsNotExaminedOnRead) {
    auto account = store(1);
    ASSERT_TRUE(seal_session(account, passphrase, value));
    // The sealed file now has two names. A seal leaves exactly one, but reading doesn't insist on
    // it.
    std::filesystem::create_hard_link(sealed_path(1), temp / "second-name");
    EXPECT_EQ(*unseal_session(account, passphrase), value);
}

class StoreCipherTest : public ::testing::Test {
  protected:
    SecretBuffer passphrase = secret(passphrase_text);
    SecretBuffer keys() { return SecretBuffer::copy_of(counting(0, 64)); }
};

TEST_F(StoreCipherTest, PayloadFailuresKeepTheirOwnCodes) {
    auto cipher = StoreCipher::from_keys(keys());
    const auto nonce = counting(200, 24);
    auto payload = [&](int version, std::string_view plain) {
        ordered_json j;
        j["version"] = version;
        // The temporary key vector lives until the end of the full statement, so the pointer stays
        // valid during the call. The payload is sealed with the first 32 bytes of the same
        // sequence that keys() returns.
        j["ciphertext"] = xchacha_seal(plain, nonce, counting(0, 64).data());
        j["nonce"] = nonce;
        auto text = j.dump();
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    auto opened = open_sealed_payload(cipher, payload(1, R"({"account":4})"));
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["account"], 4);

    // The ciphertext is intact and made with the right key, so the version number is the only
    // reason to refuse it.
    EXPECT_EQ(open_sealed_payload(cipher, payload(2, "{}")).error(), StoreFailure::payload_version);
    // This one decrypts properly, but its plaintext isn't JSON. It shares its code with the
    // garbage envelope below, which can't be parsed at all.
    EXPECT_EQ(open_sealed_payload(cipher, payload(1, "not json")).error(),
              StoreFailure::payload_unreadable);
    auto damaged = payload(1, "{}");
    damaged[damaged.size() - 40] ^= 1; // inside the ciphertext digits or the tag
    auto damaged_result = open_sealed_payload(cipher, damaged);
    ASSERT_FALSE(damaged_result);
    // The flipped bit leaves the version field alone, so the failure must not be blamed on the
    // version.
    EXPECT_NE(damaged_result.error(), StoreFailure::payload_version);
    const std::string_view garbage = "{]";
    EXPECT_EQ(open_sealed_payload(
                  cipher, {reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()})
                  .error(),
              StoreFailure::payload_unreadable);

    // These keys run from 1 to 64 and not from 0 to 63. The payload itself is well formed, so only
    // the key can make it fail.
    auto other = StoreCipher::from_keys(SecretBuffer::copy_of(counting(1, 64)));
    EXPECT_EQ(open_sealed_payload(other, payload(1, "{}")).error(),
              StoreFailure::payload_undecryptable);
}

} // namespace
} // namespace pomeli::engine
