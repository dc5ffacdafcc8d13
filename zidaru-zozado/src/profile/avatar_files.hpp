// The file side of the avatar cache: writing a fetched avatar into the account's avatar directory
// and pruning it, decoding a thumbnail under tight limits, and deciding whether a failed download
// is worth another try.
#pragma once

#include "zidaru-zozado/src/profile/account_store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace pomeli::engine {

// Writes the bytes under `name` through a temporary file and a rename, then removes the oldest
// files beyond `max_files`. `name` must be a plain file name (no "/", not "." or "..").
std::expected<void, std::error_code> write_avatar_file(const AvatarFiles& files,
                                                       std::string_view name,
                                                       std::span<const std::uint8_t> bytes);

// 8-bit RGBA pixels, row after row, four bytes a pixel.
struct AvatarImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

inline constexpr int avatar_max_side = 512;
inline constexpr int avatar_decode_limit_mib = 8;

// Guesses the format from the bytes and decodes within 512 by 512 pixels and 8 MiB of decoder
// memory. Nothing on any failure. Blocking work: run it on the blocking pool.
std::optional<AvatarImage> decode_avatar_thumbnail(std::span<const std::uint8_t> bytes);

// What a failed media request comes down to once the errors wrapping it are peeled off. Filled in
// from the client library's HTTP error by the avatar fetch.
struct HttpFailure {
    enum class Kind : std::uint8_t {
        not_http,  // some other failure of the client (a bad URI, a closed client, ...)
        transport, // no answer from the server: connection, TLS or time-out
        status,    // the server answered with an error status
    };
    Kind kind = Kind::not_http;
    std::uint16_t status = 0; // with Kind::status
};

// True for a transport failure and for the statuses 429 and 500 to 599; every other failure is
// final.
bool is_retryable_http_error(const HttpFailure& failure);

} // namespace pomeli::engine
