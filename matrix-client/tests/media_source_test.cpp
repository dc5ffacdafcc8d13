// Media URIs against their grammar and limits, EncryptedFile objects with each required part
// wrong, and encrypted attachments opened only when their hash matches.
#include "matrix-client/src/media/media_source.hpp"

#include "testing/encrypted_media.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace pomeli::mx {
namespace {

using nlohmann::json;

// Exercises the parsing of media URIs and encrypted file descriptions, and the decryption that
// follows, without any server. Tables of cases each change one thing about a valid input. For
// attachments, a description and ciphertext made by a test helper are parsed first and then
// decrypted, with the hash deciding whether plain bytes come out.
std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST(ParseMxcUri, AcceptsOnlyUsableMediaUris) {
    // 245 letters and the four characters of ".org" make 249, which is still accepted; one more
    // letter is refused.
    const std::string server_249 = std::string(245, 'a') + ".org";
    const std::string server_250 = std::string(246, 'a') + ".org";
    struct Case {
        std::string uri;
        bool valid;
    };
    const Case cases[] = {
        {"mxc://example.org/abcDEF_123-x", true},
        {"mxc://example.org:8448/abc", true},
        {"mxc://[::1]:8448/abc", true},
        {"mxc://" + server_249 + "/abc", true},
        {"mxc://" + server_250 + "/abc", false},
        {"https://example.org/abc", false},
        {"MXC://example.org/abc", false},
        {"mxc://", false},
        {"mxc:/", false},
        {"mxc://example.org", false},
        {"mxc://example.org/", false},
        {"mxc:///abc", false},
        {"mxc://example.org/a/b", false},
        {"mxc://example.org/../../etc", false},
        {"mxc://exa mple.org/abc", false},
        {"mxc://example.org/ab%2Fc", false},
        {std::string("mxc://example.org/ab\0c", 22), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto parsed = parse_mxc_uri(c.uri);
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (parsed) {
            // An accepted URI must come back character for character.
            EXPECT_EQ(parsed->str(), c.uri);
        }
    }
}

class EncryptedFileTest : public ::testing::Test {
  protected:
    // The text is 38 bytes long, two full cipher blocks of 16 and a part of a third, so decryption
    // has to carry on across blocks and stop inside one.
    EncryptedFileTest() : media(testing::encrypt_media("a picture's bytes, more than one block")) {
        media.file["url"] = "mxc://example.org/enc";
    }
    testing::EncryptedMedia media;
};

TEST_F(EncryptedFileTest, ASoundFileDecryptsToThePlainBytes) {
    const auto file = parse_encrypted_file(media.file);
    ASSERT_TRUE(file) << file.error().detail;
    EXPECT_EQ(file->url.media_id(), "enc");
    const auto plain = decrypt_attachment(*file, bytes_of(media.ciphertext));
    ASSERT_TRUE(plain) << plain.error().detail;
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "a picture's bytes, more than one block");

    // Padded base64 from a lax sender reads the same.
    json padded = media.file;
    // An IV of 16 bytes takes 22 base64 characters, and "==" fills them up to 24.
    padded["iv"] = padded["iv"].get<std::string>() + "==";
    EXPECT_TRUE(parse_encrypted_file(padded));
}

TEST_F(EncryptedFileTest, AChangedCiphertextOrHashIsRefused) {
    const auto file = parse_encrypted_file(media.file);
    ASSERT_TRUE(file);
    auto changed = bytes_of(media.ciphertext);
    // Counter mode turns a flipped ciphertext bit into a flipped plain bit without any error, so
    // the hash comparison is what has to catch it.
    changed[3] ^= 0x01;
    auto refused = decrypt_attachment(*file, changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::bad_response);

    auto truncated = bytes_of(media.ciphertext);
    truncated.pop_back();
    EXPECT_FALSE(decrypt_attachment(*file, truncated));

    // The reverse case: the ciphertext is intact and the expected hash is off by one bit.
    auto other_hash = *file;
    other_hash.sha256[0] ^= 0x80;
    EXPECT_FALSE(decrypt_attachment(other_hash, bytes_of(media.ciphertext)));
}

TEST_F(EncryptedFileTest, EveryRequiredPartIsChecked) {
    struct Case {
        const char* name;
        std::function<void(json&)> spoil;
    };
    // Some cases break a single rule. The key of 43 '+' has the right length for 32 bytes and
    // fails only because '+' is not in the URL-safe alphabet, while "AAAA" is in the alphabet but
    // gives just 3 bytes. The short IV of 12 characters gives 9 bytes where 16 are needed.
    const Case cases[] = {
        {"version v1", [](json& f) { f["v"] = "v1"; }},
        {"no version", [](json& f) { f.erase("v"); }},
        {"bad url", [](json& f) { f["url"] = "https://example.org/enc"; }},
        {"no url", [](json& f) { f.erase("url"); }},
        {"key type", [](json& f) { f["key"]["kty"] = "RSA"; }},
        {"algorithm", [](json& f) { f["key"]["alg"] = "A128CTR"; }},
        {"no decrypt op", [](json& f) { f["key"]["key_ops"] = {"encrypt"}; }},
        {"not extractable", [](json& f) { f["key"]["ext"] = false; }},
        {"short key", [](json& f) { f["key"]["k"] = "AAAA"; }},
        {"key not url-safe", [](json& f) { f["key"]["k"] = std::string(43, '+'); }},
        {"short iv", [](json& f) { f["iv"] = "AAAAAAAAAAAA"; }},
        {"iv not text", [](json& f) { f["iv"] = 5; }},
        {"no sha256", [](json& f) { f["hashes"] = json::object(); }},
        {"short sha256", [](json& f) { f["hashes"]["sha256"] = "AAAA"; }},
        {"not an object", [](json& f) { f = json::array(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils its own copy, so one case's damage cannot make the next one fail.
        json file = media.file;
        c.spoil(file);
        const auto parsed = parse_encrypted_file(file);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind, ErrorKind::bad_response);
    }
}

} // namespace
} // namespace pomeli::mx
