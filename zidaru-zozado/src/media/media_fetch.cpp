// Media fetches over the client's authenticated media downloads.
#include "zidaru-zozado/src/media/media_fetch.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/json_values.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {
namespace {

namespace asio = boost::asio;

// The fetch deadline bounds every download; the request's own limit only has to be longer.
constexpr std::chrono::minutes download_timeout{1};

// The pointer refers into `object` and lives no longer than it does. A missing member and one of
// another type, such as a number, both give nullptr, so callers need a single check and get_ptr is
// never asked for a string that is not there.
const std::string* text_member(const nlohmann::json& object, std::string_view name) {
    const auto* member = mx::json_member(object, name);
    return member != nullptr && member->is_string() ? member->get_ptr<const std::string*>()
                                                    : nullptr;
}

// Like text_member, but for a nested object such as `info`; the result again points into `object`.
const nlohmann::json* object_member(const nlohmann::json& object, std::string_view name) {
    const auto* member = mx::json_member(object, name);
    return member != nullptr && member->is_object() ? member : nullptr;
}

// A content whose msgtype is missing or is no string matches nothing, so callers treat it as the
// wrong sort of message.
bool has_msgtype(const nlohmann::json& content, std::string_view msgtype) {
    const auto* type = text_member(content, "msgtype");
    return type != nullptr && *type == msgtype;
}

// An encrypted file under `file_key` wins over a plain URI under `url_key`.
std::optional<mx::MediaSource> source_in(const nlohmann::json& object, std::string_view url_key,
                                         std::string_view file_key) {
    // The presence of the encrypted file decides alone: if it does not parse, the result is empty
    // even when a valid plain URI stands beside it.
    if (const auto* file = mx::json_member(object, file_key)) {
        auto parsed = mx::parse_encrypted_file(*file);
        if (!parsed)
            return std::nullopt;
        return mx::MediaSource(std::move(*parsed));
    }
    // text_member may give null, so the URI is parsed only behind that check; a missing,
    // non-string or malformed URL all end as no source.
    const auto* url = text_member(object, url_key);
    auto uri = url != nullptr ? mx::parse_mxc_uri(*url) : std::nullopt;
    if (!uri)
        return std::nullopt;
    return mx::MediaSource(std::move(*uri));
}

// The size cap is the caller's because thumbnails and whole files have different ones; the timeout
// is the same for both, and at one minute it outlasts the 15 second fetch deadline, which
// therefore ends a slow download first.
mx::MediaTransferLimits limits_of(std::size_t cap) {
    mx::MediaTransferLimits limits;
    limits.max_body_bytes = cap;
    limits.timeout = download_timeout;
    return limits;
}

// Only an oversized body keeps a code of its own, since the desktop is told about that case; every
// other download error folds into other.
MediaFailure download_failure(const mx::Error& error) {
    return error.kind == mx::ErrorKind::body_too_large ? MediaFailure::too_large
                                                       : MediaFailure::other;
}

// A server thumbnail made into a preview: the format is what its bytes show, not what anyone
// declared, since servers make thumbnails in formats of their own.
asio::awaitable<ImageOutcome> preview_from_thumbnail(asio::any_io_executor pool,
                                                     std::vector<std::uint8_t> bytes,
                                                     RequestTicket ticket,
                                                     MediaFailure unrecognised) {
    // The caller picks the code for bytes that are no known image: fetch_video_poster reports
    // unusable, while fetch_image_media passes undecodable and then falls back to the whole file.
    const auto kind = sniff_image_kind(bytes);
    if (!kind)
        co_return std::unexpected(unrecognised);
    // `bytes` is not moved here because the answer below still hands the downloaded file on beside
    // its pixels.
    auto decoding = decode_image(std::move(pool), bytes, std::string(mime_of(*kind)),
                                 preview_bounds, std::move(ticket));
    auto decoded = co_await std::move(decoding);
    if (!decoded)
        co_return std::unexpected(decoded.error());
    co_return ImageAnswer{std::move(bytes), std::move(*decoded), CachedMediaKind::thumbnail};
}

// Ends with the failure that stops the fetch: the ticket cancelled, or the deadline passed.
asio::awaitable<MediaFailure> watch_request(RequestTicket ticket,
                                            std::chrono::steady_clock::time_point deadline) {
    // The timer runs on this coroutine's own executor, the one timed_media_fetch spawned it on.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Checked before the deadline, so a request that is both cancelled and late reports
        // cancelled.
        if (ticket.cancelled())
            co_return MediaFailure::cancelled;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            co_return MediaFailure::timed_out;
        // Cancellation is found by polling, so no sleep is longer than one slice: with 15 s left
        // it sleeps 20 ms, with 7 ms left only 7 ms, which keeps the deadline from being overshot
        // by a slice.
        timer.expires_after(
            std::min<std::chrono::steady_clock::duration>(deadline - now, media_cancel_slice));
        // An aborted wait puts its error here instead of throwing; whether the group cancelled
        // this coroutine is read from the cancellation state that follows.
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return MediaFailure::other; // the fetch ended first; this is never read
    }
}

} // namespace

