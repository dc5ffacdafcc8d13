// Canonical JSON writing.
#include "matrix-client/src/core/canonical_json.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace pomeli::mx {
namespace {

constexpr std::int64_t max_safe_integer = (std::int64_t{1} << 53) - 1;

// Checks what the writer itself would let through: numbers that a peer could read back
// differently would make a signature that no one else can verify.
bool only_safe_numbers(const nlohmann::json& value, std::string& why) {
    switch (value.type()) {
    case nlohmann::json::value_t::number_float:
        why = "a number that is not an integer";
        return false;
    case nlohmann::json::value_t::number_unsigned:
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(max_safe_integer)) {
            why = "an integer out of range";
            return false;
        }
        return true;
    case nlohmann::json::value_t::number_integer: {
        const auto n = value.get<std::int64_t>();
        if (n > max_safe_integer || n < -max_safe_integer) {
            why = "an integer out of range";
            return false;
        }
        return true;
    }
    case nlohmann::json::value_t::binary:
        why = "binary data";
        return false;
    case nlohmann::json::value_t::discarded:
        why = "a discarded value";
        return false;
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
        for (const auto& child : value)
            if (!only_safe_numbers(child, why))
                return false;
        return true;
    default:
        return true;
    }
}

} // namespace

std::expected<std::string, Error> canonical_json(const nlohmann::json& value) {
    std::string why;
    if (!only_safe_numbers(value, why))
        return std::unexpected(Error::make(ErrorKind::invalid_input, "canonical JSON: " + why));
    try {
        // nlohmann's objects are ordered by byte, which for UTF-8 is code point order; the
        // strict handler refuses invalid UTF-8 in keys and strings.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "canonical JSON: text that is not UTF-8"));
    }
}

} // namespace pomeli::mx
