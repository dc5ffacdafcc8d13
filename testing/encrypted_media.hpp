// Encrypting a file the way a sending client does, for tests that need an encrypted attachment
// and its EncryptedFile object.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace pomeli::testing {

struct EncryptedMedia {
    std::string ciphertext;
    nlohmann::json file; // the EncryptedFile object, without its "url" until one is set
};

// AES-256-CTR with a fixed key and counter block (tests need no secrecy), and the ciphertext's
// SHA-256, in the encoding a message carries.
EncryptedMedia encrypt_media(const std::string& plain);

} // namespace pomeli::testing
