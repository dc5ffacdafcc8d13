// Canonical JSON writing.
#include "matrix-client/src/core/canonical_json.hpp"

#include "matrix-client/src/core/json_limits.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace pomeli::mx {
namespace {

using nlohmann::json;

constexpr std::int64_t max_safe_integer = (std::int64_t{1} << 53) - 1;

Error refused(std::string why) {
    return Error::make(ErrorKind::invalid_input, "canonical JSON: " + std::move(why));
}

// The integer a float stands for, when it stands for one a peer reads back the same.
std::expected<std::int64_t, Error> integer_of(double number) {
    if (!std::isfinite(number) || std::trunc(number) != number)
        return std::unexpected(refused("a number that is not an integer"));
    if (std::fabs(number) > static_cast<double>(max_safe_integer))
        return std::unexpected(refused("an integer out of range"));
    // -0.0 converts to 0, which is how it must be written.
    return static_cast<std::int64_t>(number);
}

// Checks what the writer itself would let through: numbers that a peer could read back
// differently would make a signature that no one else can verify. The walk keeps its own
// stack, so a value nested millions of levels deep is refused instead of overflowing ours;
// true when some number is a float that must be rewritten as an integer.
std::expected<bool, Error> check(const json& root) {
    std::vector<std::pair<const json*, std::size_t>> pending{{&root, 0}};
    bool has_floats = false;
    while (!pending.empty()) {
        const auto [value, enclosing] = pending.back();
        pending.pop_back();
        switch (value->type()) {
        case json::value_t::number_float: {
            const auto integer = integer_of(value->get<double>());
            if (!integer)
                return std::unexpected(integer.error());
            has_floats = true;
            break;
        }
        case json::value_t::number_unsigned:
            if (value->get<std::uint64_t>() > static_cast<std::uint64_t>(max_safe_integer))
                return std::unexpected(refused("an integer out of range"));
            break;
        case json::value_t::number_integer: {
            const auto n = value->get<std::int64_t>();
            if (n > max_safe_integer || n < -max_safe_integer)
                return std::unexpected(refused("an integer out of range"));
            break;
        }
        case json::value_t::binary:
            return std::unexpected(refused("binary data"));
        case json::value_t::discarded:
            return std::unexpected(refused("a discarded value"));
        case json::value_t::object:
        case json::value_t::array:
            if (enclosing + 1 > json_nesting_limit)
                return std::unexpected(refused("objects and arrays nested too deeply"));
            for (const auto& child : *value)
                pending.emplace_back(&child, enclosing + 1);
            break;
        case json::value_t::null:
        case json::value_t::boolean:
        case json::value_t::string:
            break;
        }
    }
    return has_floats;
}

// A copy with every float replaced by its integer; only called on a checked value, whose
// depth is bounded, so the recursion is too.
json with_integers(const json& value) {
    switch (value.type()) {
    case json::value_t::number_float:
        return *integer_of(value.get<double>());
    case json::value_t::object: {
        json out = json::object();
        for (const auto& [key, child] : value.items())
            out[key] = with_integers(child);
        return out;
    }
    case json::value_t::array: {
        json out = json::array();
        for (const auto& child : value)
            out.push_back(with_integers(child));
        return out;
    }
    default:
        return value;
    }
}

} // namespace

std::expected<std::string, Error> canonical_json(const json& value) {
    const auto has_floats = check(value);
    if (!has_floats)
        return std::unexpected(has_floats.error());
    try {
        // nlohmann's objects are ordered by byte, which for UTF-8 is code point order; the
        // strict handler refuses invalid UTF-8 in keys and strings.
        const auto write = [](const json& v) {
            return v.dump(-1, ' ', false, json::error_handler_t::strict);
        };
        return *has_floats ? write(with_integers(value)) : write(value);
    } catch (const json::exception&) {
        return std::unexpected(refused("text that is not UTF-8"));
    }
}

std::expected<std::string, Error> canonical_json_text(std::string_view text) {
    const auto value = parse_json_limited(text);
    if (!value)
        return std::unexpected(refused("not JSON, or nested too deeply"));
    return canonical_json(*value);
}

} // namespace pomeli::mx
