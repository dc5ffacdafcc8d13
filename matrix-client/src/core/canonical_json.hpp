// Canonical JSON, the form that Matrix signatures and hashes are computed over: object keys
// sorted by code point, no insignificant white space, UTF-8 written out rather than escaped,
// and integers only (within +-(2^53 - 1), no fraction or exponent written, never -0).
#pragma once

#include "matrix-client/src/core/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace pomeli::mx {

// The canonical text of `value`. A number with an integral value is written as that integer
// (1e10 as 10000000000, -0 as 0). invalid_input when it holds a number that is not an
// integer, an integer outside the interoperable range, a string that is not valid UTF-8, or
// objects and arrays nested deeper than the JSON nesting limit.
std::expected<std::string, Error> canonical_json(const nlohmann::json& value);

// The same for JSON text from outside, read with the nesting limit; invalid_input also when
// the text is not JSON.
std::expected<std::string, Error> canonical_json_text(std::string_view text);

} // namespace pomeli::mx