// Checks the msgtype, then the declared type, then the source, and stops at the first that fails.
// The type is required because fetch_image_media passes it to decode_image for the whole file.
std::expected<ImageMessageMedia, MediaFailure> image_message_media(const nlohmann::json& content) {
    if (!has_msgtype(content, "m.image"))
        return std::unexpected(MediaFailure::unusable);
    const auto* info = object_member(content, "info");
    const auto* type = info != nullptr ? text_member(*info, "mimetype") : nullptr;
    if (type == nullptr || !image_kind_from_mime(*type))
        return std::unexpected(MediaFailure::unusable);
    auto source = source_in(content, "url", "file");
    if (!source)
        return std::unexpected(MediaFailure::unusable);
    return ImageMessageMedia{*type, std::move(*source)};
}

// Looks at no msgtype, so it serves any message that keeps its file under these two keys.
std::optional<mx::MediaSource> attachment_source(const nlohmann::json& content) {
    return source_in(content, "url", "file");
}

// The two layers mean different things: an error is a wrong message or a broken poster, an empty
// optional is a video without one. Callers have to test both before reading the source.
std::expected<std::optional<mx::MediaSource>, MediaFailure>
video_poster_source(const nlohmann::json& content) {
    if (!has_msgtype(content, "m.video"))
        return std::unexpected(MediaFailure::unusable);
    const auto* info = object_member(content, "info");
    // Asks only whether either key is present. A `thumbnail_url` that is no valid URI therefore
    // passes this check and ends as unusable below, not as a video without a poster.
    if (info == nullptr ||
        (!mx::json_member(*info, "thumbnail_url") && !mx::json_member(*info, "thumbnail_file")))
        return std::nullopt;
    auto source = source_in(*info, "thumbnail_url", "thumbnail_file");
    if (!source)
        return std::unexpected(MediaFailure::unusable);
    return source;
}

// Works in two stages. A preview of a plain file first tries the server thumbnail, and any failure
// there, in the download or in the decoding, is dropped and leads on to the whole file. Full
// requests and encrypted files start with the whole file, and only failures of that stage are
// returned.
asio::awaitable<ImageOutcome> fetch_image_media(std::shared_ptr<mx::Client> client,
                                                asio::any_io_executor pool, nlohmann::json content,
                                                bool full, RequestTicket ticket) {
    auto media = image_message_media(content);
    if (!media)
        co_return std::unexpected(media.error());

    // An encrypted file has no server thumbnail: the server cannot see into it.
    if (const auto* uri = std::get_if<mx::ContentUri>(&media->source); uri != nullptr && !full) {
        auto downloading = client->download_thumbnail(*uri, preview_thumbnail,
                                                      limits_of(mx::thumbnail_answer_cap));
        auto thumbnail = co_await std::move(downloading);
        if (thumbnail) {
            // `pool` and `ticket` are copied, not moved, because the whole-file stage below still
            // needs them if no preview comes out.
            auto making = preview_from_thumbnail(pool, std::move(thumbnail->bytes), ticket,
                                                 MediaFailure::undecodable);
            auto preview = co_await std::move(making);
            if (preview)
                co_return preview;
        }
    }

    auto downloading = client->download_media(media->source, limits_of(mx::full_file_answer_cap));
    auto file = co_await std::move(downloading);
    if (!file)
        co_return std::unexpected(download_failure(file.error()));
    // Here the declared type is used, unlike for thumbnails, whose type is sniffed. A preview made
    // from the whole file differs from a full answer only in its bounds.
    auto decoding = decode_image(std::move(pool), file->bytes, media->media_type,
                                 full ? full_bounds : preview_bounds, std::move(ticket));
    auto decoded = co_await std::move(decoding);
    if (!decoded)
        co_return std::unexpected(decoded.error());
    // The kind describes the bytes, not the request: a preview made from the whole file is still
    // marked full, so the cached file can later answer a full request as well.
    co_return ImageAnswer{std::move(file->bytes), std::move(*decoded), CachedMediaKind::full};
}

