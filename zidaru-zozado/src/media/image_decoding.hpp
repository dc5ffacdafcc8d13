// Turning an image file into pixels the desktop can show: only PNG, JPEG, GIF and WebP, with the
// file's size and the header's pixel count checked before a single pixel is decoded, and the
// picture fitted into the bounds of a preview or a full view.
#pragma once

#include "zidaru-zozado/src/channel/media_messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::engine {

enum class ImageKind : std::uint8_t { png = 0, jpeg = 1, gif = 2, webp = 3 };

struct ImageBounds {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline constexpr ImageBounds preview_bounds{320, 240};
inline constexpr ImageBounds full_bounds{4096, 4096};
inline constexpr std::size_t max_encoded_image_bytes = 25 * 1024 * 1024;
inline constexpr std::uint64_t max_image_pixels = 40'000'000;
// Per allocation of the decoder: the largest picture allowed (40 million pixels of 4 bytes)
// fits, anything a lying header could still make it try does not.
inline constexpr int image_allocation_limit_mib = 256;

// Exactly "image/png", "image/jpeg", "image/gif" or "image/webp"; nothing for any other text,
// one with parameters or in other case included.
std::optional<ImageKind> image_kind_from_mime(std::string_view media_type);
std::string_view mime_of(ImageKind kind);

// The format the bytes themselves show, whatever anyone declared; nothing when they are none of
// the four.
std::optional<ImageKind> sniff_image_kind(std::span<const std::uint8_t> bytes);

// The size a picture of `width` x `height` gets inside `bounds`: the same when it fits, else
// scaled down keeping its shape, each side rounded to the nearest pixel and at least 1.
ImageBounds fitted_size(std::uint32_t width, std::uint32_t height, ImageBounds bounds);

// Decodes with the decoder of the declared type (never guessed) and fits the picture into
// `bounds`. Failures: unusable for a type that is not one of the four, too_large over 25 MiB of
// file or 40 million pixels by the header, undecodable for broken or truncated data, cancelled
// when the ticket is cancelled before or after the work. Blocking: call it on the blocking pool.
std::expected<DecodedPicture, MediaFailure> decode_image_now(std::span<const std::uint8_t> bytes,
                                                             std::string_view media_type,
                                                             ImageBounds bounds,
                                                             const RequestTicket* ticket = nullptr);

// The same on `pool`, with the cheap checks made before any work is handed over; `other` when
// the pool's job fails. The job owns its bytes: it runs to its end even when the caller has
// given up.
boost::asio::awaitable<std::expected<DecodedPicture, MediaFailure>>
decode_image(boost::asio::any_io_executor pool, std::vector<std::uint8_t> bytes,
             std::string media_type, ImageBounds bounds, RequestTicket ticket);

} // namespace pomeli::engine
