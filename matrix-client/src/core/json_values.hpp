// Reading checked values out of JSON (or MessagePack) documents that came from outside: a
// member that may be missing, an unsigned integer whatever its stored form, a byte array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pomeli::mx {

// The member `key` of an object; nothing when `object` is no object or has no such member.
template <class Json> const Json* json_member(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A non-negative integer, stored signed or unsigned (MessagePack readers may give either).
template <class Json> std::optional<std::uint64_t> json_unsigned(const Json& value) {
    if (value.is_number_unsigned())
        return value.template get<std::uint64_t>();
    if (value.is_number_integer() && value.template get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.template get<std::int64_t>());
    return std::nullopt;
}

// An array of integers 0 to 255, of exactly `size` elements when given.
template <class Json>
std::optional<std::vector<std::uint8_t>> json_byte_array(const Json& value,
                                                         std::optional<std::size_t> size = {}) {
    if (!value.is_array() || (size && value.size() != *size))
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(value.size());
    for (const auto& element : value) {
        auto number = json_unsigned(element);
        if (!number || *number > 255)
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(*number));
    }
    return bytes;
}

} // namespace pomeli::mx