// Has no second stage: if the server thumbnail cannot be had or decoded, the failure is returned
// and the poster's own file is not downloaded.
asio::awaitable<ImageOutcome> fetch_video_poster(std::shared_ptr<mx::Client> client,
                                                 asio::any_io_executor pool, nlohmann::json content,
                                                 RequestTicket ticket) {
    auto source = video_poster_source(content);
    if (!source)
        co_return std::unexpected(source.error());
    // A video without a poster is no error to video_poster_source, but here there is nothing to
    // fetch.
    if (!*source)
        co_return std::unexpected(MediaFailure::unusable);
    // The first star opens the expected and the second the optional, both checked above.
    auto downloading = client->download_thumbnail(mx::media_uri(**source), preview_thumbnail,
                                                  limits_of(mx::thumbnail_answer_cap));
    auto thumbnail = co_await std::move(downloading);
    if (!thumbnail)
        co_return std::unexpected(download_failure(thumbnail.error()));
    auto making = preview_from_thumbnail(std::move(pool), std::move(thumbnail->bytes),
                                         std::move(ticket), MediaFailure::unusable);
    co_return co_await std::move(making);
}

// Races the fetch against watch_request and answers with whichever ends first. The fetch is an
// awaitable that has not started yet, so a ticket already cancelled on entry means none of its
// work is done.
asio::awaitable<ImageOutcome> timed_media_fetch(asio::awaitable<ImageOutcome> fetch,
                                                RequestTicket ticket,
                                                std::chrono::steady_clock::duration deadline) {
    if (ticket.cancelled())
        co_return std::unexpected(MediaFailure::cancelled);
    auto executor = co_await asio::this_coro::executor;
    // Fixed once as a point in time, so the watcher's repeated sleeps cannot push the deadline
    // back.
    const auto until = std::chrono::steady_clock::now() + deadline;
    // Built outside the co_await: GCC 12 may destroy temporaries of a co_await expression a
    // second time.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, std::move(fetch), asio::deferred),
        asio::co_spawn(executor, watch_request(ticket, until), asio::deferred));
    // wait_for_one cancels the loser, but the group completes only when both coroutines have
    // ended, so the fetch has to react to cancellation for this to return promptly. `order[0]` is
    // the index of the first to end: 0 for the fetch, 1 for the watcher.
    auto [order, fetch_error, outcome, watch_error, stopped] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)watch_error;
    if (order[0] == 1)
        co_return std::unexpected(stopped);
    // Covers the gap between two polls: the ticket may be cancelled up to 20 ms before the watcher
    // notices, and the fetch may end in that time.
    if (ticket.cancelled())
        co_return std::unexpected(MediaFailure::cancelled);
    // Must be tested before `outcome` is used: after an exception Asio supplies a
    // default-constructed outcome, which for std::expected is a success holding an empty
    // ImageAnswer.
    if (fetch_error)
        co_return std::unexpected(MediaFailure::other);
    co_return std::move(outcome);
}

} // namespace pomeli::engine
