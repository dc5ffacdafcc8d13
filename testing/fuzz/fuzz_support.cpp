/*
 * Turns a fuzzer's raw bytes into text, JSON or a choice with its remaining text, and aborts the
 * process when a checked property fails.
 */
#include "testing/fuzz/fuzz_support.hpp"

#include "matrix-client/src/core/json_limits.hpp"

#include <cstdio>
#include <cstdlib>

namespace pomeli::fuzz {

void property_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
    std::abort();
}

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

std::optional<nlohmann::json> as_json(std::string_view text) {
    return mx::parse_json_limited(text);
}

Choice take_choice(const std::uint8_t* data, std::size_t size) {
    // Empty input has no first byte to read; it counts as choice 0 with no text. A single byte is
    // a choice with an empty rest.
    if (size == 0)
        return {};
    return {data[0], as_text(data + 1, size - 1)};
}

} // namespace pomeli::fuzz
