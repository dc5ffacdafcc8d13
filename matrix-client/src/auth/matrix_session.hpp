// One signed-in Matrix session as the client keeps it: who, on which device, and the tokens
// that prove it. The tokens never leave wiping buffers.
#pragma once

#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"

#include <optional>
#include <string>

namespace pomeli::mx {

struct MatrixSession {
    UserId user_id;
    std::string device_id;
    SecretBuffer access_token;
    // Kept when a server issues one although none was asked for; never used, because the
    // session record is sealed once and a rotated token could not be stored back.
    std::optional<SecretBuffer> refresh_token;
};

} // namespace pomeli::mx
