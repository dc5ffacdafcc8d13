// Attachments turned into files: a video or a sound written to a private temporary file for the
// external opener, and an attachment saved where the user chose. Both download the whole file
// first (at most 256 MiB, decrypted and hash-checked when encrypted), ended within 20 ms when
// the desktop cancels; neither ever leaves a partly written file behind, and a save replaces
// the user's file only once the new one is complete.
#pragma once

#include "matrix-client/src/media/media_source.hpp"
#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/media_messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

inline constexpr std::uint64_t attachment_size_limit = 256ULL * 1024 * 1024;

// Which messages a job takes: a file for the opener only from an `m.video` with a video type or
// an `m.audio` with an audio type the opener is known to play; a save from any file, image,
// audio or video message.
enum class AttachmentUse : std::uint8_t { video, save };

struct FetchedAttachment {
    std::string kind; // the message's msgtype
    std::optional<std::uint64_t> declared_size;
    std::optional<std::string> media_type;
    mx::MediaSource source;
    std::string file_name; // as the sender named it: never a path until safe_base_name
};

// The attachment of a message content. For the opener, other for anything but an `m.video` or
// an `m.audio` whose type is on the fixed list of its kind (the opener would be handed a file it
// may not play, named after a type nobody checked); for a save, unusable for a message kind it
// does not take. unusable without a usable source.
std::expected<FetchedAttachment, MediaFailure> attachment_of(const nlohmann::json& content,
                                                             AttachmentUse use);

// The file extension the opener's file gets: for an `m.video` exactly "video/mp4",
// "video/webm", "video/quicktime" or "video/x-matroska"; for an `m.audio` exactly "audio/ogg",
// "audio/opus", "audio/mpeg", "audio/mp4", "audio/aac", "audio/wav", "audio/x-wav",
// "audio/flac" or "audio/webm"; nothing for any other kind or text.
std::optional<std::string_view> opener_extension(std::string_view msgtype,
                                                 std::string_view media_type);

// A file name from a message made safe to put in a directory: only what follows its last "/" or
// "\", without control characters and leading dots, at most 255 bytes (never a broken UTF-8
// sequence); "allegato" when nothing is left.
std::string safe_base_name(std::string_view name);

// `video-tmp` inside the video directory, made 0700, with the files an earlier request or run
// left there removed (subdirectories are left alone).
std::expected<std::filesystem::path, std::error_code>
prepare_video_tmp(const std::filesystem::path& video_dir);

// The whole file: too_large over the declared size or the body limit, cancelled when the ticket
// is cancelled (looked at every 20 ms, and once more after the last byte), other for any other
// failed download (an encrypted file whose hash differs among them).
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, MediaFailure>>
download_attachment(std::shared_ptr<mx::Client> client, FetchedAttachment attachment,
                    RequestTicket ticket);

// Writes the event's video to a new 0600 file "<pid>-<n>.<ext>" in `video-tmp`; its path.
// other without a video directory or when the file cannot be written.
boost::asio::awaitable<std::expected<std::filesystem::path, MediaFailure>>
write_video_temp(std::optional<std::filesystem::path> video_dir, std::shared_ptr<mx::Client> client,
                 domain::AccountId session_account, RequestTicket ticket, std::string event_id,
                 boost::asio::any_io_executor pool);

// Saves the event's attachment to the request's destination, or into it under the attachment's
// safe name when it is a directory. The file is written beside its destination and renamed over
// it only once complete, so a failure leaves the user's existing file as it was. other for a
// destination that is not absolute, an existing file the user may not write, or any write
// failure.
boost::asio::awaitable<std::expected<void, MediaFailure>>
write_attachment_file(std::shared_ptr<mx::Client> client, domain::AccountId session_account,
                      media_request::BackgroundFetch request, boost::asio::any_io_executor pool);

} // namespace pomeli::engine
