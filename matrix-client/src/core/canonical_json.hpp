// Canonical JSON, the form that Matrix signatures and hashes are computed over: object keys
// sorted by code point, no insignificant white space, UTF-8 written out rather than escaped,
// and integers only (no fractions or exponents, within +-(2^53 - 1)).
#pragma once

#include "matrix-client/src/core/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

namespace pomeli::mx {

// The canonical text of `value`; invalid_input when it holds a non-integer number, an
// integer outside the interoperable range, or a string that is not valid UTF-8.
std::expected<std::string, Error> canonical_json(const nlohmann::json& value);

} // namespace pomeli::mx
