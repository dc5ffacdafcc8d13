// The server's answers to /keys/query, /keys/claim and /keys/upload: a device or cross-signing
// key is taken only when it is listed under its own IDs and carries its own valid signature.
//
// Input: a byte choosing the answer, then its JSON.
#include "matrix-client/src/core/canonical_json.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "matrix-client/src/crypto/cross_signing_keys.hpp"
#include "matrix-client/src/crypto/device_list.hpp"
#include "matrix-client/src/crypto/keys_api.hpp"
#include "matrix-client/src/crypto/olm_account.hpp"
#include "testing/fuzz/fuzz_support.hpp"

using namespace pomeli;

namespace {

void check_device(const nlohmann::json& published, const std::string& user,
                  const std::string& device) {
    const auto keys = mx::read_device_keys(published, user, device);
    if (auto covered = mx::signed_part(published)) {
        FUZZ_CHECK(mx::is_valid_utf8(*covered));
        const auto again = mx::canonical_json_text(*covered);
        FUZZ_CHECK(again && *again == *covered);
    }
    if (!keys)
        return;
    FUZZ_CHECK(keys->user_id == user && keys->device_id == device);
    FUZZ_CHECK(keys->signature_verified);
    FUZZ_CHECK(mx::signature_verifies(published, user, "ed25519:" + device, keys->ed25519));
    FUZZ_CHECK(!keys->curve25519.empty() && !keys->ed25519.empty());
}

void query(const nlohmann::json& answer) {
    const auto read = mx::read_keys_query_answer(answer);
    if (!read)
        return;
    for (const auto& [user, devices] : read->device_keys)
        for (const auto& [device, published] : devices) {
            FUZZ_CHECK(published.is_object());
            check_device(published, user, device);
        }
    const auto check_keys = [](const auto& keys, mx::CrossSigningUsage usage) {
        for (const auto& [user, key] : keys)
            if (const auto public_key = mx::read_cross_signing_key(key, user, usage))
                FUZZ_CHECK(!public_key->empty() &&
                           key.at("keys").at("ed25519:" + *public_key) == *public_key);
    };
    check_keys(read->master_keys, mx::CrossSigningUsage::master);
    check_keys(read->self_signing_keys, mx::CrossSigningUsage::self_signing);
    check_keys(read->user_signing_keys, mx::CrossSigningUsage::user_signing);
}

void claim(const nlohmann::json& answer) {
    const auto read = mx::read_keys_claim_answer(answer);
    if (!read)
        return;
    for (const auto& [user, devices] : *read)
        for (const auto& [device, claimed] : devices)
            FUZZ_CHECK(claimed.key_id.starts_with("signed_curve25519:"));
}

// A server may list no counts at all; what is taken is each count the answer states as a whole
// number, and nothing else.
void upload(const nlohmann::json& answer) {
    const auto counts = mx::read_keys_upload_answer(answer);
    if (!counts)
        return;
    const auto& stated = answer.at("one_time_key_counts");
    for (const auto& [algorithm, count] : *counts) {
        const auto it = stated.find(algorithm);
        FUZZ_CHECK(it != stated.end() && mx::json_unsigned(*it) == count);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [selector, text] = fuzz::take_choice(data, size);
    const auto answer = fuzz::as_json(text);
    if (!answer)
        return 0;
    switch (selector % 3) {
    case 0:
        query(*answer);
        break;
    case 1:
        claim(*answer);
        break;
    default:
        upload(*answer);
        break;
    }
    return 0;
}
