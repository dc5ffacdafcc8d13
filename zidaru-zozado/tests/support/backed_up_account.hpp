// An account whose recovery another of its devices set up, for tests that sign in on a new
// device: an encrypted room holding one message whose room key only the key backup can give,
// and the check that a recovery key shown on one device opens the account on another.
#pragma once

#include "matrix-client/src/core/secret_buffer.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pomeli::engine::test {

class SignInHarness;

struct BackedUpAccount {
    std::string room_id;
    // The recovery key's text, as the other device showed it.
    mx::SecretBuffer recovery_key;
};

// A second member sends `body` to a new encrypted room of the harness's user; another device of
// that user holds the message's room key, sets up recovery and uploads the key to the backup.
// Nothing (with a test failure recorded) when a step fails.
std::optional<BackedUpAccount> back_up_encrypted_message(SignInHarness& h, std::string_view body);

// Whether `recovery_key` opens the recovery of the harness's user on a new device of it.
bool recovery_key_opens_account(SignInHarness& h, const mx::SecretBuffer& recovery_key);

} // namespace pomeli::engine::test
