// The short authentication string's cryptography over libolm.
#include "matrix-client/src/crypto/sas.hpp"

#include "matrix-client/src/core/canonical_json.hpp"

#include <vector>

namespace pomeli::mx {
namespace {

// Runs the key agreement behind a device verification and derives the values the two devices
// compare. create() makes the key pair and set_their_key() adds the other side's public key; only
// then can decimals() and mac() succeed, since both draw on the shared secret. The free functions
// keep no state. Both devices must build the same inputs byte for byte, or their results differ.
Error sas_error(const OlmSasHandle& sas, std::string_view what) {
    return Error::make(ErrorKind::olm, std::string(what) + ": " + olm_failure(sas.get()));
}

} // namespace

std::expected<SasKeys, Error> SasKeys::create() {
    SasKeys keys;
    keys.sas_ = std::make_unique<OlmSasHandle>();
    auto* sas = keys.sas_->get();
    auto random = olm_random(olm_create_sas_random_length(sas));
    if (!random)
        return std::unexpected(std::move(random.error()));
    if (olm_create_sas(sas, random->data(), random->size()) == olm_error())
        return std::unexpected(sas_error(*keys.sas_, "SAS key pair"));
    std::string key(olm_sas_pubkey_length(sas), '\0');
    if (olm_sas_get_pubkey(sas, key.data(), key.size()) == olm_error())
        return std::unexpected(sas_error(*keys.sas_, "SAS public key"));
    keys.public_key_ = std::move(key);
    return keys;
}

std::expected<void, Error> SasKeys::set_their_key(std::string_view their_key) {
    // libolm decodes the key in place, so it gets its own copy.
    std::vector<char> copy(their_key.begin(), their_key.end());
    // An empty key is refused before libolm is called, and the flag is set only once libolm has
    // taken the key.
    if (copy.empty() || olm_sas_set_their_key(sas_->get(), copy.data(), copy.size()) == olm_error())
        return std::unexpected(sas_error(*sas_, "the other device's SAS key"));
    their_key_set_ = true;
    return {};
}

std::expected<std::array<std::uint16_t, 3>, Error>
SasKeys::decimals(const SasParty& starter, const SasParty& accepter,
                  std::string_view transaction_id) const {
    std::string info = "MATRIX_KEY_VERIFICATION_SAS|";
    // The starter comes first on both devices, whichever one is ours; putting our own first would
    // give each side different digits.
    for (const auto* party : {&starter, &accepter})
        info += party->user_id + "|" + party->device_id + "|" + party->public_key + "|";
    info += transaction_id;
    std::array<std::uint8_t, 5> bytes{};
    if (olm_sas_generate_bytes(sas_->get(), info.data(), info.size(), bytes.data(), bytes.size()) ==
        olm_error())
        return std::unexpected(sas_error(*sas_, "SAS bytes"));
    return sas_decimals(bytes);
}

std::expected<std::string, Error> SasKeys::mac(std::string_view input,
                                               std::string_view info) const {
    std::string out(olm_sas_mac_length(sas_->get()), '\0');
    // libolm's older olm_sas_calculate_mac encodes its base64 differently, so both sides must use
    // this form for the MACs to match.
    const auto written = olm_sas_calculate_mac_fixed_base64(
        sas_->get(), input.data(), input.size(), info.data(), info.size(), out.data(), out.size());
    if (written == olm_error())
        return std::unexpected(sas_error(*sas_, "SAS MAC"));
    return out;
}

// Cuts 39 of the 40 bits into three 13-bit numbers, leaving the last bit unused, and adds 1000, so
// each has four digits, from 1000 to 9191. Bytes 1, 2, 3, 4, 5 give 32, 2060 and 514, hence 1032,
// 3060 and 1514.
std::array<std::uint16_t, 3> sas_decimals(std::span<const std::uint8_t, 5> b) {
    const auto first = static_cast<std::uint16_t>((b[0] << 5 | b[1] >> 3) + 1000);
    const auto second =
        static_cast<std::uint16_t>(((b[1] & 0x7) << 10 | b[2] << 2 | b[3] >> 6) + 1000);
    const auto third = static_cast<std::uint16_t>(((b[3] & 0x3f) << 7 | b[4] >> 1) + 1000);
    return {first, second, third};
}

std::string sas_mac_info(std::string_view sender, std::string_view sender_device,
                         std::string_view receiver, std::string_view receiver_device,
                         std::string_view transaction_id, std::string_view key_id) {
    std::string info = "MATRIX_KEY_VERIFICATION_MAC";
    // The order is part of the result: checking a received MAC takes the other device as sender,
    // as it did when making it.
    for (auto part : {sender, sender_device, receiver, receiver_device, transaction_id, key_id})
        info += part;
    return info;
}

std::expected<std::string, Error> sas_commitment(std::string_view public_key,
                                                 const nlohmann::json& start_content) {
    // The canonical form fixes member order and spacing, so both devices hash the same text
    // however the JSON arrived.
    auto canonical = canonical_json(start_content);
    if (!canonical)
        return std::unexpected(std::move(canonical.error()));
    const std::string input = std::string(public_key) + *canonical;
    OlmUtilityHandle utility;
    std::string out(olm_sha256_length(utility.get()), '\0');
    if (olm_sha256(utility.get(), input.data(), input.size(), out.data(), out.size()) ==
        olm_error())
        return std::unexpected(
            Error::make(ErrorKind::olm, "commitment: " + olm_failure(utility.get())));
    return out;
}

} // namespace pomeli::mx
