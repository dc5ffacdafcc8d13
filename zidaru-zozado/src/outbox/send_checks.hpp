// The checks of an outgoing request before anything is queued, the failure kind of a send
// error, and what an attachment is taken to be: its MIME type from its name, an image's size
// from its header, a sound's or video's length and size from theirs.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/outbox_messages.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

// 3 for an error of end-to-end encryption (nothing went in the clear), 4 when the server found
// it too large, 5 for everything else.
SendFailureKind classify_send_error(const mx::Error& error);

// The joined room the request is for, or why it cannot be sent: 0 another account's or no valid
// room ID, 1 nothing to send (or no transaction ID), 2 a room the client does not know or the
// user is not joined to.
std::expected<mx::Room, SendFailureKind>
resolve_send_room(mx::Client& client, domain::AccountId account_id, const OutboxRequest& request);

// From the extension of the name's last path component; "application/octet-stream" without
// one (a name whose only dot is its first character has none) or for one not known.
std::string attachment_mime_type(std::string_view file_name);

struct ImageDimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ImageDimensions&, const ImageDimensions&) = default;
};

// Read from the header of the format the bytes show, never decoded; nothing for an unknown
// format or an unreadable header.
std::optional<ImageDimensions> probe_image_size(std::span<const std::uint8_t> bytes);

struct MediaHeader {
    std::optional<std::uint64_t> duration_ms;
    std::optional<ImageDimensions> size; // of the first track that has one
    friend bool operator==(const MediaHeader&, const MediaHeader&) = default;
};

// What a WAV, Ogg (Opus or Vorbis) or MP4/QuickTime header states, walked box by box and never
// decoded; empty fields for other formats and for a header that is cut short or contradicts itself.
MediaHeader probe_media_header(std::span<const std::uint8_t> bytes);

} // namespace pomeli::engine
