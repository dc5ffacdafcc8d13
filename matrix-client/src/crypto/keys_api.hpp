// The key endpoints and the to-device send: requests built from checked values, answers read
// into plain ones with every member checked. The crypto area's own header.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/http/matrix_request.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pomeli::mx {

// POST /keys/upload. Each part is left out when absent.
MatrixRequest keys_upload_request(const std::optional<nlohmann::json>& device_keys,
                                  const nlohmann::json& one_time_keys,
                                  const nlohmann::json& fallback_keys,
                                  std::chrono::milliseconds timeout);
// `one_time_key_counts` by algorithm. bad_response when it is missing or holds no counts.
std::expected<std::map<std::string, std::uint64_t>, Error>
read_keys_upload_answer(const nlohmann::json& answer);

// POST /keys/query for every device of each user.
MatrixRequest keys_query_request(const std::set<std::string>& user_ids,
                                 std::chrono::milliseconds timeout);
struct KeysQueryAnswer {
    // User ID to device ID to the device keys object as published (not yet checked).
    std::map<std::string, std::map<std::string, nlohmann::json>> device_keys;
    // User ID to the cross-signing key objects as published (not yet checked).
    std::map<std::string, nlohmann::json> master_keys;
    std::map<std::string, nlohmann::json> self_signing_keys;
    std::map<std::string, nlohmann::json> user_signing_keys;
};
// Users and devices whose entries are not objects are left out.
std::expected<KeysQueryAnswer, Error> read_keys_query_answer(const nlohmann::json& answer);

// POST /keys/claim for one signed_curve25519 key of each device.
MatrixRequest keys_claim_request(const std::map<std::string, std::set<std::string>>& devices,
                                 std::chrono::milliseconds timeout);
struct ClaimedKey {
    std::string key_id; // "signed_curve25519:AAAAAQ"
    nlohmann::json key; // {"key": …, "signatures": …}
};
// User ID to device ID to the key claimed for it; devices without one are left out.
std::expected<std::map<std::string, std::map<std::string, ClaimedKey>>, Error>
read_keys_claim_answer(const nlohmann::json& answer);

// POST /keys/device_signing/upload of the given key objects, with `auth` when given.
MatrixRequest device_signing_upload_request(nlohmann::json keys, std::chrono::milliseconds timeout);
// POST /keys/signatures/upload.
MatrixRequest signatures_upload_request(nlohmann::json signed_objects,
                                        std::chrono::milliseconds timeout);

// PUT /sendToDevice/{type}/{txnId} with `messages` (user ID to device ID to content).
MatrixRequest send_to_device_request(std::string_view type, std::string_view transaction_id,
                                     nlohmann::json messages, std::chrono::milliseconds timeout);

} // namespace pomeli::mx
