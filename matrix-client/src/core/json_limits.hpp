// Reading JSON and MessagePack that came from outside (the network, a file another program
// could have written) with a bound on nesting: a document nested thousands of levels deep
// would otherwise exhaust the stack in the MessagePack reader before any of its content is
// looked at.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli::mx {

// Deep enough for every document the client-server API defines.
inline constexpr std::size_t json_nesting_limit = 64;

// The document, or nothing when the text is not JSON or nests objects and arrays deeper than
// `max_depth`.
std::optional<nlohmann::json> parse_json_limited(std::string_view text,
                                                 std::size_t max_depth = json_nesting_limit);
std::optional<nlohmann::ordered_json>
parse_ordered_json_limited(std::span<const std::uint8_t> bytes,
                           std::size_t max_depth = json_nesting_limit);

// The members of a document that is one object, in the order the text gives them and each
// name as often as it is given; nothing when the text is not one object or nests deeper than
// `max_depth`. Unlike an ordered document, reading costs no search among the members read so
// far, so a file of a hundred thousand members reads in linear time.
std::optional<std::vector<std::pair<std::string, nlohmann::json>>>
parse_json_members_limited(std::string_view text, std::size_t max_depth = json_nesting_limit);

// The same for MessagePack; object members keep their order.
std::optional<nlohmann::ordered_json>
parse_msgpack_limited(std::span<const std::uint8_t> bytes,
                      std::size_t max_depth = json_nesting_limit);

} // namespace pomeli::mx
