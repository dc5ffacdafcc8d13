// What every fuzz target needs: a property that does not hold stops the run the way a sanitizer
// finding does, so libFuzzer keeps the input; and the input as text or JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace pomeli::fuzz {

// Prints what was expected and aborts: the input that broke it becomes a crash file.
[[noreturn]] void property_failed(const char* what, const char* file, int line);

std::string_view as_text(const std::uint8_t* data, std::size_t size);

// The input as the request layer would take it from a server: nothing for text that is not
// JSON or nests deeper than the layer allows.
std::optional<nlohmann::json> as_json(std::string_view text);

// Splits the input at its first byte: a choice the target makes, and the rest.
struct Choice {
    std::uint8_t selector = 0;
    std::string_view rest;
};
Choice take_choice(const std::uint8_t* data, std::size_t size);

} // namespace pomeli::fuzz

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::pomeli::fuzz::property_failed(#condition, __FILE__, __LINE__);                       \
    } while (false)
